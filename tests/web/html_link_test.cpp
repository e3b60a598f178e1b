// Escaping of data values, links (MakeLink, BuildURL) and the ";"-lists of keys and steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/web_test_support.h"
#include "web/app/web_app.h"
#include "web/html/html_link.h"
#include "web/html/html_list.h"
#include "web/html/html_text.h"
#include "web/http/http_session.h"
#include "web/http/web_params.h"
#include "web/http/web_settings.h"

namespace tovenmarsh::web {
namespace {

// HTMLEscape turns <, >, &, the double quote, the single quote and # into entities but leaves CR
// and LF as they are. TextToHTML also makes each CRLF, lone LF or lone CR one <br>, so "\r\n"
// counts once and two CRLFs give two breaks.
TEST(HTMLText, Escapes) {
  EXPECT_EQ(HTMLEscape("a<b>&\"c'#content"), "a&lt;b&gt;&amp;&quot;c&#39;&#35;content");
  EXPECT_EQ(HTMLEscape("line1\r\nline2"), "line1\r\nline2");
  EXPECT_EQ(TextToHTML("a\r\nb\nc\rd<br>"), "a<br>b<br>c<br>d&lt;br&gt;");
  EXPECT_EQ(TextToHTML("\r\n\r\n"), "<br><br>");
  // Inside an attribute, CR and LF become &#13; and &#10;, so a value cannot break the attribute's
  // line.
  EXPECT_EQ(HTMLAttribute("x\"y\r\nz#"), "x&quot;y&#13;&#10;z&#35;");
  // LinkAttribute keeps & and # (the query's separators and its fragment) and escapes only quotes
  // and angle brackets.
  EXPECT_EQ(LinkAttribute("h/p?a=1&b=\"<x>\"#newurl"), "h/p?a=1&b=&quot;&lt;x&gt;&quot;#newurl");
  // Quotes and backslashes get a backslash; <, > and # become \x escapes, so "</script>" in a
  // value cannot end the script block.
  EXPECT_EQ(JavaScriptString("a\"b\\c'</script>\r\n#"),
            "a\\\"b\\\\c\\'\\x3C/script\\x3E\\r\\n\\x23");
  EXPECT_EQ(ReplaceChar("a.b.c", '.', '-'), "a-b-c");
  EXPECT_EQ(SlashToBackslash("/a/b"), "\\a\\b");
  EXPECT_EQ(BackslashToSlash("\\a\\b"), "/a/b");
}

TEST(MakeLink, Table) {
  struct Case {
    std::string text, address, expected;
  } cases[] = {
      {"Acme", "", "Acme"},
      {"Mail", "user@example.com", "<a href=\"mailto:user@example.com\">Mail</a>"},
      {"first.last+tag@mail-1.example.org", "first.last+tag@mail-1.example.org",
       "<a href=\"mailto:first.last+tag@mail-1.example.org\">first.last+tag@mail-1.example.org</a>"},
      {"Next", "mail.example.com/admin/mail/companies?ls=12&#sameurl",
       "<a href=\"http://mail.example.com/admin/mail/companies?ls=12&#sameurl\">Next</a>"},
      // Only a bare address becomes mailto: keys and page links that hold "@" stay links.
      {"3", "mail.example.com/admin/mail/aliases?key=info@x.com;3&#newurl",
       "<a href=\"http://mail.example.com/admin/mail/aliases?key=info@x.com;3&#newurl\">3</a>"},
      {"x", "host/searchfor?text=a@b", "<a href=\"http://host/searchfor?text=a@b\">x</a>"},
      {"x", "a@b@c", "<a href=\"http://a@b@c\">x</a>"},
      {"x", "@b", "<a href=\"http://@b\">x</a>"},
      {"x", "a@", "<a href=\"http://a@\">x</a>"},
      {"x", "a b@c", "<a href=\"http://a b@c\">x</a>"},
      // Text and address are made inert.
      {"<b>\"#content\"</b>", "", "&lt;b&gt;&quot;&#35;content&quot;&lt;/b&gt;"},
      {"a\r\nb", "x\" onclick=\"y", "<a href=\"http://x&quot; onclick=&quot;y\">a<br>b</a>"},
      // A link BuildURL made with its scheme keeps it; no other scheme gets through.
      {"x", "https://h/a?k=1", "<a href=\"https://h/a?k=1\">x</a>"},
      {"x", "HTTP://h/a", "<a href=\"HTTP://h/a\">x</a>"},
      {"x", "javascript:alert(1)", "<a href=\"http://javascript:alert(1)\">x</a>"},
      {"x", "https:/h", "<a href=\"http://https:/h\">x</a>"},
  };
  // The address is streamed on failure to tell which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(MakeLink(c.text, c.address), c.expected) << c.address;
  }
  EXPECT_EQ(MakeLinkHTML("<font SIZE=\"-1\">x</font>", "h/p"),
            "<a href=\"http://h/p\"><font SIZE=\"-1\">x</font></a>");
}

class BuildURLTest : public ::testing::Test {};

TEST_F(BuildURLTest, Table) {
  using V = std::vector<std::string>;
  // names[i] pairs with values[i]; trailing follows the pairs; withHttp puts a scheme in front of
  // the host.
  struct Case {
    std::string host, path;
    V names, values;
    std::string trailing;
    bool withHttp;
    std::string expected;
  } cases[] = {
      {"mail.example.com", "/admin/mail/domains", {}, {}, "#newurl", false, "mail.example.com/admin/mail/domains?#newurl"},
      {"mail.example.com", "search", {}, {}, "", true, "http://mail.example.com/search"},
      {"www.x.org", "/a", {"key", "comtag"}, {"3", "3"}, "#newurl", false,
       "www.x.org/a?key=3&comtag=3&#newurl"},
      {"h", "/a", {"action", "steps", "do"}, {"10", "11;12", "U"}, "", true,
       "http://h/a?action=10&steps=11;12&do=U"},
      {"h", "/a", {"action", "steps", "do"}, {"", "12", ""}, "", false, "h/a?steps=12"},  // empty values drop the pair
      {"h", "/a", {"a", "b"}, {"1"}, "#x", false, "h/a?#x"},  // lengths differ: no pairs
      // Values are percent-encoded: they cannot add parameters or leave the attribute.
      {"h", "/s", {"text"}, {"100% c++ & action=130 #content \"<x>\""}, "", false,
       "h/s?text=100%25%20c%2B%2B%20%26%20action%3D130%20%23content%20%22%3Cx%3E%22"},
      {"h", "/a", {"key"}, {"info@x.com;3"}, "", false, "h/a?key=info@x.com;3"},
      {"evil\"host", "/p a\"th#x", {}, {}, "", false, "evil%22host/p%20a%22th%23x"},
  };
  // The expected URL is streamed on failure to tell the cases apart.
  for (const auto& c : cases) {
    EXPECT_EQ(BuildURL(c.host, c.path, c.names, c.values, c.trailing, c.withHttp), c.expected)
        << c.expected;
  }
}

// Values holding &, =, %, +, blanks, #, CR, LF and quotes come back unchanged through TWebQuery.
// The encoding must therefore be reversible and must never split a value.
TEST_F(BuildURLTest, DecodesBackToTheSameParameters) {
  const std::vector<std::string> values = {"a&b=c", "100%", "c++", "x y", "#newurl", "\r\n\"'<>"};
  const std::string url = BuildURL("h", "/p", {"v0", "v1", "v2", "v3", "v4", "v5"}, values, "", false);
  TWebQuery query;
  // The query text is everything after the first '?'; BuildURL writes no other '?' because values
  // are percent-encoded.
  query.SetText(url.substr(url.find('?') + 1));
  // Six parameters prove that no "&" or "=" inside a value made an extra pair.
  ASSERT_EQ(query.Count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(query.GetValue("v" + std::to_string(i)), values[i]);
}

TEST_F(BuildURLTest, FallsBackToTheShortHostName) {
  // The host links name comes from the session's settings (LinkHost): without WebServer and a
  // Host header, the short host name.
  auto settings = std::make_shared<TWebSettings>();
  // The order of precedence, weakest first, is the short host name, then the request's Host header
  // (port kept), then WebServer.
  settings->shortHostName = "short.example";
  THTTPSession session(settings);
  EXPECT_EQ(BuildURL(LinkHost(session), "/x", {}, {}, "", true), "http://short.example/x");
  session.Request.SetHeaderText("Host: mailhost:8080");
  EXPECT_EQ(BuildURL(LinkHost(session), "/x", {}, {}, "", true), "http://mailhost:8080/x");
  settings->SetWebServer("web.example");
  EXPECT_EQ(BuildURL(LinkHost(session), "/x", {}, {}, "", true), "http://web.example/x");
}

TEST_F(BuildURLTest, AWebServerBehindTlsGivesHttpsLinks) {
  // The scheme of the server given (WebServer, through LinkHost) decides the links' scheme; it
  // is never taken for part of the host.
  const std::string server = "https://secure.example:8443";
  EXPECT_EQ(BuildURL(server, "/a", {"k"}, {"1"}, "", true), "https://secure.example:8443/a?k=1");
  EXPECT_EQ(BuildURL(server, "/a", {}, {}, "", false), "secure.example:8443/a");
  EXPECT_EQ(BuildURL("HTTPS://h", "/a", {}, {}, "", true), "https://h/a");
  EXPECT_EQ(BuildURL("http://h", "/a", {}, {}, "", true), "http://h/a");
  EXPECT_EQ(MakeLink("Next", BuildURL(server, "/a", {"ls"}, {"12"}, "", true)),
            "<a href=\"https://secure.example:8443/a?ls=12\">Next</a>");
  EXPECT_EQ(MakeLink("Mail", "user@example.com"), "<a href=\"mailto:user@example.com\">Mail</a>");
  EXPECT_EQ(BuildURL("http://plain.example", "/a", {}, {}, "", true), "http://plain.example/a");
  EXPECT_EQ(MakeLink("x", "plain.example/a"), "<a href=\"http://plain.example/a\">x</a>");
  EXPECT_EQ(LinkScheme(server), "https://");
  EXPECT_EQ(LinkScheme("plain.example"), "http://");
  EXPECT_TRUE(NamesTlsServer("Https://x"));
  // The scheme needs both slashes: "https:/x" is not taken for a TLS server.
  EXPECT_FALSE(NamesTlsServer("https:/x"));
  // ServerHost strips the scheme and keeps the port; a bare host passes through.
  EXPECT_EQ(ServerHost("https://x:1"), "x:1");
  EXPECT_EQ(ServerHost("x"), "x");
}

// Items are numbered from 1. Item 0 or one past the end gives "". An empty item keeps its place,
// so "a;;c" has "" at 2 and "c" at 3. GetListRest gives what follows item n, which for n = 0 is
// the whole text.
TEST(Lists, ItemsRestAndJoin) {
  struct Case {
    std::string text;
    int n;
    std::string item, rest;
  } cases[] = {
      {"11;12;13", 1, "11", "12;13"}, {"11;12;13", 2, "12", "13"}, {"11;12;13", 3, "13", ""},
      {"11;12;13", 4, "", ""},        {"11", 1, "11", ""},         {"", 1, "", ""},
      {"a;;c", 2, "", "c"},           {"a;b;", 3, "", ""},         {"a;b", 0, "", "a;b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetListItem(c.text, c.n), c.item) << c.text << " " << c.n;
    EXPECT_EQ(GetListRest(c.text, c.n), c.rest) << c.text << " " << c.n;
  }
  // JoinValues puts ";" between values, none at the ends; an empty list joins to "".
  EXPECT_EQ(JoinValues({"3", "info", "x.com"}), "3;info;x.com");
  EXPECT_EQ(JoinValues({}), "");
}

}  // namespace
}  // namespace tovenmarsh::web
