/*
 * Builds fixed case tables at compile time and maps single Windows-1252 bytes to and from Unicode
 * code points. Both directions use one 32-entry table for 0x80..0x9F: bytes outside that range
 * equal their code points. The string functions copy the input and map each byte through the case
 * tables.
 */
#include "platform/win1252.h"

#include <array>

namespace tovenmarsh::platform {
namespace {

struct CaseTables {
  std::array<uint8_t, 256> upper{};
  std::array<uint8_t, 256> lower{};

  constexpr CaseTables() {
    for (int c = 0; c < 256; ++c) {
      upper[c] = static_cast<uint8_t>(c);
      lower[c] = static_cast<uint8_t>(c);
    }
    // Sets only the small letter's upper and the capital's lower entry, so every other byte maps
    // to itself; e.g. 0xE9 uppers to 0xC9 and 0xC9 lowers to 0xE9.
    auto pair = [this](int small, int capital) {
      upper[small] = static_cast<uint8_t>(capital);
      lower[capital] = static_cast<uint8_t>(small);
    };
    for (int c = 'a'; c <= 'z'; ++c) pair(c, c - 0x20);
    // Skipping 0xF7 also leaves 0xD7 mapped to itself in the lower table.
    for (int c = 0xE0; c <= 0xFE; ++c)
      if (c != 0xF7) pair(c, c - 0x20);
    pair(0x9A, 0x8A);  // s caron
    pair(0x9C, 0x8C);  // oe ligature
    pair(0x9E, 0x8E);  // z caron
    pair(0xFF, 0x9F);  // y diaeresis
  }
};

// Filled during constant initialization, so the tables exist before any code reads them.
constexpr CaseTables kTables;

// 0x80..0x9F; 0 marks the bytes that hold no character.
constexpr uint16_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

uint32_t Win1252ToUnicode(uint8_t c) {
  // Bytes below 0x80 and from 0xA0 up are their own code points.
  if (c < 0x80 || c >= 0xA0) return c;
  const uint16_t code = kHigh[c - 0x80];
  // A zero entry marks an empty byte; e.g. 0x81 reads kHigh[1], which is 0, and answers 0xFFFD.
  return code == 0 ? 0xFFFD : code;
}

int Win1252FromUnicode(uint32_t code) {
  if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) return static_cast<int>(code);
  if (code < 0x100) return -1;  // the C1 controls: no byte of the code page holds them
  // Linear reverse lookup; here code is at least 0x100, so the zero entries for empty bytes never
  // match.
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] == code) return 0x80 + i;
  }
  return -1;
}

uint8_t Win1252Upper(uint8_t c) { return kTables.upper[c]; }
uint8_t Win1252Lower(uint8_t c) { return kTables.lower[c]; }

std::string Win1252UpperString(std::string_view text) {
  std::string out(text);
  // Each char goes through the char overload, which casts to uint8_t, so bytes from 0x80 up index
  // the tables correctly.
  for (char& c : out) c = Win1252Upper(c);
  return out;
}

std::string Win1252LowerString(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Win1252Lower(c);
  return out;
}

}  // namespace tovenmarsh::platform
