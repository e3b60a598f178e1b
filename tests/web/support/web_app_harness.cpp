/*
 * Implements the fixture that drives the web application through a THTTPSystem. SetUp builds the
 * configuration, settings, in-memory tables and a session list, then registers the application
 * with callbacks that read the fixture's fields when they are called. Request sends each request
 * through the system's one session, adding the form token and cookie the way a browser would, and
 * keeps any new cookie from the response. TearDown releases everything in reverse order, because
 * the registered callbacks point into this fixture.
 */
#include "support/web_app_harness.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "web/app/web_app.h"

namespace tovenmarsh::web::testing {

const char* const kPlainTemplate = "<h1>#description</h1>\r\n<div>#content</div>";

void WebAppTest::SetUp() {
  ClearHTTPRegistries();
  parameters = std::make_unique<core::TSystemParameters>(folder + "tovenmarsh");
  parameters->SetVersion("1.0.7", 107);
  // Links fall back to the short host name: no WebServer is configured and a request names no
  // host unless a test gives one.
  parameters->SetHostNames("mail.example", "mail.example");
  settings = std::make_shared<TWebSettings>(*parameters);
  tables = std::make_unique<TWebTestTables>();
  pageTemplate = kPlainTemplate;
  TWebAppContext context;
  // The callback captures this, so the tables must outlive the registered application; TearDown
  // frees the application before resetting the tables.
  context.Pool = [this]() -> resources::TResourcePool& { return tables->Pool(); };
  context.Parameters = parameters.get();
  // The template is read at each call, so a test can set pageTemplate after SetUp and later
  // requests use it.
  context.LoadTemplate = [this] { return pageTemplate; };
  context.ReadLog = [this](platform::TStringList& list) {
    list.Clear();
    for (const std::string& line : logLines) list.Add(line);
  };
  // The account lookup always fails, so no login can succeed; SecureAppTest installs its own
  // lookup.
  sessions = std::make_shared<TSessionSystem>([](resources::TAccountRec&) { return false; });
  InstallSessionList(sessions);
  RegisterWebApplication(std::move(context));
  system = std::make_unique<THTTPSystem>(InstallationHTTPEnvironment(settings));
}

std::string WebAppTest::Token() {
  // A dead cookie, for example after a logout, gets a new anonymous session, so the token always
  // matches the cookie that is sent.
  if (cookie.empty() || !sessions->IsLive(cookie)) cookie = sessions->StartAnonymous();
  return sessions->IssueFormToken(cookie);
}

void WebAppTest::TearDown() {
  // The system goes first and the tables last, because the system and the application's callbacks
  // use what comes after them.
  system.reset();
  FreeWebApplication();
  ClearHTTPRegistries();
  tables.reset();
  InstallSessionList(nullptr);
}

THTTPSession& WebAppTest::Request(const std::string& methodAndURI, const std::string& body,
                                  const std::string& headers) {
  THTTPSession& s = system->Session();
  s.Reset();
  exceptionText.clear();
  s.ParseRequestLine(methodAndURI + " HTTP/1.1\r\n", settings->webFolder);
  s.ClientAddress = "127.0.0.1";
  std::string sent = body;
  // A body that already has "token=" is sent as written, so a test can send a wrong token.
  if (sendToken && s.MethodCode == hmPOST && sent.find("token=") == std::string::npos) {
    sent += (sent.empty() ? "token=" : "&token=") + Token();
  }
  std::string allHeaders = headers;
  if (!cookie.empty() && headers.find("Cookie:") == std::string::npos) {
    allHeaders += (allHeaders.empty() ? "" : "\r\n") + std::string("Cookie: tmid=") + cookie;
  }
  s.Request.SetHeaderText(allHeaders);
  if (!sent.empty()) s.Request.AppendBody(sent.data(), sent.size());
  try {
    system->Execute();
  } catch (const std::exception& e) {
    exceptionText = e.what();
    // Whatever output was written before the failure is dropped, so the body holds only the
    // exception page.
    s.Response.Clear();
    system->HandleException(e);
  }
  // The browser keeps the cookie it is given (an empty one ends it).
  const std::string& setCookies = s.Response.SetCookieText();
  // The last tmid cookie in the response wins.
  const size_t at = setCookies.rfind("Set-Cookie: tmid=");
  if (at != std::string::npos) {
    // 17 is the length of "Set-Cookie: tmid=". For "Set-Cookie: tmid=ab; Path=/" the cookie
    // becomes "ab".
    const size_t from = at + 17;
    cookie = setCookies.substr(from, setCookies.find_first_of(";\r", from) - from);
  }
  return s;
}

std::string WebAppTest::Content() {
  const std::string body = Body();
  const size_t from = body.find("<div>");
  const size_t to = body.rfind("</div>");
  if (from == std::string::npos || to == std::string::npos || to < from) return body;
  // 5 skips "<div>". A body without a div pair is returned whole.
  return body.substr(from + 5, to - from - 5);
}

void WebAppTest::ExpectGolden(const std::string& name, const std::string& page) {
  // A form token is random: the golden holds a stand-in, and the page a new token of its own.
  std::string text = page;
  const std::string field = "name=\"token\" value=\"";
  for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
    const std::string token = text.substr(at + field.size(), 32);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    // Each page must carry a new token, never the one the session already holds.
    EXPECT_NE(token, sessions->FindById(cookie).Token) << name;
    text.replace(at + field.size(), 32, "(the session's form token, 32 hex digits)");
  }
  const std::string path = std::string(TM_SOURCE_DIR) + "/tests/web/support/golden/" + name;
  const char* update = std::getenv("TM_UPDATE_GOLDEN");
  // Only the exact value "1" writes the golden file.
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << "golden " << name;
}

}  // namespace tovenmarsh::web::testing
