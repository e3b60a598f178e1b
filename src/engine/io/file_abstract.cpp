// Handles, positions and byte-range locks common to disk and memory files (see file_abstract.h).
#include "engine/io/file_abstract.h"

#include <limits>

#include "engine/base/engine_error.h"

namespace tovenmarsh::engine {

int32_t TAbstractFile::OpenCount() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return static_cast<int32_t>(handles_.size());
}

// Linear search; the recursive mutex lets callers that already hold it, such as AddHandle and
// CloseHandle, call in.
int32_t TAbstractFile::FindHandle(int32_t handle) const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  for (size_t i = 0; i < handles_.size(); ++i)
    if (handles_[i].number == handle) return static_cast<int32_t>(i);
  return -1;
}

// The lookup locks only for itself; the pointer stays valid only while the caller keeps mutex_,
// since appending to or erasing from handles_ can move entries.
TAbstractFile::THandleEntry* TAbstractFile::Entry(int32_t handle) {
  const int32_t index = FindHandle(handle);
  return index < 0 ? nullptr : &handles_[static_cast<size_t>(index)];
}

int32_t TAbstractFile::AddHandle() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // The smallest number above 0 that no open handle carries.
  int32_t number = 1;
  while (FindHandle(number) >= 0) ++number;
  // Numbers are reused: with handles 1 and 3 open, the new one is 2.
  handles_.push_back(THandleEntry{number, 0});
  return number;
}

int32_t TAbstractFile::CloseHandle(int32_t handle) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const int32_t index = FindHandle(handle);
  if (index < 0) return -kErrInvalidFileHandle;
  handles_.erase(handles_.begin() + index);
  // Locks belong to the open file; none outlives its last handle.
  if (handles_.empty()) locks_.Clear();
  return 0;
}

int64_t TAbstractFile::Seek(int32_t handle, int64_t offset, int origin) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  THandleEntry* entry = Entry(handle);
  if (entry == nullptr) return -1;
  int64_t base = 0;
  switch (origin) {
    case kSeekFromStart:
      base = 0;
      break;
    case kSeekFromCurrent:
      base = entry->position;
      break;
    case kSeekFromEnd:
      base = Size();
      if (base < 0) return -1;
      break;
    default:
      return -1;
  }
  // Rejects a sum past the int64 range and a target below 0 before anything moves, so a failed
  // seek leaves the position as it was: at position 100, offset -150 from current gives -50 and
  // returns -1.
  if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0)
    return -1;
  entry->position = base + offset;
  return entry->position;
}

int64_t TAbstractFile::ReadAt(int32_t handle, int64_t offset, void* buffer, int64_t count, bool keep) {
  // The path that takes no lock comes first; only kNotHeld falls through to the locked seek and
  // read.
  const int64_t held = ReadHeldAt(handle, offset, buffer, count, keep);
  if (held != kNotHeld) return held;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  THandleEntry* entry = Entry(handle);
  if (entry == nullptr || offset < 0) return -kErrInvalidFileHandle;
  entry->position = offset;
  // keepReads_ returns to true when the function returns, so Read sees `keep` for this call only;
  // this object is destroyed before guard, so the reset still happens under the lock.
  struct TKeepAgain {
    bool& keep;
    ~TKeepAgain() { keep = true; }
  } keepAgain{keepReads_};
  keepReads_ = keep;
  return Read(handle, buffer, count);
}

int64_t TAbstractFile::Position(int32_t handle) const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const int32_t index = FindHandle(handle);
  return index < 0 ? -1 : handles_[static_cast<size_t>(index)].position;
}

bool TAbstractFile::LockRange(int64_t offset, int64_t length) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // With no open handle nothing may hold a lock, matching CloseHandle, which clears them with the
  // last handle.
  if (handles_.empty()) return false;
  return locks_.Lock(offset, length);
}

bool TAbstractFile::UnlockRange(int64_t offset, int64_t length) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (handles_.empty()) return false;
  return locks_.Unlock(offset, length);
}

}  // namespace tovenmarsh::engine
