// Characters that form values cannot bring into the code page (contract in page_charset.h).
#include "web/http/page_charset.h"

#include "platform/win1252.h"
#include "web/http/web_params.h"

namespace tovenmarsh::web {

// Looks at each "&#" in turn. A reference counts only when at least one digit follows and a ";"
// closes the run of digits, so "&#;", "&#x;" and an unclosed "&#12" at the end are left as plain
// text. A closed reference is refused when its code page has no byte for it.
bool HoldsUnstorableCharacter(std::string_view value) {
  for (size_t pos = value.find("&#"); pos != std::string_view::npos; pos = value.find("&#", pos + 2)) {
    size_t i = pos + 2;
    const bool hex = i < value.size() && (value[i] == 'x' || value[i] == 'X');
    if (hex) ++i;
    const size_t digits = i;
    unsigned long code = 0;
    for (; i < value.size(); ++i) {
      const char c = value[i];
      int digit = -1;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      }
      if (digit < 0) break;
      // Once code passes 0x10FFFF it stops growing, so a long run of digits cannot overflow. The
      // value stays above the limit and is refused below.
      if (code <= 0x10FFFF) code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
    }
    // The search then goes on from pos + 2. The next "&#" may lie inside the text just skipped.
    if (i == digits || i >= value.size() || value[i] != ';') continue;
    if (code > 0x10FFFF || platform::Win1252FromUnicode(static_cast<uint32_t>(code)) < 0) return true;
  }
  return false;
}

// Names are checked as well as values, because either could reach storage.
bool HoldsUnstorableCharacter(const TWebParameters& parameters) {
  for (int i = 0; i < parameters.Count(); ++i) {
    const auto& [name, value] = parameters.Item(i);
    if (HoldsUnstorableCharacter(name) || HoldsUnstorableCharacter(value)) return true;
  }
  return false;
}

}  // namespace tovenmarsh::web
