// The pool of spare files.
#include "mail/store/spare_files.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/unique_id.h"
#include "platform/file_system.h"

namespace tovenmarsh::mail {

namespace {

struct TKept {
  std::string path;
  uint64_t bytes = 0;
};

struct TSpares {
  std::vector<std::string> emptied;
  std::vector<TKept> kept;
  uint64_t keptBytes = 0;  // of the kept spares, and of those being retired as such
  size_t Count() const { return emptied.size() + kept.size(); }
  // Whether a spare of this size may keep its bytes besides those kept already.
  bool RoomToKeep(uint64_t bytes) const {
    return kept.size() < kMostKeptSpares && keptBytes + bytes <= kMostKeptSpareBytes;
  }
};

struct TSparePool {
  std::mutex lock;
  std::map<std::string, TSpares> spares;  // by spare folder
};

TSparePool& Pool() {
  static TSparePool pool;
  return pool;
}

bool Gone(const std::string& path) { return platform::RemoveFile(path) == 0 || !platform::PathExists(path); }

uint64_t SizeOf(const std::string& path) {
  int64_t size = 0;
  return platform::FileSize(path, size) == 0 && size > 0 ? static_cast<uint64_t>(size) : 0;
}

// Puts a spare into the pool (its bytes counted already when kept); false when there is no room.
bool Keep(TSpares& spares, std::string path, TSpareBytes bytes, uint64_t size) {
  if (spares.Count() >= kMostSpares) return false;
  if (bytes == TSpareBytes::Kept) {
    spares.kept.push_back({std::move(path), size});
  } else {
    spares.emptied.push_back(std::move(path));
  }
  return true;
}

}  // namespace

bool RetireFile(const std::string& path, const std::string& spareFolder, TSpareBytes bytes) {
  TSparePool& pool = Pool();
  const uint64_t size = bytes == TSpareBytes::Kept ? SizeOf(path) : 0;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    TSpares& spares = pool.spares[spareFolder];
    if (spares.Count() >= kMostSpares) return Gone(path);
    if (bytes == TSpareBytes::Kept && !spares.RoomToKeep(size)) bytes = TSpareBytes::Emptied;
    // Counted at once: retirements side by side must not keep more than the bound between them.
    if (bytes == TSpareBytes::Kept) spares.keptBytes += size;
  }
  // Gives back the bytes counted for it when the file does not become a kept spare after all.
  const auto uncount = [&] {
    if (bytes != TSpareBytes::Kept) return;
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.spares[spareFolder].keptBytes -= size;
  };
  const std::string spare = spareFolder + core::MakeUniqueId(0);
  if (platform::MakeFolders(spareFolder) != 0 || platform::RenamePath(path, spare) != 0) {
    uncount();
    return Gone(path);
  }
  if (bytes == TSpareBytes::Emptied) {
    // Emptied before anyone can take it: an appending writer must find nothing there.
    platform::TFileDescriptor file;
    if (platform::OpenFile(spare, platform::kOpenWrite | platform::kOpenTruncate, file) != 0 || file.Close() != 0) {
      (void)platform::RemoveFile(spare);
      return true;
    }
  }
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (Keep(pool.spares[spareFolder], spare, bytes, size)) return true;
  }
  uncount();
  (void)platform::RemoveFile(spare);
  return true;
}

std::string TakeSpare(const std::string& spareFolder, TSpareBytes accept) {
  TSparePool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.lock);
  const auto found = pool.spares.find(spareFolder);
  if (found == pool.spares.end()) return {};
  TSpares& spares = found->second;
  if (accept == TSpareBytes::Kept && !spares.kept.empty()) {
    TKept taken = std::move(spares.kept.back());
    spares.kept.pop_back();
    spares.keptBytes -= taken.bytes;
    return std::move(taken.path);
  }
  if (spares.emptied.empty()) return {};
  std::string path = std::move(spares.emptied.back());
  spares.emptied.pop_back();
  return path;
}

void ReturnSpare(const std::string& spareFolder, std::string path, TSpareBytes bytes) {
  TSparePool& pool = Pool();
  const uint64_t size = bytes == TSpareBytes::Kept ? SizeOf(path) : 0;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    TSpares& spares = pool.spares[spareFolder];
    if (bytes == TSpareBytes::Emptied || spares.RoomToKeep(size)) {
      if (bytes == TSpareBytes::Kept) spares.keptBytes += size;
      if (Keep(spares, path, bytes, size)) return;
      if (bytes == TSpareBytes::Kept) spares.keptBytes -= size;
    }
  }
  (void)platform::RemoveFile(path);
}

}  // namespace tovenmarsh::mail
