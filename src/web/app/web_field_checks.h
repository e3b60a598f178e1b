// Checks of what an administrator types into the forms: names that become parts of mail
// addresses, and whole numbers with their ranges. Each check answers "" when the text is good,
// else a plain message naming the field by its caption.
#pragma once

#include <string>
#include <string_view>

namespace tovenmarsh::web {

// A DNS name: labels of letters, digits and hyphens (1 to 63 characters, no hyphen first or
// last) separated by single dots, 253 characters at most.
bool IsDomainName(std::string_view text);
// The part of a mail address before "@" as a dot-atom: letters, digits and
// !#$%&'*+-/=?^_`{|}~, dots only between them, 64 characters at most.
bool IsLocalPart(std::string_view text);

std::string CheckDomainName(const std::string& caption, std::string_view text);
std::string CheckLocalPart(const std::string& caption, std::string_view text);

// A whole number from min to max (digits only, no sign unless min is below 0).
bool ParseWholeNumber(std::string_view text, long long& value);
std::string CheckWholeNumber(const std::string& caption, std::string_view text, int min, int max);

}  // namespace tovenmarsh::web
