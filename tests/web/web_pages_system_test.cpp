// The system pages: golden configuration, pool and statistics pages, the configuration update
// (SecurityOn as Yes/No, line breaks kept out of the file, the file saved), the pool update's
// clamping (a table of submitted sizes), and the log viewer's paging, newest first, with
// hostile log lines shown as text.
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/web_app_harness.h"
#include "support/web_test_support.h"
#include "web/app/web_app.h"

namespace tovenmarsh::web {
namespace {

class SystemPagesTest : public testing::WebAppTest {};

// Each key set here is shown on the page that is compared with its golden file.
TEST_F(SystemPagesTest, GoldenForms) {
  parameters->SetString("WebServer", "mail.example");
  parameters->SetString("SecurityOn", "Yes");
  parameters->SetString("ExtMailboxPoolMin", "3");
  parameters->SetString("ExtMailboxPoolMax", "33");
  Request("GET /admin/system/config?action=101&steps=102");
  ExpectGolden("config_form.html", Body());
  Request("GET /admin/system/database?action=111&steps=112");
  ExpectGolden("pool_form.html", Body());
  // The pool form shows the ExtMailboxPoolMin value (3, set above) under the label "Popmailbox
  // Pool Min".
  EXPECT_NE(Body().find("Popmailbox Pool Min</td><td width=\"85%\" class=\"FormCellEvenStyle\" "
                        "valign=\"top\"><input type=\"text\" name=\"Popmailbox Pool Min\" "
                        "value=\"3\""),
            std::string::npos);
}

TEST_F(SystemPagesTest, GoldenStatistics) {
  // The golden statistics page is compared with these thread and connection counts.
  parameters->CountThread(true);
  parameters->CountThread(true);
  parameters->CountThread(false);
  parameters->CountConnection(true, core::ckSMTP);
  parameters->CountConnection(true, core::ckRelay);
  Request("GET /admin/system/statistics/server?action=120");
  ExpectGolden("statistics.html", Body());
}

TEST_F(SystemPagesTest, ConfigurationUpdate) {
  // The relay value carries an encoded CR LF followed by "SecurityOn=No". The stored value,
  // "relaySecurityOn=No", shows the line break was dropped rather than kept as a new key line.
  Request("POST /admin/system/config?action=102",
          "Web+server=web.example&Relay+server=relay%0D%0ASecurityOn%3DNo&Security+on=ON&"
          "User+level=1&Admin+level=9&Perform=OK");
  EXPECT_EQ(exceptionText, "");
  EXPECT_EQ(parameters->GetString("SecurityOn"), "Yes");
  EXPECT_EQ(parameters->GetString("WebServer"), "web.example");
  EXPECT_EQ(parameters->GetString("RelayServer"), "relaySecurityOn=No");
  EXPECT_EQ(parameters->GetString("AdminLevel"), "9");
  std::ifstream file(parameters->ConfigPath());
  std::stringstream text;
  text << file.rdbuf();
  // One line per key: the injected line break did not make a second SecurityOn line.
  std::vector<std::string> security;
  std::string line;
  // rfind with position 0 acts as a starts-with test.
  while (std::getline(text, line)) {
    if (line.rfind("SecurityOn=", 0) == 0) security.push_back(line);
  }
  // The trailing "\r" is there because the file ends lines with CR LF and getline splits only on
  // LF.
  EXPECT_EQ(security, std::vector<std::string>{"SecurityOn=Yes\r"});
  // The areas of the saved settings apply at once.
  ASSERT_EQ(ProtectedAreas()->size(), 2u);
  // The first area's level is the submitted Admin level, 9.
  EXPECT_EQ((*ProtectedAreas())[0].Level, 9);

  SetProtectedAreas({});
  // Perform=Cancel must leave the saved WebServer as it was.
  Request("POST /admin/system/config?action=102", "Web+server=other&Perform=Cancel");
  EXPECT_EQ(parameters->GetString("WebServer"), "web.example");
  // Links name the configured web server.
  EXPECT_EQ(system->Session().RedirectURL, "http://web.example/");
}

TEST_F(SystemPagesTest, ASavedWebServerAndTimeoutHoldFromTheNextRequest) {
  // The Config page saves into the configuration and the web settings that every connection,
  // link, cookie and the session daemon read: the change holds without a restart.
  Request("POST /admin/system/config?action=102",
          "Web+server=https%3A%2F%2Fsecure.example&Session+timeout=33&Perform=OK");
  // A successful save answers with a redirect, not a page; on failure the body is printed to
  // explain why.
  ASSERT_EQ(system->Session().StatusIndex, kStatusSeeOther) << Body();
  EXPECT_EQ(settings->WebServer(), "https://secure.example");
  EXPECT_EQ(settings->SessionTimeout(), 33);
  // The session daemon's idle limit takes the new timeout at once.
  EXPECT_EQ(sessions->IdleMinutes(), 33);
  EXPECT_EQ(system->Session().RedirectURL.rfind("https://secure.example/admin/system/config?", 0), 0u)
      << system->Session().RedirectURL;
  // A browser without a session: the form page starts one, with a cookie kept to TLS.
  cookie.clear();
  Request("GET /admin/system/config?action=101&steps=102");
  EXPECT_NE(Body().find("action=\"https://secure.example/admin/system/config?action=102\""), std::string::npos)
      << Body();
  // Once the web server is https, no plain http link may remain anywhere on the page.
  EXPECT_EQ(Body().find("http://"), std::string::npos);
  const std::string& setCookies = system->Session().Response.SetCookieText();
  ASSERT_NE(setCookies.find("tmid="), std::string::npos);
  // The new session cookie must carry the Secure attribute.
  EXPECT_NE(setCookies.find("; Secure"), std::string::npos) << setCookies;
}

// Reads the whole configuration file; "" when there is none.
std::string FileText(const std::string& path) {
  // Binary mode keeps the CR bytes, so the text can be compared byte for byte and searched for
  // "\r\n".
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(SystemPagesTest, ConfigurationNumbersAreCheckedBeforeAnythingIsStored) {
  // Saving a known value first gives a baseline file that every refused request must leave
  // untouched.
  parameters->SetString("RelayRetries", "7");
  parameters->Save();
  const std::string webServer = parameters->GetString("WebServer");
  const std::string saved = FileText(parameters->ConfigPath());
  // Each body has exactly one bad number; the expected messages are HTML-escaped, with quotes as
  // &quot;.
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"Relay+retries=many", "Enter &quot;Relay retries&quot; as a whole number from 1 to 100."},
      {"Admin+level=ten", "Enter &quot;Admin level&quot; as a whole number from 1 to 99."},
      {"Session+timeout=0", "Enter &quot;Session timeout&quot; as a whole number from 1 to 1440."},
      {"Max+connections=-1", "Enter &quot;Max connections&quot; as a whole number from 0 to 10000."},
      {"Relay+delay=", "Enter &quot;Relay delay&quot; as a whole number from 1 to 1440."},
      {"Maillist+max+depth=1.5", "Enter &quot;Maillist max depth&quot; as a whole number from 1 to 20."},
      {"User+level=100", "Enter &quot;User level&quot; as a whole number from 1 to 99."},
  };
  for (const auto& c : cases) {
    Request("POST /admin/system/config?action=102&steps=103",
            std::string("Web+server=changed.example&Security+on=ON&") + c.body + "&Perform=OK");
    // A refused update answers 200 with the form again, not a redirect.
    EXPECT_EQ(system->Session().StatusIndex, kStatusOK) << c.body;
    EXPECT_EQ(system->Session().RedirectURL, "") << c.body;
    EXPECT_NE(Body().find(std::string("<p class=\"ErrorTextStyle\">") + c.message), std::string::npos)
        << c.body << "\n" << Body();
    // The form again, with what was typed, under the form's own description.
    EXPECT_NE(Body().find("Edit the system settings in the form."), std::string::npos);
    EXPECT_NE(Body().find("value=\"changed.example\""), std::string::npos);
    // The file, WebServer and SecurityOn stay as they were. The submitted Security on=ON and the
    // web server are not stored when any one number fails.
    EXPECT_EQ(FileText(parameters->ConfigPath()), saved) << c.body;
    EXPECT_EQ(parameters->GetString("WebServer"), webServer) << c.body;
    EXPECT_EQ(parameters->GetString("SecurityOn"), "No") << c.body;
  }
  // Good numbers are stored and the session idle limit follows SessionTimeout.
  Request("POST /admin/system/config?action=102",
          "Relay+retries=+12+&Session+timeout=25&Max+connections=0&Perform=OK");
  EXPECT_EQ(system->Session().StatusIndex, kStatusSeeOther) << Body();
  EXPECT_EQ(parameters->GetString("RelayRetries"), "12");
  EXPECT_EQ(parameters->GetString("MaxTCPCon"), "0");
  EXPECT_EQ(sessions->IdleMinutes(), 25);
  EXPECT_NE(FileText(parameters->ConfigPath()).find("SessionTimeout=25\r\n"), std::string::npos);
  // After the save, the redirect goes back to the form with done=102.
  EXPECT_NE(system->Session().RedirectURL.find("/admin/system/config?action=101&steps=102&done=102"),
            std::string::npos)
      << system->Session().RedirectURL;
}

TEST_F(SystemPagesTest, PoolSizesAreCheckedNotChanged) {
  // Sizes must be whole numbers from 1 to 256, with Min not above Max. When both are bad, as in
  // "-4"/"999", the message names Min, so Min is checked first.
  const struct {
    const char* min;
    const char* max;
    const char* message;  // nullptr: stored as typed
  } cases[] = {
      {"2", "20", nullptr},
      {"256", "256", nullptr},
      {"1", "1", nullptr},
      {"50", "2", "&quot;Account Pool Min&quot; must not be above &quot;Account Pool Max&quot;."},
      {"5", "3", "&quot;Account Pool Min&quot; must not be above &quot;Account Pool Max&quot;."},
      {"0", "0", "Enter &quot;Account Pool Min&quot; as a whole number from 1 to 256."},
      {"-4", "999", "Enter &quot;Account Pool Min&quot; as a whole number from 1 to 256."},
      {"1", "999", "Enter &quot;Account Pool Max&quot; as a whole number from 1 to 256."},
      {"abc", "x", "Enter &quot;Account Pool Min&quot; as a whole number from 1 to 256."},
      {"300", "300", "Enter &quot;Account Pool Min&quot; as a whole number from 1 to 256."},
  };
  for (const auto& c : cases) {
    // The stored pair is reset before each case, so a refused case can be checked as leaving 1 and
    // 10.
    parameters->SetString("AccountPoolMin", "1");
    parameters->SetString("AccountPoolMax", "10");
    Request("POST /admin/system/database?action=112",
            std::string("Account+Pool+Min=") + c.min + "&Account+Pool+Max=" + c.max +
                "&Popmailbox+Pool+Min=4&Perform=OK");
    EXPECT_EQ(exceptionText, "");
    if (c.message == nullptr) {
      EXPECT_EQ(system->Session().StatusIndex, kStatusSeeOther) << c.min << " " << c.max;
      EXPECT_EQ(parameters->GetString("AccountPoolMin"), c.min);
      EXPECT_EQ(parameters->GetString("AccountPoolMax"), c.max);
      EXPECT_EQ(parameters->GetString("ExtMailboxPoolMin"), "4");
    } else {
      EXPECT_EQ(system->Session().StatusIndex, kStatusOK) << c.min << " " << c.max;
      EXPECT_NE(Body().find(std::string("<p class=\"ErrorTextStyle\">") + c.message), std::string::npos)
          << c.min << " " << c.max << "\n" << Body();
      // The redisplayed form keeps the Max value as typed.
      EXPECT_NE(Body().find(std::string("value=\"") + c.max + "\""), std::string::npos);
      EXPECT_EQ(parameters->GetString("AccountPoolMin"), "1") << c.min << " " << c.max;
      EXPECT_EQ(parameters->GetString("AccountPoolMax"), "10") << c.min << " " << c.max;
    }
    // The reset lets the next accepted case prove that ExtMailboxPoolMin was written again.
    parameters->SetString("ExtMailboxPoolMin", "1");
  }
}

TEST_F(SystemPagesTest, PoolUpdateWritesEveryPair) {
  // Every pool pair is written; the popmailbox fields go to the ExtMailbox keys.
  Request("POST /admin/system/database?action=112",
          "Popmailbox+Pool+Min=4&Popmailbox+Pool+Max=8&Perform=OK");
  EXPECT_EQ(parameters->GetString("ExtMailboxPoolMin"), "4");
  EXPECT_EQ(parameters->GetString("ExtMailboxPoolMax"), "8");
  // DocumentPoolMax is not in the body and still reads 10 after the update.
  EXPECT_EQ(parameters->GetString("DocumentPoolMax"), "10");
}

TEST_F(SystemPagesTest, LogViewerPages) {
  for (int i = 1; i <= 30; ++i) logLines.push_back("line " + std::to_string(i));
  // first and last are the line numbers expected at the top and bottom of the page. prev and next
  // say whether those links appear.
  struct Case {
    const char* ls;
    int first, last;
    bool prev, next;
  } cases[] = {
      {"", 30, 19, false, true},
      {"12", 18, 7, true, true},
      {"24", 6, 1, true, false},
      // Offsets past the end show nothing.
      {"30", 0, 1, true, false},
      {"2147483647", 0, 1, true, false},
  };
  for (const Case& c : cases) {
    Request(std::string("GET /admin/system/statistics/logfile?action=130&ls=") + c.ls);
    const std::string body = Body();
    std::string expected;
    // With first=30 and last=19, twelve lines run from 30 down to 19. With first=0 and last=1, the
    // loop never runs, so an empty page is expected.
    for (int i = c.first; i >= c.last; --i) {
      expected += "<font SIZE=\"-1\">line " + std::to_string(i) + "</font>";
    }
    std::string shown;
    // Collects each <font>…</font> span in page order. The 7 added to end is the length of
    // "</font>".
    for (size_t at = body.find("<font"); at != std::string::npos; at = body.find("<font", at)) {
      const size_t end = body.find("</font>", at) + 7;
      shown += body.substr(at, end - at);
      at = end;
    }
    EXPECT_EQ(shown, expected) << c.ls;
    EXPECT_EQ(body.find(">Prev<") != std::string::npos, c.prev) << c.ls;
    EXPECT_EQ(body.find(">Next<") != std::string::npos, c.next) << c.ls;
  }
  // The largest offset against a short log must not overflow the page arithmetic.
  logLines = {"a", "b"};
  // With only two lines, the largest int offset must still give an empty page, a Prev link and no
  // Next.
  Request("GET /admin/system/statistics/logfile?action=130&ls=2147483647");
  EXPECT_EQ(Body().find("<font"), std::string::npos);
  EXPECT_EQ(Body().find(">Next<"), std::string::npos);
  EXPECT_NE(Body().find(">Prev<"), std::string::npos);
  logLines = {"x"};
  Request("GET /admin/system/statistics/logfile?action=130");
  // The markup skeleton of a harmless one-line log is the reference. A hostile line must give the
  // same structure, so its markup was shown as text.
  const std::string benign = testing::MarkupSkeleton(Body());
  logLines = {testing::kHostileValue};
  Request("GET /admin/system/statistics/logfile?action=130");
  EXPECT_EQ(testing::MarkupSkeleton(Body()), benign);
  EXPECT_EQ(Body().find("<script"), std::string::npos);
}

}  // namespace
}  // namespace tovenmarsh::web
