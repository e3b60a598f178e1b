// Links and URLs of the web pages (see html_link.h).
#include "web/html/html_link.h"

#include "core/str_utils.h"
#include "web/html/html_text.h"
#include "web/html/url_codec.h"

namespace tovenmarsh::web {

namespace {

// Only ASCII letters and digits count, so bytes above 127 are never treated as letters.
bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A host name as it may stand in a URL: anything but letters, digits and ".-_~:[]" encoded.
std::string EncodeHost(std::string_view host) {
  std::string result;
  for (const char c : host) {
    if (IsAlnum(c) || std::string_view(".-_~:[]").find(c) != std::string_view::npos) {
      result += c;
    } else {
      // Each other byte goes to URLEncode on its own.
      result += URLEncode(std::string_view(&c, 1));
    }
  }
  return result;
}

// The size is checked first so that SameTextN never compares past the end of text.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         core::SameTextN(text, prefix, static_cast<int>(prefix.size()));
}

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

}  // namespace

bool NamesTlsServer(std::string_view server) { return StartsWithNoCase(server, kHttps); }

std::string_view ServerHost(std::string_view server) {
  if (StartsWithNoCase(server, kHttps)) return server.substr(kHttps.size());
  if (StartsWithNoCase(server, kHttp)) return server.substr(kHttp.size());
  return server;
}

std::string LinkScheme(std::string_view server) {
  return std::string(NamesTlsServer(server) ? kHttps : kHttp);
}

bool IsBareMailAddress(std::string_view address) {
  const size_t at = address.find('@');
  // find returns the first "@". An "@" in the first or last place rejects "@host" and "user@", and
  // a second "@" fails in the loop, which allows only i == at.
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    const char c = address[i];
    if (i == at || IsAlnum(c) || c == '.' || c == '-') continue;
    if (i < at && (c == '_' || c == '+')) continue;
    return false;
  }
  return true;
}

std::string MakeLink(std::string_view text, std::string_view address) {
  return MakeLinkHTML(TextToHTML(text), address);
}

std::string MakeLinkHTML(std::string_view html, std::string_view address) {
  if (address.empty()) return std::string(html);
  if (IsBareMailAddress(address)) {
    return "<a href=\"mailto:" + HTMLAttribute(address) + "\">" + std::string(html) + "</a>";
  }
  const bool schemed = StartsWithNoCase(address, kHttp) || StartsWithNoCase(address, kHttps);
  return "<a href=\"" + (schemed ? std::string() : std::string(kHttp)) + LinkAttribute(address) + "\">" +
         std::string(html) + "</a>";
}

std::string BuildURL(std::string_view host, std::string_view path,
                     const std::vector<std::string>& names,
                     const std::vector<std::string>& values, std::string_view trailing,
                     bool withHttp) {
  std::string url;
  if (withHttp) url = LinkScheme(host);
  url += EncodeHost(ServerHost(host));
  // A path of "a/b" gets "/" first and then URLEncode("a/b"), while "/a" gets no extra slash.
  if (path.empty() || path[0] != '/') url += '/';
  url += URLEncode(path);
  bool first = true;
  // When the lengths differ, no pairs are written, and only trailing can follow.
  if (names.size() == values.size()) {
    for (size_t i = 0; i < names.size(); ++i) {
      // With names ["q","p"] and values ["x",""], only "?q=x" is written.
      if (values[i].empty()) continue;
      url += first ? '?' : '&';
      url += URLEncode(names[i]) + "=" + URLEncode(values[i]);
      first = false;
    }
  }
  if (!trailing.empty()) {
    // When no pair was written, trailing opens the query, as in "host/p?#newurl".
    url += first ? '?' : '&';
    url += trailing;
  }
  return url;
}

}  // namespace tovenmarsh::web
