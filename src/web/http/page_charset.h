// The one code page of the web pages and of what their forms send back: Windows-1252, the code
// page the tables and the archive hold. Pages say so in their Content-Type header, so a browser
// shows their bytes as written and sends form values percent-encoded in that code page, which
// the forms then store as they come.
//
// A browser writes a character that the code page lacks as a numeric reference ("&#9731;");
// stored, that reference would be shown as text and be found by no search. Such a value is
// refused whole, with a message that says why, rather than kept.
#pragma once

#include <string>
#include <string_view>

namespace tovenmarsh::web {

class TWebParameters;

constexpr const char* kHtmlContentType = "text/html; charset=windows-1252";

constexpr const char* kUnstorableFormText =
    "The form holds characters that cannot be stored: only the characters of the Western "
    "European code page (windows-1252) can be. Please replace them and send the form again.";

// Whether the value holds a numeric character reference ("&#NNN;" or "&#xHHH;") to a character
// that Windows-1252 has no byte for.
bool HoldsUnstorableCharacter(std::string_view value);

// Whether some name or value of the parameters does.
bool HoldsUnstorableCharacter(const TWebParameters& parameters);

}  // namespace tovenmarsh::web
