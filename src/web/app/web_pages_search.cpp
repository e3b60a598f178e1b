// The search results and the document view.
#include "web/app/web_pages_search.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/str_utils.h"
#include "fulltext/query_compiler.h"
#include "mail/message/mail_address.h"
#include "platform/exception.h"
#include "web/app/web_app.h"
#include "web/app/web_form.h"
#include "web/app/web_pages_mail_entities.h"
#include "web/app/web_styles.h"
#include "web/app/web_table.h"
#include "web/app/web_template.h"
#include "web/html/html_text.h"
#include "web/html/html_link.h"
#include "web/http/login_session.h"

namespace tovenmarsh::web {

namespace doc = resources::document;

namespace {

// The level of the login session that the request carries; 0 for none.
int SessionLevel(const THTTPSession& session) {
  // Without a session system or a session id, the request counts as level 0.
  const std::shared_ptr<TSessionSystem> sessions = SessionList();
  if (!sessions || session.SessionId.empty()) return 0;
  return sessions->FindById(session.SessionId).UserLevel;
}

// The received time of the row the document table's cursor stands on.
std::string CreatedText(resources::TDatabaseResource& documents) {
  return mailpages::FieldText(documents.Definition(), documents.Table(), doc::created, true);
}

// An address field as its addresses ("a@x,b@y"), whatever form a row holds it in.
std::string AddressesText(resources::TDatabaseResource& documents, int field) {
  return mail::AddressList(documents.Table().GetString(field));
}

// Shown when the text is blank, even if dates were given.
constexpr const char* kTypeWords =
    "Type one or more words to search for; the dates only narrow a search down.";
constexpr const char* kDateForm = "Type a date as 2026-12-31, 31.12.2026 or 12/31/2026.";

// The search form again, holding what was typed, under a line that says what to type.
void SearchFormWithMessage(THTTPSession& session, const std::string& message) {
  // Loads searchform.html from the web folder and writes back what was typed, so nothing has to be
  // typed again.
  TWebTemplate form;
  form.LoadFromFile(session.Settings().webFolder, "searchform.html");
  std::string html = form.Text();
  for (const char* name : {"text", "fromdate", "todate"}) {
    const std::string field = std::string("name=\"") + name + "\"";
    // Adds a value attribute right after each name="…" of the three fields, escaped with
    // HTMLAttribute.
    html = core::ReplaceAll(html, field, field + " value=\"" + HTMLAttribute(session.GetQueryValue(name)) + "\"", false);
  }
  // The message is escaped with HTMLEscape, since it can quote the text or date that was typed.
  ReplaceInBody(session, "#content", "<p class=\"SearchMessage\"><b>" + HTMLEscape(message) + "</b></p>\r\n" + html);
  ReplaceInBody(session, "#description", "Search for information in mail database.");
}

// What is wrong with the request, in words for the one who typed it; "" when it can be run.
std::string SearchRequestFault(const std::string& text, const std::string& fromDate, const std::string& toDate) {
  // A blank date is allowed and does not narrow the search. Any other date must be readable, and
  // the dates are checked before the text, so a bad date is reported even when no words were
  // typed.
  for (const std::string* date : {&fromDate, &toDate}) {
    if (date->find_first_not_of(" \t") != std::string::npos && !archive::SearchDateReadable(*date)) return "The date \"" + *date + "\" cannot be read. " + kDateForm;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return kTypeWords;
  return {};
}

}  // namespace

// The searchTables object is made once for each call of this function and is shared by every
// request that the returned handler serves.
TActionHandler SearchResultsPage(std::function<archive::TTextIndexEnvironment()> environment) {
  // The searches of this page keep their open word-index tables for each other.
  auto searchTables = std::make_shared<archive::TSearchTables>();
  return [environment = std::move(environment), searchTables](THTTPSession& session, int&) {
    const std::string text = session.GetQueryValue("text");
    const std::string fromDate = session.GetQueryValue("fromdate");
    const std::string toDate = session.GetQueryValue("todate");
    const int offset = std::max(0, core::TextToInt(session.GetQueryValue("ls")));
    const bool securityOn = AppParameters().GetBool("SecurityOn");
    if (const std::string fault = SearchRequestFault(text, fromDate, toDate); !fault.empty()) {
      SearchFormWithMessage(session, fault);
      return;
    }
    resources::TResourceLease<> lease(AppPool(), resources::piDocument);
    resources::TDatabaseResource& documents = *lease;
    std::vector<int> hits;
    // The environment is asked for again on each request; when it brings no tables of its own, the
    // page's shared ones are used.
    archive::TTextIndexEnvironment searched = environment();
    if (!searched.searchTables) searched.searchTables = searchTables;
    try {
      // Returns the numbers of the matching documents. With SecurityOn off, the level passed is 0.
      hits = archive::SearchDocuments(searched, text, session.GetQueryValue("sortorder"), fromDate, documents, securityOn,
                             securityOn ? SessionLevel(session) : 0, toDate);
    } catch (const fulltext::EExpression& e) {
      // A search text that the query compiler cannot read brings the form back with the compiler's
      // own message inside.
      SearchFormWithMessage(session, std::string("The search text cannot be read (") + e.what() +
                                         "). Type words, \"a phrase in quotes\", and AND, OR, NOT between "
                                         "words or in front of one; close every quote and parenthesis.");
      return;
    } catch (const platform::EConvertError&) {
      SearchFormWithMessage(session, kDateForm);
      return;
    }

    TWebTable page;
    page.Attributes = &OverviewAttributes();
    // The number of rows on this page: with 30 hits, ls=24 and pages of 12, it is 6; with ls past
    // the hits, it is 0.
    const int shown = std::clamp(static_cast<int>(hits.size()) - offset, 0, kListPageRows);
    page.SetSize(5, shown);
    const char* const headers[] = {"No", "Description", "To", "From", "Recieved"};
    for (int c = 0; c < 5; ++c) page.Column(c).Caption = headers[c];
    // The caption counts all hits, not just the ones shown on this page.
    page.Caption = "Searched for \"" + text + "\" and found " + core::IntToText(static_cast<long long>(hits.size())) +
                   " entries.";
    resources::TTableAccess& table = documents.Table();
    int row = 0;
    for (int i = offset; i < offset + shown; ++i) {
      const int number = hits[static_cast<size_t>(i)];
      // A hit whose row can no longer be found is skipped. Only found rows advance row, so the
      // table rows sized for it stay blank at the end.
      if (!table.FindKey({number})) continue;
      const std::string key = core::IntToText(number);
      page.Cell(0, row).Text = key;
      // The view leads back to this page of these results.
      page.Cell(0, row).Link = BuildURL(LinkHost(session), "/viewdocument", {"key", "text", "ls"},
                                        {key, text, core::IntToText(offset)}, "", true);
      page.Cell(1, row).Text = table.GetString(doc::description);
      page.Cell(2, row).Text = AddressesText(documents, doc::to);
      page.Cell(3, row).Text = AddressesText(documents, doc::from);
      page.Cell(4, row).Text = CreatedText(documents);
      ++row;
    }
    if (offset > 0) {
      page.AddLink("Prev", "Prev",
                   SameURLLink(session, {"ls"}, {core::IntToText(std::max(0, offset - kListPageRows))}, true));
    }
    // Next appears only while hits remain beyond this page.
    if (offset + kListPageRows < static_cast<int>(hits.size())) {
      page.AddLink("Next", "Next", SameURLLink(session, {"ls"}, {core::IntToText(offset + kListPageRows)}, true));
    }
    ReplaceInBody(session, "#content", page.GetHTML());
    ReplaceInBody(session, "#description", "View search results.");
  };
}

void ViewDocumentPage(THTTPSession& session, int&) {
  resources::TResourceLease<> lease(AppPool(), resources::piDocument);
  resources::TDatabaseResource& documents = *lease;
  resources::TTableAccess& table = documents.Table();
  documents.Reset();
  const int number = core::TextToInt(session.GetQueryValue("key"));
  TWebForm form;
  form.GetMethod = true;
  // With SecurityOn off, any document that exists is shown.
  const bool securityOn = AppParameters().GetBool("SecurityOn");
  // A document above the user's level is not shown, whoever names its number.
  const bool shown =
      table.FindKey({number}) && (!securityOn || table.GetInt(doc::level) <= SessionLevel(session));
  // When the document is not shown, the form holds only the Back button.
  if (shown) {
    const resources::TAppTableDef& def = documents.Definition();
    form.AddField("No", core::IntToText(number), wkText, 10);
    form.AddField("Description", table.GetString(doc::description), wkText, mailpages::FieldWidth(def, doc::description));
    form.AddField("To", AddressesText(documents, doc::to), wkText, mailpages::FieldWidth(def, doc::to));
    form.AddField("From", AddressesText(documents, doc::from), wkText, mailpages::FieldWidth(def, doc::from));
    form.AddField("Recieved", CreatedText(documents), wkText, 20);
    // The form shows line breaks of a plain field itself.
    form.AddField("Content", table.GetString(doc::content), wkText, 80);
  }
  const std::string text = session.GetQueryValue("text");
  const std::string ls = session.GetQueryValue("ls");
  // The Back link carries ls only when one came with the request, so a view without ls goes back
  // to the first page.
  std::vector<std::string> names{"text"};
  std::vector<std::string> values{text};
  if (!ls.empty()) {
    names.emplace_back("ls");
    values.push_back(ls);
  }
  form.AddButton("Back", "Back", BuildURL(LinkHost(session), "/searchfor", names, values, "", true));
  ReplaceInBody(session, "#content", form.GetHTML());
  // A number that names no document (or none the user may read) must not look like an empty one.
  ReplaceInBody(session, "#description", shown ? "View document." : "No such document.");
}

}  // namespace tovenmarsh::web
