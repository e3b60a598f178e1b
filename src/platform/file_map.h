// A read-only shared mapping of the start of an open file, for readers that look at scattered
// small pieces of a large file (no copy, no call per piece).
//
// Promises: Data() is valid until Map is called again, Unmap, or destruction; a failed Map
// leaves nothing mapped. Reading the mapping past the file's end is the caller's to avoid: the
// file must not shrink below the mapped length while it is read.
#pragma once

#include <cstdint>

namespace tovenmarsh::platform {

class TFileMap {
 public:
  TFileMap() = default;
  ~TFileMap() { Unmap(); }
  TFileMap(const TFileMap&) = delete;
  TFileMap& operator=(const TFileMap&) = delete;

  // Maps the first length bytes of the open descriptor; false (nothing mapped) on failure.
  bool Map(int descriptor, int64_t length);
  void Unmap();
  const uint8_t* Data() const { return data_; }
  int64_t Length() const { return length_; }

 private:
  const uint8_t* data_ = nullptr;
  int64_t length_ = 0;
};

}  // namespace tovenmarsh::platform
