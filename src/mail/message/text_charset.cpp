// Conversion of mail text into Windows-1252 (contract in text_charset.h).
#include "mail/message/text_charset.h"

#include <algorithm>
#include <array>

#include "platform/win1252.h"

namespace tovenmarsh::mail {
namespace {

// These are the readings ToWin1252 chooses between. Unlabelled text is tried as UTF-8 first, and
// Other keeps only ASCII.
enum class TCharset { Win1252, Latin9, UTF8, Unlabelled, Other };

std::string CharsetKey(std::string_view charset) {
  std::string key;
  for (char c : charset) {
    // Quotes and blanks are dropped wherever they stand and A-Z is lowered, so "UTF-8" in quotes
    // and "utf -8" both give the key utf-8.
    if (c == '"' || c == '\'' || c == ' ' || c == '\t') continue;
    key.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return key;
}

TCharset Classify(std::string_view charset) {
  const std::string key = CharsetKey(charset);
  static const std::array<std::string_view, 11> kWin1252 = {
      "windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1", "iso_8859-1",
      "latin1", "latin-1", "l1", "cp819", "iso_8859-1:1987"};
  static const std::array<std::string_view, 6> kLatin9 = {"iso-8859-15", "iso8859-15", "iso_8859-15",
                                                           "latin9", "latin-9", "l9"};
  static const std::array<std::string_view, 6> kUnlabelled = {"", "us-ascii", "ascii", "unknown-8bit",
                                                               "x-unknown", "default"};
  // Matching is exact on the key, so an unlisted spelling such as "utf-16" falls through to Other.
  if (key == "utf-8" || key == "utf8") return TCharset::UTF8;
  if (std::find(kWin1252.begin(), kWin1252.end(), key) != kWin1252.end()) return TCharset::Win1252;
  if (std::find(kLatin9.begin(), kLatin9.end(), key) != kLatin9.end()) return TCharset::Latin9;
  if (std::find(kUnlabelled.begin(), kUnlabelled.end(), key) != kUnlabelled.end()) return TCharset::Unlabelled;
  return TCharset::Other;
}

// ISO-8859-15 differs from ISO-8859-1 in eight places.
uint32_t Latin9ToUnicode(uint8_t c) {
  switch (c) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x0160;
    case 0xA8: return 0x0161;
    case 0xB4: return 0x017D;
    case 0xB8: return 0x017E;
    case 0xBC: return 0x0152;
    case 0xBD: return 0x0153;
    case 0xBE: return 0x0178;
    default: return c;
  }
}

// One UTF-8 character at pos: its code point (0xFFFD for an ill-formed sequence) and its length;
// an ill-formed sequence is as long as its longest well-formed start, at least one byte.
std::pair<uint32_t, size_t> NextUTF8(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  size_t need = 0;
  // This range applies to the first continuation byte only. It is narrowed for E0 and F0 to refuse
  // overlong forms, for ED to refuse surrogates, and for F4 to stay at or below U+10FFFF.
  uint8_t low = 0x80, high = 0xBF;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Lead bytes 80-C1 and F5-FF never start a character and are consumed alone.
    return {0xFFFD, 1};
  }
  size_t length = 1;
  for (size_t k = 0; k < need; ++k) {
    const size_t i = pos + length;
    // A sequence cut off by the end of the text covers what it has read. For example, E2 82 at the
    // end gives one 0xFFFD of length 2.
    if (i >= text.size()) return {0xFFFD, length};
    const uint8_t c = byte(i);
    // The offending byte is not counted, so it starts the next character: E2 41 gives 0xFFFD of
    // length 1, then 'A'.
    if (c < low || c > high) return {0xFFFD, length};
    low = 0x80;
    high = 0xBF;
    // For example, E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    code = (code << 6) | (c & 0x3F);
    ++length;
  }
  return {code, length};
}

std::string FromUTF8(std::string_view text) {
  std::string out;
  // Each character writes at most one byte, so the output never outgrows the input.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const auto [code, length] = NextUTF8(text, pos);
    AppendAsWin1252(out, code);
    pos += length;
  }
  return out;
}

std::string FromBytes(std::string_view text, uint32_t (*toUnicode)(uint8_t)) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) AppendAsWin1252(out, toUnicode(static_cast<uint8_t>(c)));
  return out;
}

uint32_t Win1252Code(uint8_t c) { return platform::Win1252ToUnicode(c); }
// Maps each non-ASCII byte to U+FFFD, so that each such byte becomes one replacement character.
uint32_t AsciiOnly(uint8_t c) { return c < 0x80 ? c : 0xFFFD; }

}  // namespace

void AppendAsWin1252(std::string& out, uint32_t code) {
  if (code == 0xFEFF) return;
  const int byte = platform::Win1252FromUnicode(code);
  out.push_back(byte < 0 ? platform::kWin1252Replacement : static_cast<char>(byte));
}

bool LooksLikeUTF8(std::string_view text) {
  bool wide = false;
  for (size_t pos = 0; pos < text.size();) {
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto [code, length] = NextUTF8(text, pos);
    // A literal U+FFFD stored as EF BF BD is well-formed and does not disqualify the text; only an
    // ill-formed sequence does.
    if (code == 0xFFFD && !(length == 3 && text.substr(pos, 3) == "\xEF\xBF\xBD")) return false;
    wide = true;
    pos += length;
  }
  // Pure ASCII gives false: "abc" gives false, while "caf" followed by C3 A9 gives true.
  return wide;
}

bool KnownCharset(std::string_view charset) { return Classify(charset) != TCharset::Other; }

std::string ToWin1252(std::string_view text, std::string_view charset) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  // All-ASCII text is returned unchanged before the charset is classified, so even an Other
  // charset passes it whole.
  if (ascii) return std::string(text);
  switch (Classify(charset)) {
    case TCharset::UTF8: return FromUTF8(text);
    case TCharset::Win1252: return FromBytes(text, Win1252Code);
    case TCharset::Latin9: return FromBytes(text, Latin9ToUnicode);
    // For example, "caf" followed by C3 A9 is valid UTF-8 and becomes caf plus byte E9, while
    // "caf" followed by E9 is not valid UTF-8 and is read byte for byte.
    case TCharset::Unlabelled: return LooksLikeUTF8(text) ? FromUTF8(text) : FromBytes(text, Win1252Code);
    case TCharset::Other: break;
  }
  return FromBytes(text, AsciiOnly);
}

}  // namespace tovenmarsh::mail
