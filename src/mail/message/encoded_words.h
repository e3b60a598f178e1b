// Header texts as the archive keeps them: encoded words ("=?charset?B?...?=" and
// "=?charset?Q?...?=", any charset, either encoding, letters in any case, an optional
// "*language" after the charset) decoded and every character written in Windows-1252 as
// text_charset.h says. Blanks between two adjacent encoded words are dropped, so a text split
// over several words (even inside one character) comes back whole; text outside words is kept
// and read as UTF-8 when it is valid UTF-8 (mail written today sends such headers unencoded).
// Something that only looks like an encoded word (a blank inside, no closing "?=", another
// encoding letter) stays as written. Never raises; linear in the text's length.
#pragma once

#include <string>
#include <string_view>

namespace tovenmarsh::mail {

std::string DecodeHeaderText(std::string_view text);

}  // namespace tovenmarsh::mail
