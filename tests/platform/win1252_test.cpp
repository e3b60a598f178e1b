/*
 * Checks the Windows-1252 helpers. Case mapping must work both ways over the whole byte range,
 * letters above 0x7F included. Bytes and Unicode code points must convert into each other, with
 * the page's empty positions and code points outside the page handled apart.
 */
#include "platform/win1252.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace tovenmarsh::platform {
namespace {

TEST(Win1252, CasePairsAreExactAndSymmetric) {
  struct Case { int small, capital; } const pairs[] = {
      {'a', 'A'}, {'z', 'Z'}, {0xE0, 0xC0}, {0xFE, 0xDE}, {0x9A, 0x8A}, {0x9C, 0x8C},
      {0x9E, 0x8E}, {0xFF, 0x9F}};
  for (const auto& p : pairs) {
    // Each pair must map both ways: upper of the small letter gives the capital, and lower of the
    // capital gives the small letter back.
    EXPECT_EQ(Win1252Upper(static_cast<uint8_t>(p.small)), p.capital) << p.small;
    EXPECT_EQ(Win1252Lower(static_cast<uint8_t>(p.capital)), p.small) << p.capital;
  }
}

TEST(Win1252, LettersWithoutCaseStayPut) {
  // Bytes without a case partner, among them digits, punctuation, control bytes and some bytes
  // above 0x7F, come back unchanged.
  for (int c : {0xF7, 0xD7, 0xB5, 0xDF, int{'0'}, int{'@'}, int{'['}, 0x80, 0x00})
    EXPECT_EQ(Win1252Upper(static_cast<uint8_t>(c)), c) << c;
  for (int c : {0xF7, 0xD7, 0xB5, 0xDF})
    EXPECT_EQ(Win1252Lower(static_cast<uint8_t>(c)), c) << c;
}

TEST(Win1252, UpperThenLowerIsIdentityOnLowerCase) {
  for (int c = 0; c < 256; ++c) {
    const uint8_t u = Win1252Upper(static_cast<uint8_t>(c));
    // Every byte that upper-casing changes must come back through lower-casing, so no two small
    // letters share one capital.
    if (u != c) {
      EXPECT_EQ(Win1252Lower(u), c) << c;
    }
  }
  // A byte with no capital, \xDF here, passes through the string version unchanged while the
  // letters around it are raised.
  EXPECT_EQ(Win1252UpperString("stra\xDF" "e \xE9t\xE9"), "STRA\xDF" "E \xC9T\xC9");
}

// Every byte that holds a character maps to its code point and back; the five empty bytes hold
// none, so no code point lands on them; code points outside the page have no byte.
TEST(Win1252, CodePointsAndBytesAreInverse) {
  const int empty[] = {0x81, 0x8D, 0x8F, 0x90, 0x9D};
  for (int c = 0; c < 256; ++c) {
    const uint32_t code = Win1252ToUnicode(static_cast<uint8_t>(c));
    if (std::find(std::begin(empty), std::end(empty), c) != std::end(empty)) {
      // 0xFFFD is the Unicode replacement character, returned for each empty byte.
      EXPECT_EQ(code, 0xFFFDu) << c;
    } else {
      EXPECT_EQ(Win1252FromUnicode(code), c) << c;
    }
  }
  const struct { uint32_t code; int byte; } fixed[] = {
      {0x20AC, 0x80}, {0x0178, 0x9F}, {0x2122, 0x99}, {0xDF, 0xDF}, {0xA0, 0xA0},
      {0x81, -1}, {0x9D, -1}, {0x2603, -1}, {0x1F600, -1}, {0xFFFD, -1}, {0x110000, -1}};
  // -1 means the code point has no byte; 0xFFFD itself and code points past 0x10FFFF get none, so
  // a replacement never turns back into a byte.
  for (const auto& f : fixed) EXPECT_EQ(Win1252FromUnicode(f.code), f.byte) << f.code;
}

}  // namespace
}  // namespace tovenmarsh::platform
