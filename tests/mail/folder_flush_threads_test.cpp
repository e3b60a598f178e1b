// Shared folder flushes against a model: writers make changes to a folder's names at random
// moments and ask for them to be flushed, flushes take random time and sometimes fail. When a
// writer is told its change is flushed, a flush that began after the change was made must have
// succeeded by then; one flush of a folder runs at a time; and the writers whose changes came
// while one ran are all served by the next.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail/store/folder_flush.h"

namespace tovenmarsh::mail {
namespace {

// A latch the test opens by hand: a flush can be held running while other callers come.
class TGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The model: changes are numbered in the order they are made; a flush makes durable every
// change made before it began. Events are logged in one order under one lock.
struct TModel {
  std::mutex lock;
  uint64_t made = 0;     // changes made so far
  uint64_t durable = 0;  // changes below this number are on disk (flushes that succeeded)
  int flushes = 0;
  int running = 0;
  int mostRunning = 0;

  uint64_t MakeChange() {
    std::lock_guard<std::mutex> guard(lock);
    return made++;
  }
  uint64_t BeginFlush() {
    std::lock_guard<std::mutex> guard(lock);
    ++flushes;
    mostRunning = std::max(mostRunning, ++running);
    return made;
  }
  void EndFlush(uint64_t began, bool succeeded) {
    std::lock_guard<std::mutex> guard(lock);
    --running;
    if (succeeded) durable = std::max(durable, began);
  }
  bool Durable(uint64_t change) {
    std::lock_guard<std::mutex> guard(lock);
    return change < durable;
  }
};

TEST(FolderFlushTest, EveryWriterToldFlushedIsCoveredByAFlushThatSucceededAfterItsChange) {
  struct TCase {
    const char* what;
    int threads;
    int changes;
    int failPercent;
  };
  const TCase cases[] = {
      {"one writer", 1, 200, 0},
      {"many writers", 12, 150, 0},
      {"many writers, failing flushes", 12, 150, 15},
      {"two writers, mostly failing", 2, 200, 70},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder name of its own: the ticket counters are kept per folder for the process.
    const std::string folder = "/model/flush/" + std::to_string(n++) + "/";
    TModel model;
    std::atomic<int> told{0};
    std::atomic<int> failed{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(1000 * n + t));
        for (int i = 0; i < c.changes; ++i) {
          if (random() % 4 == 0) std::this_thread::yield();
          // As a writer does: the name is made, then the ticket drawn.
          const uint64_t change = model.MakeChange();
          const uint64_t ticket = NoteFolderChange(folder);
          if (random() % 4 == 0) std::this_thread::yield();
          const unsigned spin = random() % 3;
          const bool fail = static_cast<int>(random() % 100) < c.failPercent;
          const int error = FlushFolderShared(folder, ticket, [&model, spin, fail] {
            const uint64_t began = model.BeginFlush();
            for (unsigned k = 0; k < spin; ++k) std::this_thread::yield();
            model.EndFlush(began, !fail);
            return fail ? EIO : 0;
          });
          if (error != 0) {
            ++failed;
            continue;
          }
          ++told;
          if (!model.Durable(change)) ++wrong;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0) << "writers told flushed whose change no successful flush covered";
    EXPECT_EQ(told + failed, c.threads * c.changes);
    if (c.failPercent == 0) {
      EXPECT_EQ(failed.load(), 0);
    }
    // Never more flushes than requests, and one is needed for the first.
    EXPECT_GE(model.flushes, 1);
    EXPECT_LE(model.flushes, c.threads * c.changes);
    EXPECT_EQ(model.mostRunning, 1) << "flushes of one folder ran side by side";
  }
}

// Writers whose changes were made while a flush ran (it cannot serve them) wait for it, and the
// one flush that follows serves them all, however late each one asks.
TEST(FolderFlushTest, WritersThatCameDuringAFlushAreAllServedByTheNextOne) {
  const std::string folder = "/model/flush/next/";
  TGate holdFirst;
  TGate firstBegan;
  std::atomic<int> flushes{0};
  const auto flush = [&] {
    if (++flushes == 1) {
      firstBegan.Open();
      holdFirst.Wait();
    }
    return 0;
  };
  const uint64_t early = NoteFolderChange(folder);
  int firstError = -1;
  std::thread first([&] { firstError = FlushFolderShared(folder, early, flush); });
  firstBegan.Wait();
  constexpr int kLate = 4;
  std::vector<uint64_t> late;
  for (int i = 0; i < kLate; ++i) late.push_back(NoteFolderChange(folder));
  std::vector<int> errors(kLate, -1);
  std::vector<std::thread> writers;
  for (int i = 0; i < kLate; ++i) {
    writers.emplace_back([&, i] { errors[i] = FlushFolderShared(folder, late[i], flush); });
  }
  holdFirst.Open();
  first.join();
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(firstError, 0);
  EXPECT_EQ(errors, std::vector<int>(kLate, 0));
  EXPECT_EQ(flushes.load(), 2);
}

// Writers whose changes a running flush began after are all served by it: its answer is theirs,
// a failure included, and none starts a flush of its own.
TEST(FolderFlushTest, WritersCoveredByTheRunningFlushShareItsAnswer) {
  for (const int answer : {0, EIO}) {
    SCOPED_TRACE(answer);
    const std::string folder = "/model/flush/share/" + std::to_string(answer) + "/";
    TGate holdFlush;
    TGate flushBegan;
    std::atomic<int> flushes{0};
    constexpr int kWriters = 6;
    std::vector<uint64_t> tickets;
    for (int i = 0; i < kWriters; ++i) tickets.push_back(NoteFolderChange(folder));
    std::vector<int> errors(kWriters, -1);
    const auto flush = [&] {
      ++flushes;
      flushBegan.Open();
      holdFlush.Wait();
      return answer;
    };
    std::thread starter([&] { errors[0] = FlushFolderShared(folder, tickets[0], flush); });
    flushBegan.Wait();
    std::vector<std::thread> others;
    for (int i = 1; i < kWriters; ++i) {
      others.emplace_back([&, i] { errors[i] = FlushFolderShared(folder, tickets[i], flush); });
    }
    holdFlush.Open();
    starter.join();
    for (std::thread& thread : others) thread.join();
    // A writer that asks only after the flush ended finds its change covered by it and gets its
    // answer without another flush: a failure is never taken for a success.
    EXPECT_EQ(errors, std::vector<int>(kWriters, answer));
    EXPECT_EQ(flushes.load(), 1);
  }
}

}  // namespace
}  // namespace tovenmarsh::mail
