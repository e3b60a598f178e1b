// Several threads reading one disk file through their own handlers while another writes it:
// every record read, whole or through a held page, is one that the writer wrote (never part of
// one write and part of another, never older than what was written before the read began), as
// a model of the writes says, with a cache small enough to evict and miss all the time and with
// the header counter moving under the readers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/io/file_handler.h"
#include "engine/io/file_list.h"
#include "file_test_support.h"

namespace tovenmarsh::engine {
namespace {

using testing::ScratchDir;

constexpr int64_t kRecord = 300;  // some records cross a page
constexpr int kRecords = 400;
constexpr int64_t kFirst = 4096;  // the records begin after the header page
constexpr int kReaders = 4;
constexpr int kReadsEach = 3000;
constexpr int kWrites = 5000;

int64_t RecordAt(int r) { return kFirst + r * kRecord; }

std::string RecordBytes(int r, uint32_t version) {
  std::string bytes(static_cast<size_t>(kRecord), '\0');
  std::memcpy(bytes.data(), &r, 4);
  std::memcpy(bytes.data() + 4, &version, 4);
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = static_cast<char>((r * 131 + version * 7 + i) & 0xff);
  return bytes;
}

// The version a record's bytes hold, or -1 when they are not one whole record r.
int64_t VersionOf(int r, const char* bytes) {
  uint32_t version = 0;
  std::memcpy(&version, bytes + 4, 4);
  if (std::string(bytes, static_cast<size_t>(kRecord)) != RecordBytes(r, version)) return -1;
  return version;
}

struct PieceCopy {
  std::string bytes;
};

TEST(FileSharedReadsThreadsTest, ReadersSeeWholeRecordsNoOlderThanTheModelWhileOneWrites) {
  for (const int64_t budget : {int64_t{12} * TPageCache::kPieceCharge, TPageCache::kDefaultBudget}) {
    ScratchDir dir;
    TFileList list;
    list.PageCache().SetBudget(budget);
    const std::string name = dir / "records.dat";
    {
      TFileHandler creator(name, false, &list);
      creator.CreateFile();
      std::string content(static_cast<size_t>(kFirst), '\0');
      for (int r = 0; r < kRecords; ++r) content += RecordBytes(r, 0);
      creator.Write(content.data(), static_cast<int64_t>(content.size()));
      creator.Close();
    }
    // committed[r]: the version whose write has returned; started[r]: the newest one begun.
    std::vector<std::atomic<uint32_t>> committed(kRecords), started(kRecords);
    std::atomic<int> faults{0}, stale{0}, visited{0};
    std::atomic<bool> writing{true};
    std::thread writer([&] {
      TFileHandler handler(name, false, &list);
      handler.Open();
      std::mt19937 rng(5);
      std::vector<uint32_t> versions(kRecords, 0);
      uint32_t counter = 0;
      for (int w = 0; w < kWrites; ++w) {
        const int r = static_cast<int>(rng() % kRecords);
        const uint32_t version = ++versions[static_cast<size_t>(r)];
        started[static_cast<size_t>(r)].store(version, std::memory_order_release);
        const std::string bytes = RecordBytes(r, version);
        {
          TFileAccess access(handler);
          handler.Seek(RecordAt(r));
          handler.Write(bytes.data(), kRecord);
        }
        committed[static_cast<size_t>(r)].store(version, std::memory_order_release);
        if (w % 100 == 99) {  // the header counter moves, as a commit moves it
          ++counter;
          TFileAccess access(handler);
          handler.Seek(0);
          handler.Write(&counter, 4);
        }
      }
      handler.Close();
      writing = false;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        TFileHandler handler(name, false, &list);
        handler.Open();
        std::mt19937 rng(100 + t);
        std::string bytes(static_cast<size_t>(kRecord), '\0');
        // Reading goes on as long as the writer writes.
        for (int i = 0; i < kReadsEach || writing.load(); ++i) {
          const int r = static_cast<int>(rng() % kRecords);
          const uint32_t low = committed[static_cast<size_t>(r)].load(std::memory_order_acquire);
          if (i % 8 == 7) {
            // A page looked at where it is held: the records wholly within it are whole.
            const int64_t page = RecordAt(r) / 4096 * 4096;
            PieceCopy copy;
            if (handler.VisitPage(page, [](void* c, const uint8_t* b) {
                  static_cast<PieceCopy*>(c)->bytes.assign(reinterpret_cast<const char*>(b), 4096);
                }, &copy)) {
              visited.fetch_add(1);
              if (RecordAt(r) + kRecord <= page + 4096) {
                const int64_t version = VersionOf(r, copy.bytes.data() + (RecordAt(r) - page));
                if (version < 0) faults.fetch_add(1);
                else if (version < low) stale.fetch_add(1);
              }
            }
            continue;
          }
          const bool keep = rng() % 4 != 0;
          if (handler.ReadAt(RecordAt(r), bytes.data(), kRecord, false, keep) != kRecord) {
            faults.fetch_add(1);
            continue;
          }
          if (handler.Position() != RecordAt(r) + kRecord) faults.fetch_add(1);
          const uint32_t high = started[static_cast<size_t>(r)].load(std::memory_order_acquire);
          const int64_t version = VersionOf(r, bytes.data());
          if (version < 0 || version > high) faults.fetch_add(1);
          else if (version < low) stale.fetch_add(1);
        }
        handler.Close();
      });
    }
    writer.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(faults.load(), 0) << budget;
    EXPECT_EQ(stale.load(), 0) << budget;
    EXPECT_LE(list.PageCache().Bytes(), budget);
    // Afterwards every record is the model's last version, through the cache and past it.
    TFileHandler check(name, false, &list);
    check.Open();
    std::string bytes(static_cast<size_t>(kRecord), '\0');
    for (int r = 0; r < kRecords; ++r) {
      ASSERT_EQ(check.ReadAt(RecordAt(r), bytes.data(), kRecord), kRecord);
      EXPECT_EQ(VersionOf(r, bytes.data()), committed[static_cast<size_t>(r)].load()) << r;
    }
    std::string all(static_cast<size_t>(check.GetSize()), '\0');
    ASSERT_EQ(check.ReadAt(0, all.data(), static_cast<int64_t>(all.size())), static_cast<int64_t>(all.size()));
    for (int r = 0; r < kRecords; ++r)
      EXPECT_EQ(VersionOf(r, all.data() + RecordAt(r)), committed[static_cast<size_t>(r)].load()) << r;
    check.Close();
  }
}

}  // namespace
}  // namespace tovenmarsh::engine
