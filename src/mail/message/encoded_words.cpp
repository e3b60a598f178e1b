// Header text decoding into Windows-1252 (contract in encoded_words.h).
#include "mail/message/encoded_words.h"

#include <algorithm>
#include <optional>

#include "mail/message/mime_codecs.h"
#include "mail/message/text_charset.h"

namespace tovenmarsh::mail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool SameCharset(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

struct TWord {
  std::string charset;  // without its language
  std::string bytes;    // decoded, still in the charset
  size_t end;           // position after "?="
};

std::string QDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The encoded word that starts at pos ("=?"), if it is one.
std::optional<TWord> WordAt(std::string_view text, size_t pos) {
  const size_t charsetStart = pos + 2;
  const size_t charsetEnd = text.find('?', charsetStart);
  if (charsetEnd == std::string_view::npos || charsetEnd == charsetStart || charsetEnd + 2 >= text.size()) return std::nullopt;
  std::string_view charset = text.substr(charsetStart, charsetEnd - charsetStart);
  if (std::any_of(charset.begin(), charset.end(), IsSpace)) return std::nullopt;
  const char encoding = text[charsetEnd + 1];
  if (text[charsetEnd + 2] != '?') return std::nullopt;
  const bool base64 = encoding == 'B' || encoding == 'b';
  if (!base64 && encoding != 'Q' && encoding != 'q') return std::nullopt;
  const size_t dataStart = charsetEnd + 3;
  const size_t dataEnd = text.find('?', dataStart);
  // Data runs to the next "?" and must be followed directly by "=". A missing "?=" leaves the
  // whole candidate as plain text.
  if (dataEnd == std::string_view::npos || dataEnd + 1 >= text.size() || text[dataEnd + 1] != '=') return std::nullopt;
  const std::string_view data = text.substr(dataStart, dataEnd - dataStart);
  if (std::any_of(data.begin(), data.end(), IsSpace)) return std::nullopt;
  // A language suffix is cut off, so "utf-8*en" is looked up as "utf-8".
  const size_t star = charset.find('*');
  if (star != std::string_view::npos) charset = charset.substr(0, star);
  // The end is just past "?=", where the scan in DecodeHeaderText resumes.
  return TWord{std::string(charset), base64 ? Base64DecodeString(data) : QDecode(data), dataEnd + 2};
}

}  // namespace

std::string DecodeHeaderText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string raw;             // text since the last encoded word, as written
  std::string pendingCharset;  // the run of adjacent words in one charset, not yet converted
  std::string pending;
  // This becomes true after the first word and stays true. Blanks before the first word are
  // therefore never dropped.
  bool afterWord = false;
  const auto flushPending = [&] {
    if (!pending.empty()) out += ToWin1252(pending, pendingCharset);
    pending.clear();
  };
  const auto flushRaw = [&] {
    out += ToWin1252(raw, "");
    raw.clear();
  };
  for (size_t pos = 0; pos < text.size();) {
    std::optional<TWord> word;
    // Only "=?" starts a candidate. When WordAt rejects it, just the "=" goes to raw, and the "?"
    // is looked at again on the next step.
    if (text[pos] == '=' && pos + 1 < text.size() && text[pos + 1] == '?') word = WordAt(text, pos);
    if (!word) {
      raw.push_back(text[pos++]);
      continue;
    }
    // Only blanks since the previous word are discarded. Any other text converts the pending run
    // first and then that text, which keeps output order.
    if (afterWord && std::all_of(raw.begin(), raw.end(), IsSpace)) {
      raw.clear();
    } else {
      flushPending();
      flushRaw();
    }
    // Words in the same charset (compared case-insensitively) pile up their bytes before
    // conversion, so a multibyte character split across two words converts whole.
    if (!pending.empty() && !SameCharset(pendingCharset, word->charset)) flushPending();
    pendingCharset = word->charset;
    pending += word->bytes;
    afterWord = true;
    pos = word->end;
  }
  // Pending goes before raw, since raw holds only the text after the last word.
  flushPending();
  flushRaw();
  return out;
}

}  // namespace tovenmarsh::mail
