// The mail administration pages over a small fixture: the golden page of every list and form,
// paging by "ls", a table of updates (insert, edit, remove, missing key, cancel, GET form) and
// their effect on the tables, updates refused without a POST and the session's form token,
// form input checked (and the form shown again) before it reaches the tables, a failing
// update that rolls back and gives its resource back, and hostile stored values that stay
// inert text.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log.h"

#include "support/web_app_harness.h"
#include "support/web_test_support.h"
#include "web/app/web_app.h"

namespace tovenmarsh::web {
namespace {

namespace r = tovenmarsh::resources;
using S = std::string;

// The tests drive the pages through the WebAppTest members Request, Body, tables, system, sessions
// and cookie. SetUp starts each test with Fill's rows and a second company whose name holds "&",
// "<" and ">", so every page shows its escaping.
class MailPagesTest : public testing::WebAppTest {
 protected:
  void SetUp() override {
    WebAppTest::SetUp();
    Fill("Beta & <Co>");
  }
  void Fill(const std::string& betaName) {
    tables->Insert(r::piCompany, {{r::company::name, S("Acme")}});
    tables->Insert(r::piCompany, {{r::company::name, betaName}});
    tables->Insert(r::piDomain, {{r::domain::companyno, 1}, {r::domain::name, S("acme.example")}});
    tables->Insert(r::piDomain, {{r::domain::companyno, 2}, {r::domain::name, S("beta.example")}});
    tables->Insert(r::piAccount, {{r::account::no, 5}, {r::account::fullname, S("Ann Admin")},
                                  {r::account::pass, S("Secret")}, {r::account::level, 5},
                                  {r::account::active, true},
                                  {r::account::description, S("Boss \"A\"")}});
    tables->Insert(r::piAccount, {{r::account::no, 7}, {r::account::fullname, S("Bob")}});
    tables->Insert(r::piAlias, {{r::alias::name, S("postmaster")}, {r::alias::companyno, 1},
                                {r::alias::accountno, 5}, {r::alias::active, true}});
    tables->Insert(r::piAlias, {{r::alias::name, S("list")}, {r::alias::companyno, 1},
                                {r::alias::maillist, true}, {r::alias::description, S("All")}});
    tables->Insert(r::piAlias, {{r::alias::name, S("info")}, {r::alias::companyno, 2},
                                {r::alias::accountno, 7}});
    tables->Insert(r::piExtAccount, {{r::extaccount::mailserver, S("pop.example")},
                                     {r::extaccount::mailusr, S("ann")},
                                     {r::extaccount::accountno, 5},
                                     {r::extaccount::mailpass, S("pw")},
                                     {r::extaccount::interval, 15},
                                     {r::extaccount::leavecopy, true}});
    tables->Insert(r::piMaillist, {{r::maillist::name, S("list")}, {r::maillist::companyno, 1},
                                   {r::maillist::forwardusr, S("bob")},
                                   {r::maillist::forwarddomain, S("beta.example")},
                                   {r::maillist::fullname, S("Bob B")}});
  }
};

// Keys with several parts are joined by ";": a domain key is company;name, an alias key
// name;company, a popmail key server;user;account, and a maillist row key
// name;company;user;domain. The comtag and acctag parameters carry the chosen company or account
// along.
TEST_F(MailPagesTest, GoldenListsAndForms) {
  struct Page {
    const char* golden;
    const char* uri;
  } pages[] = {
      {"company_list.html", "/admin/mail/companies?action=10&steps=11;12&do=U"},
      {"company_form.html", "/admin/mail/companies?action=11&steps=12&do=U&key=2&comtag=2"},
      {"company_form_new.html", "/admin/mail/companies?action=11&steps=12&do=U"},
      {"domain_list.html", "/admin/mail/domains?action=20&steps=21;22&do=U&key=1&comtag=1"},
      {"domain_form.html", "/admin/mail/domains?action=21&steps=22&do=U&key=1;acme.example"},
      {"account_list.html", "/admin/mail/accounts?action=30&steps=31;32&do=U"},
      {"account_form.html", "/admin/mail/accounts?action=31&steps=32&do=U&key=5&acctag=5"},
      {"alias_list.html", "/admin/mail/aliases?action=40&steps=41;42&do=U&key=1&comtag=1"},
      {"alias_form.html", "/admin/mail/aliases?action=41&steps=42&do=U&key=postmaster;1"},
      {"popmail_list.html", "/admin/mail/popmails?action=50&steps=51;52&do=U&key=5&acctag=5"},
      {"popmail_form.html", "/admin/mail/popmails?action=51&steps=52&do=U&key=pop.example;ann;5"},
      {"maillist_list.html", "/admin/mail/maillist?action=60&steps=61;62&do=U&key=list;1"},
      {"maillist_form.html",
       "/admin/mail/maillist?action=61&steps=62&do=U&key=list;1;bob;beta.example"},
  };
  for (const Page& page : pages) {
    Request(std::string("GET ") + page.uri);
    EXPECT_EQ(exceptionText, "") << page.uri;
    ExpectGolden(page.golden, Body());
  }
  // After all the pages, each of the nine free-slot counts is back at 4, so no page kept a slot it
  // borrowed.
  const std::vector<int> all(9, 4);
  EXPECT_EQ(tables->FreeSlots(), all);
}

TEST_F(MailPagesTest, ListPagesOfTwelve) {
  // With C3 to C30 added there are 30 companies, and from the third on, row n is named "Cn"; the
  // first-row checks rely on that.
  for (int i = 3; i <= 30; ++i) {
    tables->Insert(r::piCompany, {{r::company::name, "C" + std::to_string(i)}});
  }
  // "ls" is the offset of the first row shown. "12" starts at row 13 (C13), "24" leaves 6 rows, a
  // negative offset counts as 0, and an offset past the end shows no rows but still a Prev link.
  struct Case {
    const char* ls;
    int rows;
    const char* first;
    bool prev, next;
  } cases[] = {
      {"", 12, ">Acme<", false, true},
      {"12", 12, ">C13<", true, true},
      {"24", 6, ">C25<", true, false},
      {"-5", 12, ">Acme<", false, true},
      {"99", 0, nullptr, true, false},
  };
  for (const Case& c : cases) {
    Request(std::string("GET /admin/mail/companies?action=10&ls=") + c.ls);
    const std::string body = Body();
    int rows = -1;  // the header row
    for (size_t at = body.find("<tr>"); at != std::string::npos; at = body.find("<tr>", at + 1)) {
      ++rows;
    }
    rows -= (c.prev || c.next) ? 1 : 0;  // the link bar's row
    EXPECT_EQ(rows, c.rows) << c.ls;
    if (c.first != nullptr) {
      EXPECT_NE(body.find(c.first), std::string::npos) << c.ls;
    }
    EXPECT_EQ(body.find(">Prev<") != std::string::npos, c.prev) << c.ls;
    EXPECT_EQ(body.find(">Next<") != std::string::npos, c.next) << c.ls;
  }
  // From offset 12, the Prev link goes back 12 to 0 and Next goes forward 12 to 24, with ls first
  // in each link's query.
  Request("GET /admin/mail/companies?action=10&ls=12");
  EXPECT_NE(Body().find("href=\"http://mail.example/admin/mail/companies?ls=0&action=10\""),
            std::string::npos);
  EXPECT_NE(Body().find("href=\"http://mail.example/admin/mail/companies?ls=24&action=10\""),
            std::string::npos);
}

// Dumps join a row's fields with "|", booleans as T or F, and unset fields as empty. An unchecked
// box sends nothing and is stored as F: the new company posted only Postmaster, so it dumps "T|F"
// where the old rows show "F|T". Removing a missing key (99) still leads to the list, and Cancel
// leads to "/", neither changing anything. For inserts and edits the redirect's steps are "11;12";
// for removal they are "12".
TEST_F(MailPagesTest, Updates) {
  struct Case {
    const char* request;
    const char* body;
    int pool;
    std::vector<std::string> rows;
    // Where the update leads (after the host): the list that held the row, saying what was
    // done; "" for none.
    const char* redirect;
  } cases[] = {
      {"POST /admin/mail/companies?action=12&do=U", "Name=New+Co&Postmaster=ON&Perform=OK",
       r::piCompany, {"1|Acme|F|T", "2|Beta & <Co>|F|T", "3|New Co|T|F"},
       "/admin/mail/companies?action=10&steps=11;12&do=U&done=12"},
      {"POST /admin/mail/companies?action=12&do=U&key=1", "Name=Acme+Ltd&Bounce=ON",
       r::piCompany, {"1|Acme Ltd|F|T", "2|Beta & <Co>|F|T"},
       "/admin/mail/companies?action=10&steps=11;12&do=U&done=12"},
      // A GET changes nothing: it shows the form that would post the update.
      {"GET /admin/mail/companies?action=12&do=U&key=1&Name=Via%20Get", "", r::piCompany,
       {"1|Acme|F|T", "2|Beta & <Co>|F|T"}, ""},
      {"POST /admin/mail/companies?action=12&do=R&key=99", "Perform=OK", r::piCompany,
       {"1|Acme|F|T", "2|Beta & <Co>|F|T"},
       "/admin/mail/companies?action=10&steps=12&do=R&done=12"},
      {"POST /admin/mail/companies?action=12&do=U&key=1", "Name=X&Perform=Cancel", r::piCompany,
       {"1|Acme|F|T", "2|Beta & <Co>|F|T"},
       "/"},
      {"POST /admin/mail/domains?action=22&do=U&key=2", "Name=new.example", r::piDomain,
       {"1|acme.example", "2|beta.example", "2|new.example"},
       "/admin/mail/domains?key=2&action=20&steps=21;22&do=U&done=22"},
      {"POST /admin/mail/domains?action=22&do=R&key=1;acme.example", "", r::piDomain,
       {"2|beta.example"},
       "/admin/mail/domains?key=1&action=20&steps=22&do=R&done=22"},
      // A domain is found by name only when it belongs to the company of the key.
      {"POST /admin/mail/domains?action=22&do=R&key=2;acme.example", "", r::piDomain,
       {"1|acme.example", "2|beta.example"},
       "/admin/mail/domains?key=2&action=20&steps=22&do=R&done=22"},
      {"POST /admin/mail/accounts?action=32&do=U", "No=9&Name=Cy&Password=pw&Level=&Active=ON",
       r::piAccount, {"5|Ann Admin|Secret|Boss \"A\"||5|T|", "7|Bob||||||", "9|Cy|pw|||0|T|"},
       "/admin/mail/accounts?action=30&steps=31;32&do=U&done=32"},
      {"POST /admin/mail/aliases?action=42&do=U&key=7&acctag=7&comtag=2", "Name=sales",
       r::piAlias,
       {"postmaster|1|5||T||", "list|1||All||T|", "info|2|7||||", "sales|2|7||F|F|F"},
       "/admin/mail/aliases?key=2&action=40&steps=41;42&do=U&acctag=7&comtag=2&done=42"},
      {"POST /admin/mail/aliases?action=42&do=U&key=postmaster;1", "Name=postmaster&Active=ON",
       r::piAlias, {"postmaster|1|5||T|F|F", "list|1||All||T|", "info|2|7||||"},
       "/admin/mail/aliases?key=1&action=40&steps=41;42&do=U&done=42"},
      {"POST /admin/mail/popmails?action=52&do=U&key=7&acctag=7",
       "Mailserver=pop.b&User=bob&Leave+copy=ON&Interval=5&Remove+after=3", r::piExtAccount,
       {"pop.example|ann|pw|5|T||15||", "pop.b|bob||7|T|3|5||F"},
       "/admin/mail/popmails?key=7&action=50&steps=51;52&do=U&acctag=7&done=52"},
      {"POST /admin/mail/maillist?action=62&do=U&key=list;1",
       "Forward+User=cy&Forward+Domain=c.example&Name=Cy", r::piMaillist,
       {"list|1|bob|beta.example|Bob B|", "list|1|cy|c.example|Cy|"},
       "/admin/mail/maillist?key=list;1&action=60&steps=61;62&do=U&done=62"},
  };
  for (const Case& c : cases) {
    // Each case gets fresh tables, so no case sees another's rows and a new company is again
    // number 3.
    tables = std::make_unique<testing::TWebTestTables>();
    Fill("Beta & <Co>");
    Request(c.request, c.body);
    EXPECT_EQ(exceptionText, "") << c.request;
    EXPECT_EQ(system->Session().RedirectURL,
              *c.redirect != 0 ? "http://mail.example" + std::string(c.redirect) : std::string())
        << c.request;
    EXPECT_EQ(tables->Dump(c.pool), c.rows) << c.request;
  }
}

// The first link (or form action) of the page whose text follows it.
std::string LinkBefore(const std::string& body, const std::string& text) {
  const size_t at = body.find(text);
  if (at == std::string::npos) return "";
  const size_t href = body.rfind("=\"http://", at);
  if (href == std::string::npos) return "";
  const size_t end = body.find('"', href + 2);
  return body.substr(href + 2, end - href - 2);
}

// Each step's link carries the choices made so far. Choosing company 2 adds key=2&comtag=2 and
// moves to the account list (action 30) with steps 41;42 left. Choosing account 7 adds
// key=7&acctag=7 and keeps comtag=2 for the alias form. The posted description's %26 is stored as
// "&".
TEST_F(MailPagesTest, MenuWalkMakesANewAlias) {
  // "Make new alias": company list, account list, alias form, update; each step by its link.
  Request("GET /admin/mail/aliases?action=10&steps=30;41;42&do=U");
  std::string url = LinkBefore(Body(), ">Beta &amp; &lt;Co&gt;</a>");
  EXPECT_EQ(url, "http://mail.example/admin/mail/aliases?key=2&comtag=2&action=30&"
                 "steps=41;42&do=U");
  Request("GET " + url);
  url = LinkBefore(Body(), ">7</a>");
  EXPECT_EQ(url, "http://mail.example/admin/mail/aliases?key=7&acctag=7&action=41&steps=42&"
                 "do=U&comtag=2");
  Request("GET " + url);
  EXPECT_NE(Body().find("Enter the alias info in the form."), std::string::npos);
  // The form's action is the last link before the rule that follows the form.
  url = LinkBefore(Body(), "<hr");
  EXPECT_EQ(url, "http://mail.example/admin/mail/aliases?key=7&action=42&do=U&acctag=7&"
                 "comtag=2");
  Request("POST " + url, "Name=sales&Description=Sales+%26+more&Active=ON&Perform=OK");
  EXPECT_EQ(exceptionText, "");
  EXPECT_EQ(tables->Dump(r::piAlias).back(), "sales|2|7|Sales & more|T|F|F");
  EXPECT_EQ(system->Session().StatusIndex, kStatusSeeOther);
}

TEST_F(MailPagesTest, RemovingACompanyCascades) {
  Request("POST /admin/mail/companies?action=12&do=R&key=1", "Perform=OK");
  EXPECT_EQ(exceptionText, "");
  EXPECT_EQ(tables->Dump(r::piCompany), std::vector<std::string>{"2|Beta & <Co>|F|T"});
  EXPECT_EQ(tables->Dump(r::piDomain), std::vector<std::string>{"2|beta.example"});
  EXPECT_EQ(tables->Dump(r::piAlias), std::vector<std::string>{"info|2|7||||"});
  EXPECT_EQ(tables->Count(r::piMaillist), 0);
}

// The injected failure must reach both exceptionText and the page body, while the account rows and
// the free slots stay exactly as they were before the request.
TEST_F(MailPagesTest, AFailingUpdateRollsBack) {
  const std::vector<std::string> before = tables->Dump(r::piAccount);
  const std::vector<int> slots = tables->FreeSlots();
  pageTemplate = "<div>#content</div><#CONTENT>";
  // Setting failPostAfter to the current post count makes the very next post fail.
  tables->Store(r::piAccount).failPostAfter = tables->Store(r::piAccount).posts;
  Request("POST /admin/mail/accounts?action=32&do=U&key=5", "No=5&Name=Changed&Active=ON");
  EXPECT_EQ(exceptionText, "Injected write failure");
  EXPECT_NE(Body().find("Injected write failure"), std::string::npos);
  EXPECT_EQ(tables->Dump(r::piAccount), before);
  EXPECT_EQ(tables->FreeSlots(), slots);
  // A second account 7 never reaches the table: the form comes back saying so.
  tables->Store(r::piAccount).failPostAfter = -1;
  // Account 7 already exists, so changing account 5's number to 7 is refused on the form, with the
  // key in the message, and raises no exception.
  Request("POST /admin/mail/accounts?action=32&do=U&key=5", "No=7&Name=Dup");
  EXPECT_EQ(exceptionText, "");
  EXPECT_NE(Body().find("Another entry has this key already (7)"), std::string::npos) << Body();
  EXPECT_EQ(tables->Dump(r::piAccount), before);
  // The resource is clean for the next borrower: the next update goes through.
  Request("POST /admin/mail/accounts?action=32&do=U&key=5", "No=5&Name=Fine");
  EXPECT_EQ(exceptionText, "");
  // (The password left empty stays as it was.)
  EXPECT_EQ(tables->Dump(r::piAccount)[0], "5|Fine|Secret|||0|F|");
}

// Key parts are joined with ";" in the key parameter (key=postmaster;1), so a ";" in a key field
// is refused with an escaped message and nothing is stored.
TEST_F(MailPagesTest, KeyFieldsRefuseTheSeparator) {
  const std::vector<std::string> before = tables->Dump(r::piAlias);
  Request("POST /admin/mail/aliases?action=42&do=U&key=postmaster;1", "Name=a%3Bb&Perform=OK");
  EXPECT_EQ(exceptionText, "");
  EXPECT_NE(Body().find("&quot;Name&quot; must not contain &quot;;&quot;."), std::string::npos) << Body();
  EXPECT_EQ(tables->Dump(r::piAlias), before);
  // Outside the key a ";" is plain data.
  Request("POST /admin/mail/aliases?action=42&do=U&key=postmaster;1",
          "Name=postmaster&Description=a%3Bb&Perform=OK");
  EXPECT_EQ(exceptionText, "");
  EXPECT_EQ(tables->Dump(r::piAlias).front(), "postmaster|1|5|a;b|F|F|F");
}

// The form's action URL and its hidden token field, from a page.
struct TPostedForm {
  std::string action;
  std::string token;
};
TPostedForm FormOf(const std::string& body) {
  TPostedForm form;
  const size_t at = body.find("<form method=\"POST\" action=\"http://mail.example");
  if (at == std::string::npos) return form;
  const size_t from = at + 28 + 19;  // after the host
  form.action = body.substr(from, body.find('"', from) - from);
  const std::string field = "name=\"token\" value=\"";
  const size_t token = body.find(field, at);
  if (token != std::string::npos) form.token = body.substr(token + field.size(), 32);
  return form;
}

// GETs, even to "/" with an update action, answer OK and change nothing. Each refused POST must
// answer Forbidden with "nothing was changed", set no redirect and leave the rows alone: only the
// body's token counts, for the session named by the cookie.
TEST_F(MailPagesTest, OnlyAPostWithTheSessionsTokenChangesData) {
  const std::vector<std::string> before = tables->Dump(r::piCompany);
  sendToken = false;
  // Links and forged requests: GET never changes anything.
  for (const char* uri : {"/admin/mail/companies?action=12&do=R&key=1",
                          "/admin/mail/companies?action=12&do=U&key=1&Name=Evil",
                          "/?action=12&do=R&key=1"}) {
    Request(std::string("GET ") + uri);
    EXPECT_EQ(system->Session().StatusIndex, kStatusOK) << uri;
    EXPECT_EQ(tables->Dump(r::piCompany), before) << uri;
  }
  const std::string mine = Token();
  const std::string other = sessions->StartAnonymous();
  // A real token, but issued to another anonymous session, so it must not pass with this session's
  // cookie.
  const std::string otherToken = sessions->IssueFormToken(other);
  const struct {
    const char* label;
    std::string body;
    std::string cookie;
  } kRefused[] = {
      {"no token", "Perform=OK", cookie},
      {"a wrong token", "Perform=OK&token=" + std::string(32, 'a'), cookie},
      {"the token of another session", "Perform=OK&token=" + otherToken, cookie},
      {"the token without its cookie", "Perform=OK&token=" + mine, ""},
      {"the token in the query only", "Perform=OK", cookie},
  };
  for (const auto& c : kRefused) {
    cookie = c.cookie;
    // Only the query-only case puts the token in the URL, and its body carries none.
    const std::string query = std::string(c.label) == "the token in the query only" ? "&token=" + mine : "";
    Request("POST /admin/mail/companies?action=12&do=R&key=1" + query, c.body);
    EXPECT_EQ(system->Session().StatusIndex, kStatusForbidden) << c.label;
    EXPECT_NE(system->Session().ErrorText.find("nothing was changed"), std::string::npos) << c.label;
    EXPECT_EQ(system->Session().RedirectURL, "") << c.label;
    EXPECT_EQ(tables->Dump(r::piCompany), before) << c.label;
  }

  // The menu's "Remove company" walk: the list's link shows the row with a form, and that
  // form, sent back with its token, removes it.
  cookie = "";
  // A removal asked for by GET shows the row read-only with a confirm form instead of removing it;
  // fetching the page starts a session, which sets cookie.
  Request("GET /admin/mail/companies?action=12&do=R&key=1");
  EXPECT_NE(Body().find("<h1>Press OK to remove this entry, or Cancel to keep it.</h1>"), std::string::npos)
      << Body();
  EXPECT_NE(Body().find(">Acme</td>"), std::string::npos);
  EXPECT_EQ(Body().find("<input type=\"text\""), std::string::npos) << "the row is shown, not edited";
  const TPostedForm remove = FormOf(Body());
  EXPECT_EQ(remove.action, "/admin/mail/companies?key=1&action=12&do=R");
  ASSERT_FALSE(cookie.empty()) << "the page started a session for its form";
  EXPECT_EQ(remove.token.size(), 32u);
  // The same form, sent back with its token, removes company 1 and answers See Other.
  Request("POST " + remove.action, "Perform=OK&token=" + remove.token);
  EXPECT_EQ(system->Session().StatusIndex, kStatusSeeOther);
  EXPECT_EQ(tables->Dump(r::piCompany), std::vector<std::string>{"2|Beta & <Co>|F|T"});

  // An update asked for by GET shows the row's form, posting to that update.
  Request("GET /admin/mail/companies?action=12&do=U&key=2&Name=Evil");
  EXPECT_NE(Body().find("<h1>Enter the company info in the form.</h1>"), std::string::npos);
  const TPostedForm edit = FormOf(Body());
  EXPECT_EQ(edit.action, "/admin/mail/companies?key=2&action=12&do=U");
  EXPECT_NE(Body().find("value=\"Beta &amp; &lt;Co&gt;\""), std::string::npos);
  Request("POST " + edit.action, "Name=Beta&Bounce=ON&Perform=OK&token=" + edit.token);
  EXPECT_EQ(tables->Dump(r::piCompany), std::vector<std::string>{"2|Beta|F|T"});
}

// Each case starts from fresh tables and appends Perform=OK. It must come back with status OK, no
// redirect and unchanged tables, with the escaped message in an error paragraph and the typed
// value shown again. The form must post to the same update path, with all slots free.
// "99999999999" gets the same message as "0". A duplicate key is refused both on insert and when
// changing 5 to 7, and popmail users compare regardless of case ("ANN" matches "ann" for account
// 5).
TEST_F(MailPagesTest, FormInputIsCheckedBeforeTheTables) {
  const struct {
    const char* request;
    const char* body;
    int pool;
    const char* message;
    const char* shownAgain;  // a value of the form as it comes back
  } kCases[] = {
      {"/admin/mail/accounts?action=32&do=U", "No=&Name=Cy", r::piAccount, "Enter &quot;No&quot;.",
       "value=\"Cy\""},
      {"/admin/mail/accounts?action=32&do=U", "No=x9&Name=Cy", r::piAccount,
       "Enter &quot;No&quot; as a whole number above 0.", "value=\"x9\""},
      {"/admin/mail/accounts?action=32&do=U", "No=0", r::piAccount,
       "Enter &quot;No&quot; as a whole number above 0.", "value=\"0\""},
      {"/admin/mail/accounts?action=32&do=U", "No=99999999999", r::piAccount,
       "Enter &quot;No&quot; as a whole number above 0.", "value=\"99999999999\""},
      {"/admin/mail/accounts?action=32&do=U", "No=7&Name=Twin&Active=ON", r::piAccount,
       "Another entry has this key already (7)", "checked"},
      {"/admin/mail/accounts?action=32&do=U&key=5", "No=7&Name=Ann", r::piAccount,
       "Another entry has this key already (7)", "value=\"Ann\""},
      {"/admin/mail/accounts?action=32&do=U&key=5", "No=5&Level=high", r::piAccount,
       "Enter &quot;Level&quot; as a whole number.", "value=\"high\""},
      {"/admin/mail/companies?action=12&do=U&key=1", "Name=", r::piCompany, "Enter &quot;Name&quot;.",
       "value=\"\""},
      {"/admin/mail/companies?action=12&do=U", "Name=123456789012345678901234567890123456789012345678901",
       r::piCompany, "&quot;Name&quot; takes at most 50 characters.", "value=\"1234567890"},
      // Domain names are unique whatever their case, in any company.
      {"/admin/mail/domains?action=22&do=U&key=2", "Name=ACME.example", r::piDomain,
       "Another entry has this key already (2;ACME.example)", "value=\"ACME.example\""},
      {"/admin/mail/aliases?action=42&do=U", "Name=sales", r::piAlias,
       "This form lacks the entry it belongs to", "value=\"sales\""},
      {"/admin/mail/popmails?action=52&do=U&key=5&acctag=5", "Mailserver=pop.example&User=ANN",
       r::piExtAccount, "Another entry has this key already", "value=\"ANN\""},
      {"/admin/mail/popmails?action=52&do=U&key=5&acctag=5", "Mailserver=p&User=u&Interval=5m",
       r::piExtAccount, "Enter &quot;Interval&quot; as a whole number.", "value=\"5m\""},
      {"/admin/mail/maillist?action=62&do=U&key=list;1", "Forward+User=&Forward+Domain=x.example",
       r::piMaillist, "Enter &quot;Forward User&quot;.", "value=\"x.example\""},
  };
  for (const auto& c : kCases) {
    tables = std::make_unique<testing::TWebTestTables>();
    Fill("Beta & <Co>");
    const std::vector<std::string> before = tables->Dump(c.pool);
    Request(std::string("POST ") + c.request, std::string(c.body) + "&Perform=OK");
    EXPECT_EQ(exceptionText, "") << c.request << " " << c.body;
    EXPECT_EQ(system->Session().StatusIndex, kStatusOK) << c.request << " " << c.body;
    EXPECT_EQ(system->Session().RedirectURL, "") << c.request << " " << c.body;
    EXPECT_EQ(tables->Dump(c.pool), before) << c.request << " " << c.body;
    const std::string body = Body();
    EXPECT_NE(body.find("<p class=\"ErrorTextStyle\">" + std::string(c.message)), std::string::npos)
        << c.request << " " << c.body << "\n" << body;
    EXPECT_NE(body.find(c.shownAgain), std::string::npos) << c.request << " " << c.body;
    // The form comes back under its own description and posts to the same update.
    EXPECT_EQ(body.find("updated"), std::string::npos) << body;
    EXPECT_EQ(FormOf(body).action.substr(0, std::string(c.request).find('?')),
              std::string(c.request).substr(0, std::string(c.request).find('?')));
    EXPECT_EQ(tables->FreeSlots(), std::vector<int>(9, 4)) << c.request;
  }
  // Editing a row without changing its key is no clash with itself (other letter case too).
  Request("POST /admin/mail/aliases?action=42&do=U&key=postmaster;1", "Name=POSTMASTER&Perform=OK");
  EXPECT_EQ(system->Session().StatusIndex, kStatusSeeOther) << Body();
  EXPECT_EQ(tables->Dump(r::piAlias).front().substr(0, 13), "POSTMASTER|1|");
}

// A token is spent by its first successful post. The same body and token sent again answer See
// Other to a list with done=again and change nothing.
TEST_F(MailPagesTest, AFormSentTwiceChangesDataOnce) {
  // The "Make new company" form, sent, then sent again as the browser sends it after Back.
  cookie = "";
  Request("GET /admin/mail/companies?action=11&steps=12&do=U");
  const TPostedForm form = FormOf(Body());
  ASSERT_EQ(form.token.size(), 32u) << Body();
  const std::string body = "Name=BackButtonCo&Bounce=ON&Perform=OK&token=" + form.token;
  Request("POST " + form.action, body);
  EXPECT_EQ(system->Session().StatusIndex, kStatusSeeOther);
  const std::string done = system->Session().RedirectURL;
  EXPECT_NE(done.find("/admin/mail/companies?action=10"), std::string::npos) << done;
  EXPECT_NE(done.find("done=12"), std::string::npos) << done;
  const std::vector<std::string> once = tables->Dump(r::piCompany);
  EXPECT_EQ(once.back(), "3|BackButtonCo|F|T");
  for (int again = 0; again < 2; ++again) {
    Request("POST " + form.action, body);
    EXPECT_EQ(system->Session().StatusIndex, kStatusSeeOther);
    EXPECT_NE(system->Session().RedirectURL.find("done=again"), std::string::npos);
    EXPECT_EQ(tables->Dump(r::piCompany), once);
  }
  // Where it leads: the list with the row, saying what happened.
  Request("GET " + done.substr(std::string("http://mail.example").size()));
  EXPECT_NE(Body().find("<h1>Company updated.</h1>"), std::string::npos) << Body();
  EXPECT_NE(Body().find(">BackButtonCo</a>"), std::string::npos);
  Request("GET /admin/mail/companies?action=10&steps=11;12&do=U&done=again");
  EXPECT_NE(Body().find("<h1>This form had been sent already: nothing was changed."), std::string::npos);
  // Two forms of one session are two submissions; a token of an ended session is none.
  Request("GET /admin/mail/companies?action=11&steps=12&do=U");
  const TPostedForm second = FormOf(Body());
  Request("GET /admin/mail/companies?action=11&steps=12&do=U");
  const TPostedForm third = FormOf(Body());
  EXPECT_NE(second.token, third.token);
  Request("POST " + third.action, "Name=Third&Perform=OK&token=" + third.token);
  Request("POST " + second.action, "Name=Second&Perform=OK&token=" + second.token);
  EXPECT_EQ(tables->Count(r::piCompany), 5);
  Request("GET /admin/mail/companies?action=11&steps=12&do=U");
  const TPostedForm late = FormOf(Body());
  // After logout, the session's unused token is refused with Forbidden, and the count stays at 5.
  sessions->Logout(cookie);
  Request("POST " + late.action, "Name=Late&Perform=OK&token=" + late.token);
  EXPECT_EQ(system->Session().StatusIndex, kStatusForbidden);
  EXPECT_EQ(tables->Count(r::piCompany), 5);
}

// Each page must show the row's "shown" text yet not contain the stored password. For the popmail,
// "pw" is searched in quotes, the way an attribute value would hold it.
TEST_F(MailPagesTest, PasswordsNeverReachAPage) {
  const struct {
    const char* page;
    const char* shown;  // of the row, so the page is the row's
    const char* stored;
  } pages[] = {
      {"GET /admin/mail/accounts?action=31&steps=32&do=U&key=5", "Ann Admin", "Secret"},
      {"GET /admin/mail/accounts?action=32&do=U&key=5", "Ann Admin", "Secret"},
      {"GET /admin/mail/accounts?action=32&do=R&key=5", "Ann Admin", "Secret"},
      {"GET /admin/mail/popmails?action=51&steps=52&do=U&key=pop.example;ann;5", "pop.example",
       "\"pw\""},
  };
  for (const auto& p : pages) {
    Request(p.page);
    EXPECT_NE(Body().find(p.shown), std::string::npos) << p.page << Body();
    EXPECT_EQ(Body().find(p.stored), std::string::npos) << p.page << "\n" << Body();
  }
  Request("GET /admin/mail/accounts?action=31&steps=32&do=U&key=5");
  EXPECT_NE(Body().find("<input type=\"password\" name=\"Password\" value=\"\""), std::string::npos)
      << Body();
  // Sent back empty, the password stays; typed, it changes. The same for a popmail.
  Request("POST /admin/mail/accounts?action=32&do=U&key=5", "No=5&Name=Ann&Password=&Perform=OK");
  EXPECT_EQ(tables->Dump(r::piAccount)[0].substr(0, 14), "5|Ann|Secret||");
  Request("POST /admin/mail/accounts?action=32&do=U&key=5", "No=5&Name=Ann&Password=New1&Perform=OK");
  EXPECT_EQ(tables->Dump(r::piAccount)[0].substr(0, 12), "5|Ann|New1||");
  Request("POST /admin/mail/popmails?action=52&do=U&key=pop.example;ann;5",
          "Mailserver=pop.example&User=ann&Password=&Interval=15&Perform=OK");
  EXPECT_EQ(tables->Dump(r::piExtAccount)[0].substr(0, 19), "pop.example|ann|pw|");
  // A failed check brings the form back without the password that was typed.
  Request("POST /admin/mail/accounts?action=32&do=U&key=5", "No=5&Level=high&Password=Typed9&Perform=OK");
  EXPECT_NE(Body().find("ErrorTextStyle"), std::string::npos);
  EXPECT_EQ(Body().find("Typed9"), std::string::npos);
}

// These forms run the domain and local-part checks on the named fields, with the same message
// starts as the field checks themselves; each comes back with status OK and nothing stored.
TEST_F(MailPagesTest, NamesOfAddressesAreChecked) {
  const struct {
    const char* request;
    const char* body;
    int pool;
    const char* message;
  } kCases[] = {
      {"/admin/mail/domains?action=22&do=U&key=2", "Name=not+a+domain!!", r::piDomain,
       "&quot;Name&quot; must be a domain name"},
      {"/admin/mail/domains?action=22&do=U&key=2", "Name=-x.example", r::piDomain,
       "&quot;Name&quot; must be a domain name"},
      {"/admin/mail/aliases?action=42&do=U&key=7&acctag=7&comtag=2",
       "Name=bad+name+with+spaces%40x", r::piAlias, "&quot;Name&quot; must be what comes before the @"},
      {"/admin/mail/aliases?action=42&do=U&key=postmaster;1", "Name=.post", r::piAlias,
       "&quot;Name&quot; must be what comes before the @"},
      {"/admin/mail/maillist?action=62&do=U&key=list;1", "Forward+User=a+b&Forward+Domain=c.example",
       r::piMaillist, "&quot;Forward User&quot; must be what comes before the @"},
      {"/admin/mail/maillist?action=62&do=U&key=list;1", "Forward+User=cy&Forward+Domain=c_example",
       r::piMaillist, "&quot;Forward Domain&quot; must be a domain name"},
  };
  for (const auto& c : kCases) {
    const std::vector<std::string> before = tables->Dump(c.pool);
    Request(std::string("POST ") + c.request, std::string(c.body) + "&Perform=OK");
    EXPECT_EQ(system->Session().StatusIndex, kStatusOK) << c.body;
    EXPECT_EQ(tables->Dump(c.pool), before) << c.body;
    EXPECT_NE(Body().find("<p class=\"ErrorTextStyle\">" + std::string(c.message)), std::string::npos)
        << c.body << "\n" << Body();
  }
  // Good names pass: an alias with the characters an address allows.
  Request("POST /admin/mail/aliases?action=42&do=U&key=7&acctag=7&comtag=2",
          "Name=o%27neil.sales%2Bx&Perform=OK");
  // The posted %27 and %2B decode to "'" and "+", both allowed in a local part, so the alias is
  // stored as "o'neil.sales+x".
  EXPECT_EQ(system->Session().StatusIndex, kStatusSeeOther) << Body();
  EXPECT_EQ(tables->Dump(r::piAlias).back().substr(0, 18), "o'neil.sales+x|2|7");
}

// A list that belongs to one company or account, opened without its key, says what to choose
// first. It links to the parent list with its own action put in front of the steps, so the
// domains' "21;22" become "20;21;22" on the company list. A maillist needs a company and then an
// alias, so its link puts 40 and 60 in front.
TEST_F(MailPagesTest, ListsOfOneCompanyOrAccountSayWhatToChooseFirst) {
  const struct {
    const char* uri;
    const char* says;
    const char* link;
  } cases[] = {
      {"/admin/mail/domains?action=20&steps=21;22&do=U", "Choose a company first.",
       "/admin/mail/companies?action=10&steps=20;21;22&do=U"},
      {"/admin/mail/popmails?action=50&steps=51;52&do=U", "Choose an account first.",
       "/admin/mail/accounts?action=30&steps=50;51;52&do=U"},
      {"/admin/mail/maillist?action=60&steps=61;62&do=U",
       "Choose a company and then a maillist alias first.",
       "/admin/mail/companies?action=10&steps=40;60;61;62&do=U"},
      // The menu's entries themselves open the lists without an action.
      {"/admin/mail/domains", "Choose a company first.",
       "/admin/mail/companies?action=10&steps=20;21;22&do=U"},
      {"/admin/mail/popmails", "Choose an account first.",
       "/admin/mail/accounts?action=30&steps=50;51;52&do=U"},
      {"/admin/mail/maillist", "Choose a company and then a maillist alias first.",
       "/admin/mail/companies?action=10&steps=40;60;61;62&do=U"},
  };
  for (const auto& c : cases) {
    Request(std::string("GET ") + c.uri);
    EXPECT_NE(Body().find(std::string("<h1>") + c.says + "</h1>"), std::string::npos) << Body();
    EXPECT_NE(Body().find(std::string("href=\"http://mail.example") + c.link + "\""), std::string::npos)
        << Body();
  }
  // With the company named, the list is shown.
  Request("GET /admin/mail/domains?action=20&steps=21;22&do=U&key=1");
  EXPECT_NE(Body().find(">acme.example</a>"), std::string::npos) << Body();
}

// Each log line's message follows " : ", and the text kept runs to the last character that is not
// CR. Removing a key that matches no row logs nothing, and a changed key logs both the new and the
// old key.
TEST_F(MailPagesTest, ChangesAreLoggedWithWhoAndWhat) {
  const std::string log = folder + "admin_changes.log";
  ASSERT_TRUE(core::OpenLog(log));
  Request("POST /admin/mail/domains?action=22&do=U&key=2", "Name=new.example&Perform=OK");
  Request("POST /admin/mail/domains?action=22&do=U&key=2;new.example", "Name=newer.example&Perform=OK");
  Request("POST /admin/mail/accounts?action=32&do=R&key=7", "Perform=OK");
  Request("POST /admin/mail/accounts?action=32&do=R&key=99", "Perform=OK");  // nothing to log
  core::CloseLog();
  std::ifstream file(log);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    const size_t at = line.find(" : ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 3, line.find_last_not_of("\r") - at - 2));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Web administration from 127.0.0.1: made domain 2;new.example",
                       "Web administration from 127.0.0.1: changed domain 2;newer.example (was "
                       "2;new.example)",
                       "Web administration from 127.0.0.1: removed account 7",
                   }));
}

