// Base64 (the standard alphabet, "=" padding). The decoder is lenient, as mail needs it: it skips
// every character outside the alphabet, stops at the first "=", and turns a last incomplete
// group of two or three characters into its one or two whole bytes; bad data never raises.
// The decoder carries its state across pieces, so a long text can be fed in blocks; the mail
// codecs and the web server's login decoding share it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovenmarsh::core {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value 0..63 of each character, -1 outside the alphabet.
inline constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

// The four characters of a group of one to three bytes (count), "=" filling a short group.
inline void Base64EncodeGroup(const unsigned char* bytes, int count, char out[4]) {
  const uint32_t group = (static_cast<uint32_t>(bytes[0]) << 16) |
                         (count > 1 ? static_cast<uint32_t>(bytes[1]) << 8 : 0u) |
                         (count > 2 ? static_cast<uint32_t>(bytes[2]) : 0u);
  out[0] = kBase64Alphabet[(group >> 18) & 63];
  out[1] = kBase64Alphabet[(group >> 12) & 63];
  out[2] = count > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
  out[3] = count > 2 ? kBase64Alphabet[group & 63] : '=';
}

class TBase64Decoder {
 public:
  // Decodes a piece of text, handing each whole byte to put(char). Answers how many characters
  // it took: all of them, or up to (not including) the "=" that ends the data; after that "="
  // Ended() is true and further pieces are not read.
  template <class Put>
  size_t Decode(std::string_view text, Put&& put) {
    if (ended_) return 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '=') {
        ended_ = true;
        return i;
      }
      const int v = kBase64Values[c];
      if (v < 0) continue;
      group_ = (group_ << 6) | static_cast<uint32_t>(v);
      if (++values_ == 4) {
        put(static_cast<char>(group_ >> 16));
        put(static_cast<char>(group_ >> 8));
        put(static_cast<char>(group_));
        group_ = 0;
        values_ = 0;
      }
    }
    return text.size();
  }
  bool Ended() const { return ended_; }
  // The whole bytes of a last incomplete group: n values hold n - 1 of them.
  template <class Put>
  void Finish(Put&& put) {
    if (values_ == 2) {
      put(static_cast<char>(group_ >> 4));
    } else if (values_ == 3) {
      put(static_cast<char>(group_ >> 10));
      put(static_cast<char>(group_ >> 2));
    }
    group_ = 0;
    values_ = 0;
  }

 private:
  uint32_t group_ = 0;
  int values_ = 0;
  bool ended_ = false;
};

// The bytes as one line of base64.
std::string Base64EncodeString(std::string_view bytes);
// The decoded bytes of a text (lenient, as above).
std::string Base64DecodeString(std::string_view text);

}  // namespace tovenmarsh::core
