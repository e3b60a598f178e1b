// Small string, file-name, character-class and buffer helpers of the engine.
#include "engine/base/engine_strings.h"

#include <cstring>

#include "platform/win1252.h"

namespace tovenmarsh::engine {
namespace {

// Both backslash and forward slash count as directory separators.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Trims every byte up to and including space, control characters among them; comparing as unsigned
// keeps bytes 128 and above.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Position of the last directory separator or ':' (npos when none).
size_t LastPathBreak(std::string_view name) {
  // Scans backwards, so "C:\dir\a.txt" answers the index of the second backslash, not the colon.
  for (size_t i = name.size(); i > 0; --i)
    if (IsSeparator(name[i - 1]) || name[i - 1] == ':') return i - 1;
  return std::string_view::npos;
}

}  // namespace

// A string already n long or longer comes back unchanged, never cut.
std::string PadLeft(std::string_view s, size_t n, char c) {
  std::string out;
  if (s.size() < n) out.assign(n - s.size(), c);
  out.append(s);
  return out;
}

std::string PadRight(std::string_view s, size_t n, char c) {
  std::string out(s);
  if (out.size() < n) out.append(n - out.size(), c);
  return out;
}

std::string RepeatString(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// substr clamps, so n beyond the size copies the whole string.
std::string LeftChars(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::string RightChars(std::string_view s, size_t n) {
  return std::string(n >= s.size() ? s : s.substr(s.size() - n));
}

// 1-based position of the last occurrence, 0 for none or an empty sub; "a" in "banana" is found at
// index 5, giving 6.
size_t LastPos(std::string_view sub, std::string_view s) {
  if (sub.empty() || sub.size() > s.size()) return 0;
  size_t hit = s.rfind(sub);
  return hit == std::string_view::npos ? 0 : hit + 1;
}

std::string TrimLeftChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return std::string(s);
}

std::string TrimRightChar(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string TrimChar(std::string_view s, char c) { return TrimRightChar(TrimLeftChar(s, c), c); }

// 1-based like LastPos; "na" in "banana" gives 3.
size_t PosInText(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  size_t hit = s.find(sub);
  return hit == std::string_view::npos ? 0 : hit + 1;
}

// Counts without overlap, resuming after each match: "aa" in "aaaa" counts 2.
size_t CountOccurrences(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  size_t count = 0;
  for (size_t pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size()))
    ++count;
  return count;
}

// Uses the same non-overlapping count as ReplaceAll: "aa" to "b" in "aaaaa" counts 2, so 5 - 4 + 2
// = 3, the length of "bba".
size_t ReplacedLength(std::string_view oldText, std::string_view newText, std::string_view source) {
  size_t count = CountOccurrences(oldText, source);
  return source.size() - count * oldText.size() + count * newText.size();
}

std::string ReplaceAll(std::string_view oldText, std::string_view newText, std::string_view source) {
  if (oldText.empty() || oldText == newText) return std::string(source);
  std::string out;
  size_t pos = 0;
  // The search resumes after the inserted text, so newText is never searched again.
  for (size_t hit = source.find(oldText); hit != std::string_view::npos;
       hit = source.find(oldText, pos)) {
    out.append(source.substr(pos, hit - pos));
    out.append(newText);
    pos = hit + oldText.size();
  }
  out.append(source.substr(pos));
  return out;
}

std::string RemoveLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// A doubled quote of either kind keeps one character; "''''" becomes "''".
std::string UndoubleQuotes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if ((s[i] == '\'' || s[i] == '"') && i + 1 < s.size() && s[i + 1] == s[i]) ++i;
  }
  return out;
}

std::string StripFileExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  size_t brk = LastPathBreak(name);
  // A dot before the last separator or colon belongs to a directory, so "dir.x\file" keeps its
  // name.
  if (brk != std::string_view::npos && dot < brk) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string ForceFileExt(std::string_view name, std::string_view ext) {
  std::string trimmed(TrimBlanks(name));
  std::string extension(ext);
  // A bare extension gets its dot: ("DATA.DB ", "db") tests ".db" against ".DB", matches
  // case-insensitively and returns "DATA.DB".
  if (!extension.empty() && extension.front() != '.') extension.insert(0, ".");
  if (trimmed.size() >= extension.size() &&
      SameText(std::string_view(trimmed).substr(trimmed.size() - extension.size()), extension))
    return trimmed;
  return trimmed + extension;
}

std::string AddTrailingBackslash(std::string_view dir) {
  std::string trimmed(TrimBlanks(dir));
  // An empty name stays empty rather than becoming a lone backslash.
  if (trimmed.empty() || IsSeparator(trimmed.back())) return trimmed;
  return trimmed + "\\";
}

bool HasPathPart(std::string_view name) {
  // An empty name counts as having a path part.
  return name.empty() || name.find(':') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos || name.find('/') != std::string_view::npos;
}

std::string ExtractFileBaseName(std::string_view name) {
  size_t brk = LastPathBreak(name);
  std::string_view base = brk == std::string_view::npos ? name : name.substr(brk + 1);
  return StripFileExt(base);
}

// Equal sizes are required; differing bytes are compared after Windows-1252 upper-casing.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && platform::Win1252Upper(a[i]) != platform::Win1252Upper(b[i])) return false;
  return true;
}

bool SameEngineName(std::string_view a, std::string_view b) {
  return SameText(TrimBlanks(a), TrimBlanks(b));
}

bool IsIdentStartChar(char c) {
  uint8_t b = static_cast<uint8_t>(c);
  // Bytes 129 through 254 may start an identifier; 128 and 255 may not.
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || (b >= 129 && b <= 254);
}

bool IsIdentChar(char c) { return IsIdentStartChar(c) || IsDigitChar(c); }
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

size_t CountEqualPrefix(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Counts zero bytes backwards from the end of the window position..position+n-1; bytes 5, 0, 0 at
// position 0 with n 3 give 2.
size_t CountTrailingZeros(const uint8_t* buffer, size_t position, size_t n) {
  size_t count = 0;
  while (count < n && buffer[position + n - 1 - count] == 0) ++count;
  return count;
}

void ZeroFill(void* buffer, size_t n) {
  // Skipping n 0 means memset is never called with a possibly null buffer.
  if (n > 0) std::memset(buffer, 0, n);
}

}  // namespace tovenmarsh::engine
