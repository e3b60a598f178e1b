// Spare files: a finished queue file kept as a spare keeps its bytes within the pool's bounds,
// a state file's spare is emptied, a new queue file made from a spare holds exactly its own
// bytes, and a spare nobody took is removed at the next start.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "mail/store/mail_folders.h"
#include "mail/store/queue_file.h"
#include "mail/store/spare_files.h"
#include "platform/file_system.h"
#include "support/mail_fakes.h"

namespace tovenmarsh::mail {
namespace {

class SpareFilesTest : public testing::MailFixture {
 protected:
  std::string Spares() const { return folders.queue + kSpareSubfolder; }
};

TEST_F(SpareFilesTest, ANewFileOverAKeptSpareHoldsExactlyItsOwnBytes) {
  // Shorter than what the spare held, longer, and nothing at all: no old byte may follow.
  const struct {
    size_t old;
    std::string written;
  } cases[] = {{100000, "new"}, {10, std::string(50000, 'n')}, {4096, ""}, {3, std::string(3, 'n')}};
  for (const auto& c : cases) {
    const std::string old = folders.QueueFileName("Q1");
    testing::WriteFileBytes(old, std::string(c.old, 'o'));
    ASSERT_TRUE(RetireFile(old, Spares(), TSpareBytes::Kept));
    EXPECT_FALSE(platform::PathExists(old));
    ASSERT_EQ(testing::FilesIn(Spares()).size(), 1u);
    EXPECT_EQ(testing::FileBytes(Spares() + testing::FilesIn(Spares())[0]).size(), c.old);

    std::string name;
    {
      TNewMailFile file(folders.queue);
      file.Write(c.written);
      name = file.Finish();
    }
    EXPECT_EQ(testing::FileBytes(folders.QueueFileName(name)), c.written) << c.old;
    EXPECT_TRUE(testing::FilesIn(Spares()).empty());
    EXPECT_TRUE(testing::FilesIn(folders.queue + kTemporarySubfolder).empty());
    EXPECT_EQ(testing::FilesIn(folders.queue), (std::vector<std::string>{name}));
    ASSERT_EQ(platform::RemoveFile(folders.QueueFileName(name)), 0);
  }
}

TEST_F(SpareFilesTest, AnAppendingWriterIsGivenOnlyAnEmptiedSpare) {
  testing::WriteFileBytes(folders.QueueFileName("S1"), "state lines\n");
  ASSERT_TRUE(RetireFile(folders.QueueFileName("S1"), Spares()));
  testing::WriteFileBytes(folders.QueueFileName("Q1"), "queued message");
  ASSERT_TRUE(RetireFile(folders.QueueFileName("Q1"), Spares(), TSpareBytes::Kept));

  const std::string emptied = TakeSpare(Spares());
  ASSERT_FALSE(emptied.empty());
  EXPECT_EQ(testing::FileBytes(emptied), "");
  EXPECT_EQ(TakeSpare(Spares()), "") << "the kept spare still holds its bytes";
  const std::string kept = TakeSpare(Spares(), TSpareBytes::Kept);
  EXPECT_EQ(testing::FileBytes(kept), "queued message");
  EXPECT_EQ(TakeSpare(Spares(), TSpareBytes::Kept), "");

  // Given back unused, each goes back to its own kind.
  ReturnSpare(Spares(), kept, TSpareBytes::Kept);
  ReturnSpare(Spares(), emptied);
  EXPECT_EQ(TakeSpare(Spares(), TSpareBytes::Kept), kept);
  EXPECT_EQ(TakeSpare(Spares(), TSpareBytes::Kept), emptied);
}

TEST_F(SpareFilesTest, BeyondTheKeptSparesRetiredFilesAreEmptiedAndBeyondAllDeleted) {
  const size_t retired = kMostSpares + 10;
  for (size_t i = 0; i < retired; ++i) {
    const std::string path = folders.QueueFileName("Q" + std::to_string(i));
    testing::WriteFileBytes(path, "0123456789");
    ASSERT_TRUE(RetireFile(path, Spares(), TSpareBytes::Kept));
    ASSERT_FALSE(platform::PathExists(path));
  }
  size_t kept = 0;
  size_t emptied = 0;
  for (const std::string& name : testing::FilesIn(Spares())) {
    const std::string bytes = testing::FileBytes(Spares() + name);
    if (bytes.empty()) {
      ++emptied;
    } else {
      EXPECT_EQ(bytes, "0123456789");
      ++kept;
    }
  }
  EXPECT_EQ(kept, kMostKeptSpares);
  EXPECT_EQ(kept + emptied, kMostSpares);
  EXPECT_TRUE(testing::FilesIn(folders.queue).empty());
}

TEST_F(SpareFilesTest, KeptSparesHoldABoundedNumberOfBytes) {
  // Sparse files: their size counts, without writing it.
  const uint64_t big = kMostKeptSpareBytes / 2 - 1;
  const auto retireBig = [&](const std::string& name) {
    const std::string path = folders.QueueFileName(name);
    testing::WriteFileBytes(path, "x");
    std::filesystem::resize_file(path, big);
    ASSERT_TRUE(RetireFile(path, Spares(), TSpareBytes::Kept));
  };
  const auto sizes = [&] {
    std::multiset<uint64_t> found;
    for (const std::string& name : testing::FilesIn(Spares())) found.insert(std::filesystem::file_size(Spares() + name));
    return found;
  };
  retireBig("Q1");
  retireBig("Q2");
  retireBig("Q3");
  EXPECT_EQ(sizes(), (std::multiset<uint64_t>{0, big, big})) << "the third would pass the bound: emptied";

  // Taking a kept spare makes room again.
  const std::string taken = TakeSpare(Spares(), TSpareBytes::Kept);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(std::filesystem::file_size(taken), big);
  ASSERT_EQ(platform::RemoveFile(taken), 0);
  retireBig("Q4");
  EXPECT_EQ(sizes(), (std::multiset<uint64_t>{0, big, big}));
}

TEST_F(SpareFilesTest, TheStartRemovesSparesAndAVanishedSpareIsPassedOver) {
  for (const char* name : {"Q1", "Q2"}) {
    testing::WriteFileBytes(folders.QueueFileName(name), "queued");
    ASSERT_TRUE(RetireFile(folders.QueueFileName(name), Spares()));
  }
  ASSERT_EQ(testing::FilesIn(Spares()).size(), 2u);
  RemoveTemporaryFiles(folders);
  EXPECT_TRUE(testing::FilesIn(Spares()).empty());

  // The pool still names them: new files are made afresh instead.
  for (int i = 0; i < 3; ++i) {
    TNewMailFile file(folders.queue);
    file.Write("m" + std::to_string(i));
    EXPECT_EQ(testing::FileBytes(folders.QueueFileName(file.Finish())), "m" + std::to_string(i));
  }
  EXPECT_EQ(testing::FilesIn(folders.queue).size(), 3u);
  EXPECT_TRUE(testing::FilesIn(Spares()).empty());
}

}  // namespace
}  // namespace tovenmarsh::mail
