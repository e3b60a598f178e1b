// The pool of spare files.
#include "mail/store/spare_files.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/unique_id.h"
#include "platform/file_system.h"

namespace tovenmarsh::mail {

namespace {

struct TSpares {
  std::vector<std::string> emptied;
  std::vector<std::string> kept;
  size_t Count() const { return emptied.size() + kept.size(); }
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

}  // namespace

bool RetireFile(const std::string& path, const std::string& spareFolder, TSpareBytes bytes) {
  TSparePool& pool = Pool();
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    const TSpares& spares = pool.spares[spareFolder];
    if (spares.Count() >= kMostSpares) return Gone(path);
    if (spares.kept.size() >= kMostKeptSpares) bytes = TSpareBytes::Emptied;
  }
  if (platform::MakeFolders(spareFolder) != 0) return Gone(path);
  const std::string spare = spareFolder + core::MakeUniqueId(0);
  if (platform::RenamePath(path, spare) != 0) return Gone(path);
  if (bytes == TSpareBytes::Emptied) {
    // Emptied before anyone can take it: an appending writer must find nothing there.
    platform::TFileDescriptor file;
    if (platform::OpenFile(spare, platform::kOpenWrite | platform::kOpenTruncate, file) != 0 || file.Close() != 0) {
      (void)platform::RemoveFile(spare);
      return true;
    }
  }
  ReturnSpare(spareFolder, spare, bytes);
  return true;
}

std::string TakeSpare(const std::string& spareFolder, TSpareBytes accept) {
  TSparePool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.lock);
  const auto found = pool.spares.find(spareFolder);
  if (found == pool.spares.end()) return {};
  for (std::vector<std::string>* spares : {&found->second.kept, &found->second.emptied}) {
    if (spares == &found->second.kept && accept != TSpareBytes::Kept) continue;
    if (spares->empty()) continue;
    std::string path = std::move(spares->back());
    spares->pop_back();
    return path;
  }
  return {};
}

void ReturnSpare(const std::string& spareFolder, std::string path, TSpareBytes bytes) {
  TSparePool& pool = Pool();
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    TSpares& spares = pool.spares[spareFolder];
    if (spares.Count() < kMostSpares && (bytes == TSpareBytes::Emptied || spares.kept.size() < kMostKeptSpares)) {
      (bytes == TSpareBytes::Kept ? spares.kept : spares.emptied).push_back(std::move(path));
      return;
    }
  }
  (void)platform::RemoveFile(path);
}

}  // namespace tovenmarsh::mail
