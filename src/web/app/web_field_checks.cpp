// Checks of names and numbers typed into the administration forms (see web_field_checks.h).
#include "web/app/web_field_checks.h"

#include <cstring>

namespace tovenmarsh::web {

namespace {

// Tests ASCII ranges directly, so the result does not depend on the locale or on the sign of char.
bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string Quoted(const std::string& caption) { return "\"" + caption + "\""; }

}  // namespace

// Traces: "mail.example.com" checks three labels. "a..b" fails on the empty middle label. "a."
// fails on its empty last label, so a trailing dot is refused.
bool IsDomainName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!IsLetterOrDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsLocalPart(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (text.front() == '.' || text.back() == '.') return false;
  char previous = 0;
  for (const char c : text) {
    if (c == '.') {
      if (previous == '.') return false;
    } else if (!IsLetterOrDigit(c) && (c == 0 || std::strchr("!#$%&'*+-/=?^_`{|}~", c) == nullptr)) {
      return false;
    }
    previous = c;
  }
  return true;
}

std::string CheckDomainName(const std::string& caption, std::string_view text) {
  if (IsDomainName(text)) return "";
  return Quoted(caption) +
         " must be a domain name: letters, digits and hyphens, in parts separated by single "
         "dots (such as mail.example.com), without blanks.";
}

std::string CheckLocalPart(const std::string& caption, std::string_view text) {
  if (IsLocalPart(text)) return "";
  return Quoted(caption) +
         " must be what comes before the @ of a mail address: at most 64 letters, digits and "
         "!#$%&'*+-/=?^_`{|}~, with dots only between them, without blanks.";
}

// A leading "-" is taken off first, so "-" alone leaves nothing and fails. At most 9 digits means
// the value stays below 1,000,000,000 and cannot overflow. A sign is accepted whatever the range;
// CheckWholeNumber's bounds decide it.
bool ParseWholeNumber(std::string_view text, long long& value) {
  value = 0;
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 9) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  return true;
}

// Example: "-5" with min 0 parses to -5, falls below min and gets the message "Enter "caption" as
// a whole number from 0 to max."
std::string CheckWholeNumber(const std::string& caption, std::string_view text, int min, int max) {
  long long value = 0;
  if (ParseWholeNumber(text, value) && value >= min && value <= max) return "";
  return "Enter " + Quoted(caption) + " as a whole number from " + std::to_string(min) + " to " +
         std::to_string(max) + ".";
}

}  // namespace tovenmarsh::web
