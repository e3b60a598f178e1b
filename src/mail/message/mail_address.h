// Mail address helpers: reading the addresses of an address header (every RFC 5322 form), the
// address list the archive stores, splitting an address into local part and domain, and
// formatting an address with an optional display name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovenmarsh::mail {

// One entry of an address header: the address (local part "@" domain, without comments,
// blanks or route) and the display name (a name-addr's phrase, or the comments around a bare
// address, unquoted). A group's name is an entry of its own with an empty address.
struct TMailboxAddress {
  std::string displayName;
  std::string address;
};

// The entries of an address header: "Name <a@x>", "a@x (Name)", "a@x", groups
// ("Team: a@x, b@y;"), several of them separated by "," (or ";", as some clients write them),
// quoted strings, nested comments and obsolete routes ("<@relay:a@x>"). Never raises; empty
// elements are left out.
std::vector<TMailboxAddress> ParseAddressList(std::string_view text);

// The addresses of an address header joined by ",": "A <a@x>, b@y (B)" gives "a@x,b@y".
// When the text holds no address, it comes back unchanged.
std::string AddressList(std::string_view text);
// "<joe@x.org>" (or "joe@x.org") gives "joe" and "x.org".
void SplitMailAddress(std::string_view address, std::string& localPart, std::string& domain);
// "" for an empty address; else "<address>", preceded by the display name in double quotes and
// a blank when one is given.
std::string FormatMailAddress(std::string_view displayName, std::string_view address);
std::string FormatMailAddress3(std::string_view displayName, std::string_view localPart, std::string_view domain);

}  // namespace tovenmarsh::mail
