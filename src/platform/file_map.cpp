// Read-only file mappings.
#include "platform/file_map.h"

#include <sys/mman.h>

namespace tovenmarsh::platform {

// Any earlier mapping is dropped first, so a failed call leaves nothing mapped, not the previous
// mapping.
bool TFileMap::Map(int descriptor, int64_t length) {
  Unmap();
  if (descriptor < 0 || length <= 0) return false;
  void* at = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, descriptor, 0);
  if (at == MAP_FAILED) return false;
  data_ = static_cast<const uint8_t*>(at);
  length_ = length;
  return true;
}

void TFileMap::Unmap() {
  // munmap needs the length that was mapped, which is why length_ is kept beside data_.
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(length_));
  data_ = nullptr;
  length_ = 0;
}

}  // namespace tovenmarsh::platform
