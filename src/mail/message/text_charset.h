// Text of mail in the one code page that the archive, its word index and the web pages hold:
// Windows-1252. Each character of the source is written as its byte in that code page; a
// character the code page has no byte for (and a byte sequence that is no character of its
// charset) becomes kWin1252Replacement ('?'), one per character.
//
// Charsets read: UTF-8, US-ASCII, ISO-8859-1, ISO-8859-15 and Windows-1252 under their usual
// names and aliases, compared ignoring case. ISO-8859-1 and US-ASCII are read as Windows-1252,
// as mail programs have long sent Windows-1252 under those names. Text without a charset, or
// with one that promises nothing ("unknown-8bit") or plain ASCII, is read as UTF-8 when it is
// valid UTF-8 and as Windows-1252 otherwise. Text in any other charset keeps its ASCII
// characters; each other byte becomes '?'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovenmarsh::mail {

// The bytes of text written in charset, in Windows-1252.
std::string ToWin1252(std::string_view text, std::string_view charset);

// Whether the charset is one that ToWin1252 reads character for character (not by '?').
bool KnownCharset(std::string_view charset);

// Appends the code point's byte, or '?' when the code page has none. The zero-width no-break
// space (a byte-order mark) is dropped: it is no character of the text.
void AppendAsWin1252(std::string& out, uint32_t code);

// Whether the bytes are valid UTF-8 holding at least one character outside ASCII.
bool LooksLikeUTF8(std::string_view text);

}  // namespace tovenmarsh::mail
