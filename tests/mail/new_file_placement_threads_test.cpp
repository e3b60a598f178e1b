// New mail files of many writers at once: each is flushed and named by its writer, and the
// folder's flushes are shared by the writers whose names were made before one began. Whatever
// the sharing and wherever a file or folder flush fails, every writer told a name finds exactly
// its bytes under it, every writer told of a failure left nothing in the folder, no temporary
// file stays, and no name is given twice.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail/store/folder_flush.h"
#include "mail/store/mail_folders.h"
#include "platform/exception.h"
#include "platform/file_system.h"
#include "support/mail_fakes.h"

namespace tovenmarsh::mail {
namespace {

using platform::TFileFault;

class NewFilePlacementTest : public testing::MailFixture {
 protected:
  void TearDown() override {
    for (TFileFault kind : {TFileFault::FileSync, TFileFault::FolderSync}) platform::InjectFileFault(kind, 0);
    MailFixture::TearDown();
  }

  struct TOutcome {
    std::string bytes;
    std::string name;  // empty: the writer was told it failed
  };

  // kThreads writers, kFiles files each, all at once; half through TNewMailFile (as SMTP writes
  // its queue files), half through WriteNewFile.
  static constexpr int kThreads = 8;
  static constexpr int kFiles = 4;
  static std::vector<TOutcome> WriteAtOnce(const std::string& folder) {
    std::vector<TOutcome> outcomes(kThreads * kFiles);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&outcomes, &folder, t] {
        for (int i = 0; i < kFiles; ++i) {
          TOutcome& outcome = outcomes[t * kFiles + i];
          outcome.bytes = "writer " + std::to_string(t) + " file " + std::to_string(i) + "\r\n" +
                          std::string(static_cast<size_t>(100 + 3000 * ((t + i) % 4)), static_cast<char>('a' + t));
          try {
            if (i % 2 == 0) {
              TNewMailFile file(folder);
              file.Write(outcome.bytes.substr(0, 10));
              file.Write(outcome.bytes.substr(10));
              outcome.name = file.Finish();
            } else {
              outcome.name = WriteNewFile(folder, {outcome.bytes}, nullptr);
            }
          } catch (const platform::Exception&) {
            outcome.name.clear();
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return outcomes;
  }

  // The invariant over what the writers were told and what the folder holds.
  static void CheckFolder(const std::string& folder, const std::vector<TOutcome>& outcomes, int& failures) {
    std::set<std::string> told;
    failures = 0;
    for (const TOutcome& outcome : outcomes) {
      if (outcome.name.empty()) {
        ++failures;
        continue;
      }
      EXPECT_TRUE(told.insert(outcome.name).second) << "name given twice: " << outcome.name;
      EXPECT_EQ(testing::FileBytes(folder + outcome.name), outcome.bytes) << outcome.name;
    }
    const std::vector<std::string> present = testing::FilesIn(folder);
    EXPECT_EQ(std::set<std::string>(present.begin(), present.end()), told);
    EXPECT_TRUE(testing::FilesIn(folder + kTemporarySubfolder).empty());
  }
};

TEST_F(NewFilePlacementTest, WritersAtOnceGetTheirOwnFilesAndFailuresLeaveNothing) {
  struct TCase {
    const char* what;
    TFileFault kind;
    int faults;  // 0: none
    int skip;
  };
  std::vector<TCase> cases = {{"no fault", TFileFault::FileSync, 0, 0}};
  for (int skip : {0, 5, 17, 31}) {
    cases.push_back({"file sync", TFileFault::FileSync, 1, skip});
    cases.push_back({"folder sync", TFileFault::FolderSync, 1, skip});
  }
  cases.push_back({"every folder sync", TFileFault::FolderSync, 1000, 0});
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(c.skip));
    const TMailFolders where = MailFoldersBelow(temp.Path() + "case" + std::to_string(n++));
    const int64_t injectedBefore = platform::InjectedFileFaults(c.kind);
    const int64_t folderSyncsBefore = platform::FileOperationCount(TFileFault::FolderSync);
    if (c.faults > 0) platform::InjectFileFault(c.kind, c.faults, c.skip, where.queue);
    const std::vector<TOutcome> outcomes = WriteAtOnce(where.queue);
    platform::InjectFileFault(c.kind, 0);
    const int64_t injected = platform::InjectedFileFaults(c.kind) - injectedBefore;
    const int64_t folderSyncs = platform::FileOperationCount(TFileFault::FolderSync) - folderSyncsBefore;
    int failures = 0;
    CheckFolder(where.queue, outcomes, failures);
    // A fault fails its own file, or every writer its folder flush served; none fails without.
    EXPECT_EQ(failures > 0, injected > 0);
    if (c.kind == TFileFault::FileSync) {
      EXPECT_EQ(failures, injected);
    }
    // Never more than one folder flush per file.
    EXPECT_GE(folderSyncs, 1);
    EXPECT_LE(folderSyncs, static_cast<int64_t>(outcomes.size()));
  }
}

// One writer alone: each new file costs one file flush and one folder flush, no more.
TEST_F(NewFilePlacementTest, AWriterAloneFlushesItsFileAndTheFolderOnce) {
  const int64_t files = platform::FileOperationCount(TFileFault::FileSync);
  const int64_t folderSyncs = platform::FileOperationCount(TFileFault::FolderSync);
  for (int i = 0; i < 3; ++i) {
    TNewMailFile file(folders.queue);
    file.Write("m" + std::to_string(i));
    EXPECT_EQ(testing::FileBytes(folders.QueueFileName(file.Finish())), "m" + std::to_string(i));
  }
  EXPECT_EQ(platform::FileOperationCount(TFileFault::FileSync) - files, 3);
  EXPECT_EQ(platform::FileOperationCount(TFileFault::FolderSync) - folderSyncs, 3);
}

// A shared folder flush serves every change whose ticket was drawn before it began: callers that
// come while one runs are all served by the next, and a ticket already covered costs nothing.
TEST_F(NewFilePlacementTest, SharedFolderFlushesServeEveryTicketDrawnBeforeThem) {
  const std::string folder = folders.mail;
  const int64_t before = platform::FileOperationCount(TFileFault::FolderSync);
  const uint64_t first = NoteFolderChange(folder);
  const uint64_t second = NoteFolderChange(folder);
  EXPECT_EQ(FlushFolderShared(folder, second), 0);
  EXPECT_EQ(FlushFolderShared(folder, first), 0);  // covered by the flush for the second
  EXPECT_EQ(platform::FileOperationCount(TFileFault::FolderSync) - before, 1);
  std::vector<std::thread> threads;
  std::vector<int> errors(16, -1);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&errors, &folder, t] { errors[t] = FlushFolderShared(folder); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(errors, std::vector<int>(16, 0));
  const int64_t flushes = platform::FileOperationCount(TFileFault::FolderSync) - before - 1;
  EXPECT_GE(flushes, 1);
  EXPECT_LE(flushes, 16);
  // A failed flush is the answer of everyone it served.
  const uint64_t failing = NoteFolderChange(folder);
  platform::InjectFileFault(TFileFault::FolderSync, 1, 0, folder);
  EXPECT_NE(FlushFolderShared(folder, failing), 0);
  EXPECT_EQ(FlushFolderShared(folder, NoteFolderChange(folder)), 0);
}

}  // namespace
}  // namespace tovenmarsh::mail
