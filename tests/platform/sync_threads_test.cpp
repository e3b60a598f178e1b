// Threads, events, semaphores and thread lists under real concurrency.
#include <atomic>
#include <functional>
#include <stdexcept>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/thread_list.h"
#include "platform/tick.h"

namespace tovenmarsh::platform {
namespace {

// Runs a given function as the thread body and records whether the DoTerminate and HandleException
// hooks ran; the destructor waits so the body never outlives the lambda's captures.
class LambdaThread : public TThread {
 public:
  template <class F>
  explicit LambdaThread(F body) : body_(std::move(body)) {}
  ~LambdaThread() override { WaitFor(); }
  std::atomic<bool> doTerminateRan{false};
  std::atomic<bool> handled{false};

 protected:
  void Execute() override { body_(*this); }
  void DoTerminate() override { doTerminateRan = true; }
  void HandleException(std::exception_ptr) override { handled = true; }

 private:
  std::function<void(LambdaThread&)> body_;
};

TEST(Thread, CreatedSuspendedRunsOnStartAndStopsOnTerminate) {
  std::atomic<int> rounds{0};
  LambdaThread t([&](LambdaThread& self) {
    while (!self.Terminated()) {
      ++rounds;
      Sleep(1);
    }
  });
  Sleep(20);
  // The thread starts suspended: twenty milliseconds without Start must leave the counter at zero.
  EXPECT_EQ(rounds.load(), 0) << "a new thread must not run before Start";
  EXPECT_FALSE(t.Started());
  t.Start();
  t.Start();  // a second start is ignored
  while (rounds.load() == 0) Sleep(1);
  // Terminate only sets the flag the body polls through Terminated; WaitFor then blocks until
  // Execute has returned.
  t.Terminate();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_TRUE(t.doTerminateRan);
  // A normal exit runs DoTerminate but not HandleException.
  EXPECT_FALSE(t.handled);
}

TEST(Thread, EscapingExceptionIsHandledOnTheThreadAndDoTerminateStillRuns) {
  // The exception leaves Execute and goes to HandleException on the worker thread, and DoTerminate
  // still runs afterwards.
  LambdaThread t([](LambdaThread&) { throw std::runtime_error("boom"); });
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.handled);
  EXPECT_TRUE(t.doTerminateRan);
}

TEST(Thread, IdsAreUniqueAndPrioritiesStepWithinBounds) {
  std::set<uint32_t> ids;
  for (int i = 0; i < 50; ++i) {
    LambdaThread t([](LambdaThread&) {});
    // Each thread has a nonzero id from creation, before any Start, and fifty threads made one
    // after another all get distinct ids.
    EXPECT_NE(t.ThreadId(), 0u);
    ids.insert(t.ThreadId());
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(PriorityAbove(TThreadPriority::Normal), TThreadPriority::Higher);
  EXPECT_EQ(PriorityBelow(TThreadPriority::Normal), TThreadPriority::Lower);
  // Stepping past the highest or lowest priority stays at that end instead of wrapping round.
  EXPECT_EQ(PriorityAbove(TThreadPriority::TimeCritical), TThreadPriority::TimeCritical);
  EXPECT_EQ(PriorityBelow(TThreadPriority::Idle), TThreadPriority::Idle);
}

TEST(Thread, WaitForFromSeveralThreadsAtOnce) {
  std::atomic<bool> release{false};
  LambdaThread worker([&](LambdaThread&) {
    while (!release) Sleep(1);
  });
  worker.Start();
  std::vector<std::unique_ptr<LambdaThread>> waiters;
  for (int i = 0; i < 4; ++i) {
    // Four threads block in WaitFor on the same worker at once, and each must return once the
    // worker ends.
    waiters.push_back(std::make_unique<LambdaThread>([&](LambdaThread&) { worker.WaitFor(); }));
    waiters.back()->Start();
  }
  release = true;
  for (auto& w : waiters) w->WaitFor();
  EXPECT_TRUE(worker.Finished());
}

TEST(JoiningThread, RunsItsWorkAndJoinsOnceFromJoinOrTheDestructor) {
  std::atomic<int> ran{0};
  {
    std::vector<TJoiningThread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&ran] { ran.fetch_add(1); });
    // Join may be called more than once on one thread, here twice and then again in the loop.
    threads[0].Join();
    threads[0].Join();
    for (TJoiningThread& t : threads) t.Join();
    EXPECT_EQ(ran.load(), 8);
    // Growing the vector may move the joined threads to new storage, so TJoiningThread must be
    // movable.
    threads.emplace_back([&ran] {
      Sleep(10);
      ran.fetch_add(1);
    });
  }  // the last one is joined by its destructor
  // ran reaching 9 shows the sleeping thread finished before the block was left.
  EXPECT_EQ(ran.load(), 9);
}

