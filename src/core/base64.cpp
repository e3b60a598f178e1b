// Whole-string base64 (contract in base64.h).
#include "core/base64.h"

#include <algorithm>

namespace tovenmarsh::core {

std::string Base64EncodeString(std::string_view bytes) {
  std::string out;
  // Every three bytes take four characters, a short last group rounded up: 4 bytes reserve
  // (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size(); i += 3) {
    char group[4];
    // The last group may hold only one or two bytes, which Base64EncodeGroup pads with "=".
    Base64EncodeGroup(data + i, static_cast<int>(std::min<size_t>(3, bytes.size() - i)), group);
    out.append(group, 4);
  }
  return out;
}

std::string Base64DecodeString(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  TBase64Decoder decoder;
  const auto put = [&out](char c) { out.push_back(c); };
  decoder.Decode(text, put);
  // Decode hands out only whole groups of four values, so a trailing two or three stay here until
  // flushed.
  decoder.Finish(put);
  return out;
}

}  // namespace tovenmarsh::core
