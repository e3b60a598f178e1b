// The instance lock over flock(2).
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tovenmarsh::platform {

TInstanceLock::~TInstanceLock() { Unlock(); }

void TInstanceLock::Unlock() {
  if (fd_ < 0) return;
  // Closing the file ends the lock.
  ::close(fd_);
  fd_ = -1;
}

TInstanceLock::TResult TInstanceLock::TryLock(const std::string& path, int& holder, std::string& error) {
  holder = 0;
  error.clear();
  if (fd_ >= 0) return TResult::Taken;
  // Not inherited by programs the server may start: they must not keep the folder locked.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return TResult::Failed;
  }
  int result = -1;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) {
      char text[32] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      if (n > 0) holder = std::atoi(text);
      ::close(fd);
      return TResult::Held;
    }
    error = std::strerror(code);
    ::close(fd);
    return TResult::Failed;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The process id only helps the message of a refused process: a failure to write it is no
  // reason to refuse this one.
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  fd_ = fd;
  return TResult::Taken;
}

}  // namespace tovenmarsh::platform
