// Mail first: while new queue files keep coming in, the queue delivers them before it archives
// the files it has delivered, within a time limit; the archive work aside wakes the next round
// as it ends, and a round does not wait for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail/queue/queue_system.h"
#include "mail/relay/relay_list.h"
#include "mail/store/document_archive.h"
#include "mail/store/queue_file.h"
#include "platform/date_time.h"
#include "support/mail_fakes.h"

namespace tovenmarsh::mail {
namespace {

constexpr platform::TDateTime kSecond = 1.0 / 86400.0;

// Records, for each archive row, how many mailbox rows were committed before it; may hold the
// archive back until released.
class TOrderingStore : public TDocumentStore {
 public:
  explicit TOrderingStore(testing::TFakeDirectoryData& directory) : directory_(directory) {}
  void AddDocument(const TDocumentRow& row) override {
    {
      std::unique_lock<std::mutex> hold(lock_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return !held_; });
      std::lock_guard<std::mutex> rows(directory_.lock);
      mailboxRowsBefore.push_back(directory_.mailbox.size());
      names.push_back(row.extfileref);
    }
  }
  void Hold() {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Whether an archive row was begun within the time given.
  bool WaitUntilEntered(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [this] { return entered_; });
  }
  std::vector<size_t> mailboxRowsBefore;
  std::vector<std::string> names;

 private:
  testing::TFakeDirectoryData& directory_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  bool entered_ = false;
};

// The fixture's directory, with a call after every mailbox row it adds (new mail coming in
// while the queue delivers).
class THookedDirectory : public testing::TFakeDirectory {
 public:
  THookedDirectory(testing::TFakeDirectoryData& data, std::function<void()> afterAdd)
      : TFakeDirectory(data), afterAdd_(std::move(afterAdd)) {}
  int AddMessage(int accountNo, const resources::TMailDropRec& rec) override {
    const int result = TFakeDirectory::AddMessage(accountNo, rec);
    afterAdd_();
    return result;
  }

