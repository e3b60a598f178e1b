// Shared folder flushes: one flush at a time per folder, each serving every change whose ticket
// was drawn before it began.
#include "mail/store/folder_flush.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file_system.h"

namespace tovenmarsh::mail {

namespace {

struct TFolderFlushes {
  std::mutex lock;
  std::condition_variable ended;
  uint64_t tickets = 0;  // tickets drawn so far (the last one's number)
  uint64_t covered = 0;  // the last ticket drawn before the flush that ended last began
  bool running = false;
  int error = 0;  // of the last flush that ended
};

TFolderFlushes& FlushesOf(const std::string& folder) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<TFolderFlushes>> folders;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<TFolderFlushes>& flushes = folders[folder];
  if (!flushes) flushes = std::make_unique<TFolderFlushes>();
  return *flushes;
}

uint64_t DrawTicket(TFolderFlushes& flushes) { return ++flushes.tickets; }

}  // namespace

uint64_t NoteFolderChange(const std::string& folder) {
  TFolderFlushes& flushes = FlushesOf(folder);
  std::lock_guard<std::mutex> guard(flushes.lock);
  return DrawTicket(flushes);
}

int FlushFolderShared(const std::string& folder, uint64_t ticket, const std::function<int()>& flush) {
  TFolderFlushes& flushes = FlushesOf(folder);
  std::unique_lock<std::mutex> guard(flushes.lock);
  // Flushes run one at a time and end in the order they began, so covered only grows.
  while (flushes.covered < ticket) {
    if (flushes.running) {
      flushes.ended.wait(guard);
      continue;
    }
    flushes.running = true;
    // Every ticket drawn by now belongs to a change made before this flush begins.
    const uint64_t covers = flushes.tickets;
    guard.unlock();
    const int error = flush();
    guard.lock();
    flushes.running = false;
    flushes.covered = covers;
    flushes.error = error;
    flushes.ended.notify_all();
  }
  return flushes.error;
}

int FlushFolderShared(const std::string& folder, uint64_t ticket) {
  return FlushFolderShared(folder, ticket, [&folder] { return platform::SyncFolder(folder); });
}

int FlushFolderShared(const std::string& folder) {
  TFolderFlushes& flushes = FlushesOf(folder);
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> guard(flushes.lock);
    ticket = DrawTicket(flushes);
  }
  return FlushFolderShared(folder, ticket);
}

}  // namespace tovenmarsh::mail
