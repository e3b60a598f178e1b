// Finishing aside, as the server does it: the archive of delivered files runs on a work of its
// own, a round never waits for it (new mail is delivered meanwhile), and the work's end wakes the
// next round, which takes in its results.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mail/queue/queue_system.h"
#include "mail/relay/relay_list.h"
#include "mail/store/document_archive.h"
#include "mail/store/queue_file.h"
#include "support/mail_fakes.h"

namespace tovenmarsh::mail {
namespace {

// Archive rows that wait, while held, until released.
class THeldStore : public TDocumentStore {
 public:
  void AddDocument(const TDocumentRow&) override {
    std::unique_lock<std::mutex> hold(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return !held_; });
    ++rows_;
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
  // Whether an archive row was begun within a few seconds.
  bool WaitUntilEntered() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return entered_; });
  }
  int Rows() {
    std::lock_guard<std::mutex> hold(lock_);
    return rows_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  bool entered_ = false;
  int rows_ = 0;
};

class QueueFinishAside : public testing::MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    AddLocalJoe();
  }
  void QueueOne(int number) {
    QueueMessageText(folders, "client.example", "s@remote.example", "joe@local.test\r\n", "",
                     "Subject: " + std::to_string(number) + "\r\n\r\nbody\r\n", 0);
  }

  TRelayList relay;
};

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

TEST_F(QueueFinishAside, RoundsGoOnWhileTheArchiveRunsAsideAndItsEndWakesTheNext) {
  THeldStore documents;
  TQueueEnvironment environment = QueueEnvironment(folders, documents, relay);
  environment.finishAside = true;
  environment.wake = [this] { ++wakes; };
  QueueOne(0);
  TQueueSystem system(environment);
  documents.Hold();
  system.ProcessQueue();
  ASSERT_TRUE(documents.WaitUntilEntered());
  // The archive of the first file is held. A round with nothing to do, and one with new mail,
  // end all the same, and the new mail is delivered.
  const int wakesBefore = wakes.load();
  EXPECT_TRUE(RoundEndsOnItsOwn(system, [&] { documents.Release(); }));
  QueueOne(1);
  EXPECT_TRUE(RoundEndsOnItsOwn(system, [&] { documents.Release(); }));
  EXPECT_EQ(Deliveries()[1], 2);
  EXPECT_EQ(wakes.load(), wakesBefore);

  documents.Release();
  for (int i = 0; i < 10000 && wakes.load() == wakesBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(wakes.load(), wakesBefore);
  // Rounds take in what the works aside did, until every file is finished.
  for (int round = 0; round < 1000 && system.OpenFileCount() > 0; ++round) {
    system.ProcessQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(documents.Rows(), 2);
  EXPECT_EQ(system.OpenFileCount(), 0u);
  EXPECT_TRUE(testing::FilesIn(folders.queue).empty());
  EXPECT_TRUE(testing::FilesIn(folders.queue + "state/").empty());
}

}  // namespace
}  // namespace tovenmarsh::mail
