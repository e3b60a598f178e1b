// TInstanceLock: one process at a time per lock file. The lock (flock) belongs to the open
// file, so it ends with the process however the process ends; the file keeps the holder's
// process id, so that a process that is refused can say which one holds it.
#pragma once

#include <string>

namespace tovenmarsh::platform {

class TInstanceLock {
 public:
  enum class TResult { Taken, Held, Failed };

  TInstanceLock() = default;
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;
  ~TInstanceLock();

  // Creates the file when missing and locks it without waiting. Held: another open file holds
  // it (holder: its process id as written there, 0 when unknown). Failed: the file cannot be
  // opened or locked (error: the reason). Taken again while held here: Taken.
  TResult TryLock(const std::string& path, int& holder, std::string& error);
  bool Held() const { return fd_ >= 0; }
  void Unlock();

 private:
  int fd_ = -1;
};

}  // namespace tovenmarsh::platform