TEST(RunAsync, ResultsAndExceptionsComeBackThroughTheFuture) {
  const auto caller = std::this_thread::get_id();
  // The lambda returns 42 only when run on a thread other than the caller, so the value shows
  // RunAsync used another thread.
  auto value = RunAsync([caller] { return std::this_thread::get_id() != caller ? 42 : -1; });
  auto failure = RunAsync([]() -> int { throw std::runtime_error("no"); });
  EXPECT_EQ(value.get(), 42);
  // An exception thrown in the work is rethrown on the caller's side by get.
  EXPECT_THROW(failure.get(), std::runtime_error);
  // Deferred work runs on the thread that waits for it, and only then.
  bool ran = false;
  auto later = RunDeferred([&ran, caller] {
    ran = true;
    return std::this_thread::get_id() == caller;
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(ran);
}

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
  TCriticalSection cs;
  int counter = 0;  // guarded by cs only: TSan reports a fault here
  std::vector<std::unique_ptr<LambdaThread>> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_unique<LambdaThread>([&](LambdaThread&) {
      for (int k = 0; k < 1000; ++k) {
        cs.Enter();
        cs.Enter();  // re-entry by the owner
        ++counter;
        cs.Leave();
        cs.Leave();
      }
    }));
  }
  for (auto& t : threads) t->Start();
  for (auto& t : threads) t->WaitFor();
  // Four threads of 1000 increments each reach 4000 only if no increment was lost to a concurrent
  // one.
  EXPECT_EQ(counter, 4000);
}

TEST(Event, ManualResetWakesEveryWaiterAndStaysSetUntilReset) {
  TEvent event;
  // A new event starts unset, so both a zero and a short wait time out.
  EXPECT_EQ(event.WaitFor(0), TWaitResult::Timeout);
  EXPECT_EQ(event.WaitFor(10), TWaitResult::Timeout);
  std::atomic<int> woken{0};
  std::vector<std::unique_ptr<LambdaThread>> threads;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(std::make_unique<LambdaThread>([&](LambdaThread&) {
      if (event.WaitFor(kInfinite) == TWaitResult::Signaled) ++woken;
    }));
    threads.back()->Start();
  }
  // One SetEvent wakes all three waiters, since this event stays set until ResetEvent.
  event.SetEvent();
  for (auto& t : threads) t->WaitFor();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(event.IsSet());
  EXPECT_EQ(event.WaitFor(0), TWaitResult::Signaled);
  event.ResetEvent();
  EXPECT_FALSE(event.IsSet());
  EXPECT_EQ(event.WaitFor(0), TWaitResult::Timeout);
  TEvent initially(true);
  EXPECT_EQ(initially.WaitFor(0), TWaitResult::Signaled);
}

TEST(Semaphore, CountsSlotsAndRefusesReleaseBeyondMaximum) {
  // The first argument is the initial count and the second the maximum, so two slots are free and
  // two is also the most the semaphore holds.
  TSemaphore sem(2, 2);
  EXPECT_TRUE(sem.Acquire(0));
  EXPECT_TRUE(sem.Acquire(0));
  EXPECT_FALSE(sem.Acquire(0));
  EXPECT_FALSE(sem.Acquire(10));
  EXPECT_TRUE(sem.Release());
  EXPECT_TRUE(sem.Release());
  EXPECT_FALSE(sem.Release()) << "the maximum is 2";
  EXPECT_EQ(sem.Available(), 2);
  // Releasing zero slots is refused as well.
  EXPECT_FALSE(sem.Release(0));
  TSemaphore clamped(5, 3);
  // An initial count above the maximum is cut down to the maximum, here 5 to 3.
  EXPECT_EQ(clamped.Available(), 3);
}

TEST(Semaphore, BoundsConcurrentHoldersAndWakesABlockedAcquirer) {
  TSemaphore sem(3, 3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::unique_ptr<LambdaThread>> threads;
  for (int i = 0; i < 8; ++i) {
    threads.push_back(std::make_unique<LambdaThread>([&](LambdaThread&) {
      for (int k = 0; k < 50; ++k) {
        ASSERT_TRUE(sem.Acquire(kInfinite));
        const int now = ++inside;
        int seen = most.load();
        // most is raised to now by compare-and-swap; a failed exchange reloads seen, and the loop
        // stops once most is at least now, so most ends as the highest count ever inside.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Sleep(0) yields so other threads try to enter while this one holds a slot.
        Sleep(0);
        --inside;
        ASSERT_TRUE(sem.Release());
      }
    }));
  }
  for (auto& t : threads) t->Start();
  for (auto& t : threads) t->WaitFor();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.Available(), 3);
}

TEST(ThreadList, OperationsAndHeldLockFromSeveralThreads) {
  TThreadList<int> list;
  std::vector<std::unique_ptr<LambdaThread>> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_unique<LambdaThread>([&list, i](LambdaThread&) {
      for (int k = 0; k < 500; ++k) list.Add(i * 1000 + k);
      // Each thread removes its own even values, 250 of its 500, leaving 4 × 250 = 1000 in all;
      // 1001 is odd and stays, while 1000 is even and is gone.
      for (int k = 0; k < 500; k += 2) EXPECT_TRUE(list.Remove(i * 1000 + k));
    }));
  }
  for (auto& t : threads) t->Start();
  for (auto& t : threads) t->WaitFor();
  EXPECT_EQ(list.Count(), 1000u);
  EXPECT_TRUE(list.Contains(1001));
  EXPECT_FALSE(list.Contains(1000));
  EXPECT_FALSE(list.Remove(1000));
  {
    // The guard holds the list's lock until the end of the block, and clearing through Items
    // empties the shared list itself.
    auto locked = list.LockList();
    EXPECT_EQ(locked.Items().size(), 1000u);
    EXPECT_EQ(list.Count(), 1000u) << "single operations re-enter the held lock";
    locked.Items().clear();
  }
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
}  // namespace tovenmarsh::platform