 private:
  std::function<void()> afterAdd_;
};

class QueueMailFirst : public testing::MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    AddLocalJoe();
  }
  void QueueOne(int number) {
    QueueMessageText(folders, "client.example", "s@remote.example", "joe@local.test\r\n", "",
                     "Subject: " + std::to_string(number) + "\r\n\r\nbody\r\n", 0);
  }
  // The server's way: finished aside, a wake counted; new mail arrives after each of the first
  // `arrivals` mailbox rows, and `onArrival` runs with each.
  TQueueEnvironment Server(TOrderingStore& documents, int arrivals, std::function<void()> onArrival = {}) {
    TQueueEnvironment environment = QueueEnvironment(folders, documents, relay);
    environment.now = [this] { return clock.load(); };
    environment.finishAside = true;
    environment.wake = [this] { ++wakes; };
    auto left = std::make_shared<std::atomic<int>>(arrivals);
    auto next = std::make_shared<std::atomic<int>>(1000);
    environment.openDirectory = [this, left, next, onArrival] {
      return std::unique_ptr<TMailDirectory>(std::make_unique<THookedDirectory>(directory, [this, left, next, onArrival] {
        if (left->fetch_sub(1) <= 0) return;
        QueueOne(next->fetch_add(1));
        if (onArrival) onArrival();
      }));
    };
    return environment;
  }
  // Rounds until every file is finished (the works aside taken in).
  void Settle(TQueueSystem& system) {
    for (int round = 0; round < 1000 && system.OpenFileCount() > 0; ++round) {
      system.ProcessQueue();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  TRelayList relay;
  std::atomic<platform::TDateTime> clock{platform::EncodeDate(2026, 12, 9) + 0.5};
};

TEST_F(QueueMailFirst, MailThatKeepsComingIsDeliveredBeforeAnyArchive) {
  TOrderingStore documents(directory);
  constexpr int kFirst = 5;
  constexpr int kArrivals = 40;
  for (int i = 0; i < kFirst; ++i) QueueOne(i);
  TQueueSystem system(Server(documents, kArrivals));
  system.ProcessQueue();
  Settle(system);

  constexpr size_t kAll = kFirst + kArrivals;
  EXPECT_EQ(directory.mailbox.size(), kAll);
  ASSERT_EQ(documents.names.size(), kAll);
  // Every archive row came after the last mailbox row.
  for (size_t before : documents.mailboxRowsBefore) EXPECT_EQ(before, kAll);
  EXPECT_TRUE(testing::FilesIn(folders.queue).empty());
  EXPECT_TRUE(testing::FilesIn(folders.queue + "state/").empty());
}

TEST_F(QueueMailFirst, ArchiveWaitsNoLongerThanItsLimit) {
  TOrderingStore documents(directory);
  constexpr int kFirst = 5;
  constexpr int kArrivals = 40;
  // Well after the limit has passed for the first files delivered.
  constexpr int kCheckedArrival = kFirst + 3 * static_cast<int>(TQueueSystem::kFinishWaitSeconds);
  static_assert(kCheckedArrival < kArrivals);
  for (int i = 0; i < kFirst; ++i) QueueOne(i);
  // Each arrival comes a second after the one before. At the checked one, delivery stops until
  // an archive row is begun: the first files' archive must be under way by then, though mail
  // keeps coming.
  int arrival = 0;
  bool archiveBegun = false;
  TQueueSystem system(Server(documents, kArrivals, [&] {
    clock = clock.load() + kSecond;
    if (++arrival == kCheckedArrival) archiveBegun = documents.WaitUntilEntered();
  }));
  system.ProcessQueue();
  Settle(system);

  EXPECT_TRUE(archiveBegun);
  constexpr size_t kAll = kFirst + kArrivals;
  EXPECT_EQ(directory.mailbox.size(), kAll);
  EXPECT_EQ(documents.names.size(), kAll);
  EXPECT_TRUE(testing::FilesIn(folders.queue).empty());
}

// Runs a round on a thread of its own; answers whether it ended within a few seconds (it is
// waited for either way, once release has run).
bool RoundEndsOnItsOwn(TQueueSystem& system, const std::function<void()>& release) {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  std::thread round([&] {
    system.ProcessQueue();
    std::lock_guard<std::mutex> hold(lock);
    ended = true;
    changed.notify_all();
  });
  bool onItsOwn = false;
  {
    std::unique_lock<std::mutex> hold(lock);
    onItsOwn = changed.wait_for(hold, std::chrono::seconds(10), [&] { return ended; });
  }
  if (!onItsOwn) release();
  round.join();
  return onItsOwn;
}

TEST_F(QueueMailFirst, RoundsGoOnWhileTheArchiveRunsAsideAndItsEndWakesTheNext) {
  TOrderingStore documents(directory);
  QueueOne(0);
  TQueueSystem system(Server(documents, 0));
  documents.Hold();
  system.ProcessQueue();
  ASSERT_TRUE(documents.WaitUntilEntered());
  // The archive of the first file is held. A round with nothing to do, and one with new mail,
  // end all the same, and the new mail is delivered.
  const int wakesBefore = wakes.load();
  EXPECT_TRUE(RoundEndsOnItsOwn(system, [&] { documents.Release(); }));
  QueueOne(1);
  EXPECT_TRUE(RoundEndsOnItsOwn(system, [&] { documents.Release(); }));
  EXPECT_EQ(directory.mailbox.size(), 2u);
  EXPECT_EQ(wakes.load(), wakesBefore);
  documents.Release();
  for (int i = 0; i < 5000 && wakes.load() == wakesBefore; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(wakes.load(), wakesBefore);
  Settle(system);
  EXPECT_EQ(documents.names.size(), 2u);
  EXPECT_TRUE(testing::FilesIn(folders.queue).empty());
}

}  // namespace
}  // namespace tovenmarsh::mail
