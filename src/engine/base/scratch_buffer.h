// A buffer for bytes that are written over before they are read (a file's bytes read into it,
// pieces copied over it): it grows without zero-filling, and keeps nothing across a growth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tovenmarsh::engine {

class TScratchBuffer {
 public:
  // At least `size` bytes, their content unspecified.
  uint8_t* Reserve(size_t size) {
    if (size > size_) {
      bytes_.reset();
      bytes_ = std::make_unique_for_overwrite<uint8_t[]>(size);
      size_ = size;
    }
    return bytes_.get();
  }
  uint8_t* Data() { return bytes_.get(); }
  size_t Size() const { return size_; }
  // Lets go of the buffer when it is larger than `kept` bytes.
  void ReleaseAbove(size_t kept) {
    if (size_ <= kept) return;
    bytes_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

}  // namespace tovenmarsh::engine