// A reference skeleton is taken from pages whose stored values are a plain "x". The same pages,
// with kHostileValue in the second company's name and in an alias's name and description, must
// give the same skeleton and no "<script", so stored text adds no markup.
TEST_F(MailPagesTest, HostileStoredValuesStayText) {
  const char* uris[] = {
      "/admin/mail/companies?action=10",
      "/admin/mail/companies?action=11&key=2",
      "/admin/mail/aliases?action=40&key=2",
  };
  std::vector<std::string> benign;
  tables = std::make_unique<testing::TWebTestTables>();
  Fill("x");
  tables->Insert(r::piAlias, {{r::alias::name, S("x")}, {r::alias::companyno, 2},
                              {r::alias::description, S("x")}});
  for (const char* uri : uris) {
    Request(std::string("GET ") + uri);
    benign.push_back(testing::MarkupSkeleton(Body()));
  }
  tables = std::make_unique<testing::TWebTestTables>();
  Fill(testing::kHostileValue);
  tables->Insert(r::piAlias, {{r::alias::name, S(testing::kHostileValue)},
                              {r::alias::companyno, 2},
                              {r::alias::description, S(testing::kHostileValue)}});
  for (size_t i = 0; i < std::size(uris); ++i) {
    Request(std::string("GET ") + uris[i]);
    EXPECT_EQ(testing::MarkupSkeleton(Body()), benign[i]) << uris[i];
    EXPECT_EQ(Body().find("<script"), std::string::npos) << uris[i];
  }
}

}  // namespace
}  // namespace tovenmarsh::web
