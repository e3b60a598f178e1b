// The start's index check over real table files: a flipped byte in document.idx that leaves a
// row unreachable by its number (what the search and the view look it up by) is found, the
// index file is made again from the rows, and every row is reachable again through each index
// with its data whole; a sound table is left as it is.
#include "resources/table_index_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dataset/fen_table.h"
#include "platform/paths.h"
#include "resources/fen_table_access.h"
#include "resources/table_resources.h"

namespace tovenmarsh::resources {
namespace {

namespace fs = std::filesystem;

class TableIndexCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = platform::SystemTempFolder() + "indexcheckXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern + "/";
    CreateDatabaseTables(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::unique_ptr<TResourcePool> Pool() {
    auto pool = std::make_unique<TResourcePool>(2000);
    RegisterTablePools(*pool, FenTableOpener(folder_), 1, 2);
    return pool;
  }

  // The rows as the pages see them: each number looked up by its key, with its content and
  // indexed flag; and the numbers that the "indexed" index ranges over.
  struct TSeen {
    std::map<int, std::string> byKey;
    std::vector<int> unindexed;
    bool operator==(const TSeen&) const = default;
  };
  TSeen Seen(int highest) {
    TSeen seen;
    auto pool = Pool();
    TResourceLease<> lease(*pool, piDocument);
    lease->Reset();
    TTableAccess& t = lease->Table();
    for (int number = 1; number <= highest; ++number) {
      if (t.FindKey({number})) seen.byKey[number] = t.GetString(document::content);
    }
    t.SetIndex("indexed");
    t.SetRange({false});
    for (t.First(); !t.Eof(); t.Next()) seen.unindexed.push_back(t.GetInt(document::no));
    return seen;
  }

  static std::vector<char> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void Write(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::string folder_;
};

TEST_F(TableIndexCheck, ADamagedDocumentIndexIsFoundAndMadeAgain) {
  const TAppTableDef& documents = *TableDefForPool(piDocument);
  constexpr int kRows = 6;
  {
    auto pool = Pool();
    for (int i = 1; i <= kRows; ++i) {
      TResourceLease<> lease(*pool, piDocument);
      lease->BeginWork();
      lease->Insert();
      lease->Table().SetField(document::content, "text of " + std::to_string(i));
      lease->Table().SetField(document::indexed, i % 2 == 0);
      lease->Post();
      lease->CommitWork();
    }
  }
  const TSeen whole = Seen(kRows);
  ASSERT_EQ(whole.byKey.size(), static_cast<size_t>(kRows));
  ASSERT_EQ(whole.unindexed, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(CheckTableIndexes(folder_, documents), "");

  const std::string index = folder_ + "document.idx";
  const std::vector<char> original = Read(index);
  // Flips that the engine's open checks let through but that lose a row to its key: the
  // first few of them, each on the sound file. Looked for in the header's start and the start
  // of each page, where roots, counts and the first keys lie.
  std::vector<size_t> candidates;
  for (size_t page = 0; page < original.size(); page += 4096) {
    for (size_t at = page; at < page + 160 && at < original.size(); ++at) candidates.push_back(at);
  }
  int damaging = 0;
  for (size_t i = 0; i < candidates.size() && damaging < 4; ++i) {
    const size_t at = candidates[i];
    std::vector<char> flipped = original;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    Write(index, flipped);
    TSeen seen;
    try {
      seen = Seen(kRows);
    } catch (const std::exception&) {
      continue;  // refused loudly: not the silent kind
    }
    if (seen.byKey.size() == static_cast<size_t>(kRows)) continue;
    ++damaging;
    SCOPED_TRACE("byte " + std::to_string(at));
    EXPECT_NE(CheckTableIndexes(folder_, documents), "");
    EXPECT_TRUE(fs::exists(index + ".damaged"));
    EXPECT_EQ(Seen(kRows), whole);
    EXPECT_EQ(CheckTableIndexes(folder_, documents), "");
    fs::remove(index + ".damaged");
  }
  Write(index, original);
  EXPECT_GT(damaging, 0) << "no flip of the index file lost a row";
}

}  // namespace
}  // namespace tovenmarsh::resources
