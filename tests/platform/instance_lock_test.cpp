// The instance lock: one holder at a time per file, in this process or another; a refused one
// learns the holder's process id; the lock ends with its holder, also when the holder is killed.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tovenmarsh::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tm_lock_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/program.lock";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string dir_;
  std::string path_;
};

using TResult = TInstanceLock::TResult;

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheOthersLearnWhich) {
  int holder = -1;
  std::string error;
  TInstanceLock first;
  ASSERT_EQ(first.TryLock(path_, holder, error), TResult::Taken) << error;
  EXPECT_EQ(first.TryLock(path_, holder, error), TResult::Taken) << "taken again by its holder";
  TInstanceLock second;
  EXPECT_EQ(second.TryLock(path_, holder, error), TResult::Held);
  EXPECT_EQ(holder, static_cast<int>(getpid()));
  EXPECT_FALSE(second.Held());
  first.Unlock();
  EXPECT_EQ(second.TryLock(path_, holder, error), TResult::Taken) << "free once its holder let go";
  EXPECT_TRUE(second.Held());

  TInstanceLock nowhere;
  EXPECT_EQ(nowhere.TryLock(dir_ + "/missing/program.lock", holder, error), TResult::Failed);
  EXPECT_FALSE(error.empty());
}

// Another process holds it until it is killed outright: no stale lock stays behind.
TEST_F(InstanceLockTest, AKilledHolderLeavesNoLockBehind) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TInstanceLock lock;
    int holder = 0;
    std::string error;
    const char taken = lock.TryLock(path_, holder, error) == TResult::Taken ? '1' : '0';
    (void)!write(ready[1], &taken, 1);
    pause();
    _exit(0);
  }
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  ASSERT_EQ(taken, '1');
  int holder = 0;
  std::string error;
  TInstanceLock mine;
  EXPECT_EQ(mine.TryLock(path_, holder, error), TResult::Held);
  EXPECT_EQ(holder, static_cast<int>(child));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(mine.TryLock(path_, holder, error), TResult::Taken) << error;
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace tovenmarsh::platform
