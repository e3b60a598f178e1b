// Byte-range locks over open-file-description locks, with the process's own table on top
// (see byte_range_lock.h).
#include "platform/byte_range_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace tovenmarsh::platform {
namespace {

// One non-waiting OFD lock request; 0 or errno.
int OfdLock(int fd, short type, int64_t start, int64_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(start);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;  // required for OFD locks
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &request) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

bool TakeShareLock(int fd, bool exclusive, int* error) {
  const int result = OfdLock(fd, exclusive ? F_WRLCK : F_RDLCK, kShareLockOffset, 1);
  // fcntl may report a conflicting lock as either EACCES or EAGAIN, so both reach the caller as
  // EAGAIN; any other errno, EBADF included, passes through unchanged.
  if (error != nullptr) *error = result == EACCES ? EAGAIN : result;
  return result == 0;
}

void DropShareLock(int fd) { (void)OfdLock(fd, F_UNLCK, kShareLockOffset, 1); }

bool NoOtherOpener(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = static_cast<off_t>(kShareLockOffset);
  probe.l_len = 1;
  probe.l_pid = 0;
  // F_OFD_GETLK ignores this descriptor's own locks and needs no write access.
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  // F_OFD_GETLK leaves l_type as F_UNLCK only when no other descriptor's lock on the share byte
  // would conflict with a write lock, so a shared opener's read lock also counts as another
  // opener.
  return probe.l_type == F_UNLCK;
}

void TByteRangeLockTable::Attach(int fd, bool readOnly) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Entries taken before this call have no kernel lock on the new descriptor, so they are dropped
  // rather than carried over.
  entries_.clear();
  fd_ = fd;
  readOnly_ = readOnly;
}

void TByteRangeLockTable::Detach() {
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.clear();
  fd_ = -1;
  readOnly_ = false;
}

bool TByteRangeLockTable::Lock(int64_t start, int64_t length) {
  // Written so that start + length is never computed before the bounds are known to hold: with
  // start = kMaxLockEnd, length 1 passes and length 2 is refused.
  if (start < 0 || length < 1 || start > kMaxLockEnd || length > kMaxLockEnd - start + 1)
    return false;
  const int64_t end = start + length - 1;
  std::lock_guard<std::mutex> guard(mutex_);
  auto after = entries_.upper_bound(end);
  // upper_bound(end) finds the first range starting after end, so its predecessor is the only
  // candidate. With {10: end 19}, a request at 15 of length 3 (end 17) finds that range, and 19 >=
  // 15 refuses it.
  if (after != entries_.begin() && std::prev(after)->second.end >= start) return false;
  // The kernel lock comes before the insert, so a refusal by another process leaves the table
  // unchanged.
  if (fd_ >= 0 && OfdLock(fd_, readOnly_ ? F_RDLCK : F_WRLCK, start, length) != 0) return false;
  entries_.emplace_hint(after, start, Entry{end, length});
  return true;
}

bool TByteRangeLockTable::Unlock(int64_t start, int64_t length) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(start);
  if (it == entries_.end() || it->second.length != length) return false;
  // The process's ranges never overlap, so releasing this one leaves the others intact.
  if (fd_ >= 0 && OfdLock(fd_, F_UNLCK, start, length) != 0) return false;
  entries_.erase(it);
  return true;
}

void TByteRangeLockTable::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0)
    for (const auto& [start, entry] : entries_) OfdLock(fd_, F_UNLCK, start, entry.length);
  entries_.clear();
}

size_t TByteRangeLockTable::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

}  // namespace tovenmarsh::platform
