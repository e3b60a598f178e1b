// Frozen Windows-1252 case tables.
//
// Stored keys (index pages, the words table) depend on these tables, so they never change and
// never consult the C library's locale: a-z, the accented letters E0..FE except the division
// sign F7, and the pairs 9A/8A, 9C/8C, 9E/8E, FF/9F. Micro sign B5 and sharp s DF have no case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovenmarsh::platform {

uint8_t Win1252Upper(uint8_t c);
uint8_t Win1252Lower(uint8_t c);

inline char Win1252Upper(char c) {
  return static_cast<char>(Win1252Upper(static_cast<uint8_t>(c)));
}
inline char Win1252Lower(char c) {
  return static_cast<char>(Win1252Lower(static_cast<uint8_t>(c)));
}

std::string Win1252UpperString(std::string_view text);
std::string Win1252LowerString(std::string_view text);

// The code page's characters as Unicode code points. 0x00..0x7F and 0xA0..0xFF are themselves,
// 0x80..0x9F the typographic characters (0x80 the euro sign); the five bytes that hold no
// character (81, 8D, 8F, 90, 9D) answer 0xFFFD.
uint32_t Win1252ToUnicode(uint8_t c);
// The byte that holds a code point, or -1 when the code page has none for it (the five empty
// bytes included, so nothing maps onto them).
int Win1252FromUnicode(uint32_t code);
// What the archive, the index and the pages put where a character has no byte of its own.
constexpr char kWin1252Replacement = '?';

}  // namespace tovenmarsh::platform
