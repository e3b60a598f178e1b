// The administration and search application's frame: the navigation scheme (action, steps,
// do, key, ls), the page frame built from template.html, the default content, the substitution
// of the navigation placeholders, the exception page, the menu and the registration of every
// action and of the protected areas.
//
// Contract:
// - Every data value that reaches a page goes through the building blocks (web_table.h,
//   web_form.h), which escape it; the placeholders "#newurl" and "#sameurl" become query
//   texts whose names and values are percent-encoded, so a value can neither add parameters
//   nor markup. The exception page shows the message as escaped text.
// - The protected areas are replaced as a whole (SetProtectedAreas), so a request on another
//   thread sees the old set or the new one, never none in between.
// - The application's surroundings (pool, configuration, template, log, search page) come
//   from a TWebAppContext, so the pages can run over any tables and files; the web folder,
//   version and host names from the settings of the request's session (web_settings.h).
// - Links, form actions and redirects name the configured WebServer, else the host (and port)
//   the request's Host header names, else the short host name.
// - Data changes only by POST with a form token of the browser's session: every POST form
//   carries one of its own (the "#token" placeholder that the last phase fills, starting an
//   anonymous session for a browser that has none), good for one submission. A POST to an
//   update without a token of the session is refused with 403; the same form sent again
//   changes nothing and leads where the first submission led, saying so. An update asked for
//   by GET shows what it would do with a form that posts it.
// - An update answers 303 to the list or entry it changed, whose page says what was done.
// - While SecurityOn is off the administration and search areas answer only clients on the
//   loopback address.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/system_parameters.h"
#include "platform/string_list.h"
#include "resources/resource_pool.h"
#include "web/http/http_system.h"
#include "web/http/login_session.h"
#include "web/app/web_menu.h"

namespace tovenmarsh::web {

// Rows per list page.
constexpr int kListPageRows = 12;

struct TWebAppContext {
  // The pool the pages borrow table resources from; the process pool when empty.
  std::function<resources::TResourcePool&()> Pool;
  // The configuration the pages read and the system pages save (required: the start hands in
  // the installation's).
  core::TSystemParameters* Parameters = nullptr;
  // The text of template.html; read from the web folder when empty.
  std::function<std::string()> LoadTemplate;
  // The log file's lines; core::ReadLogFile when empty.
  std::function<void(platform::TStringList&)> ReadLog;
  // The search pages (registered only when given): the form that also serves as the default
  // content, the results and the document view.
  TActionHandler SearchForm;
  TActionHandler SearchResults;
  TActionHandler ViewDocument;
};

// The installed context with its defaults filled in (valid between RegisterWebApplication and
// FreeWebApplication). AppParameters raises std::logic_error outside that time.
resources::TResourcePool& AppPool();
core::TSystemParameters& AppParameters();
// The page template: the context's, else template.html of the session's web folder.
std::string AppTemplate(const THTTPSession& session);
void AppReadLog(platform::TStringList& list);

// The text of an action code; "" for a code without one.
std::string GetActionDescription(int code);

// The host that the request's links name, from the session's settings: WebServer when
// configured, else the request's Host header when it is a plausible host (and port), else the
// short host name.
std::string LinkHost(const THTTPSession& session);

// BuildURL for the request path with the given pairs and the trailing placeholder "#newurl"
// (the next step) or "#sameurl" (this page again).
std::string NewURLLink(const THTTPSession& session, const std::vector<std::string>& names,
                       const std::vector<std::string>& values, bool withHttp);
std::string SameURLLink(const THTTPSession& session, const std::vector<std::string>& names,
                        const std::vector<std::string>& values, bool withHttp);
// "http://" and the web server's name and "/": where an update or a cancel leads.
std::string SiteRootURL(const THTTPSession& session);

// Replaces the page's description (the action's, or the "#description" placeholder) by text.
void SetPageDescription(THTTPSession& session, const std::string& text);

// A new form token of the browser's session (good for one submission), starting an anonymous
// session (and setting its cookie) when the request names no live one; "" without a session
// list.
std::string FormToken(THTTPSession& session);
// Spends the posted "token" of the session the request's cookie names.
TFormTokenUse UseFormToken(const THTTPSession& session);

// The value of "done" that tells a page a form had been sent before and changed nothing.
inline constexpr const char* kDoneAgain = "again";
inline constexpr const char* kSentAgainText =
    "This form had been sent already: nothing was changed. This is how things stand now.";
// What the page an update leads to says of it: the description of the update's action code
// ("Company updated."), the text for kDoneAgain, or "".
std::string DoneText(const std::string& done);
// The absolute URL of path with the pairs and "done" (where an update leads).
std::string DoneURL(const THTTPSession& session, const std::string& path,
                    std::vector<std::string> names, std::vector<std::string> values,
                    const std::string& done);
// Answers the request with 403: a form without a valid token changes nothing.
void RefuseForm(THTTPSession& session);

// "/search": the form of searchform.html from the web folder as the page's content, with the
// description "Search for information in mail database.".
void SearchFormPage(THTTPSession& session, int& stop);

// "/logout": ends the session the cookie names and clears the cookie. With security on it
// answers 401 with the challenge, so that the browser forgets the Basic credentials it keeps
// and the next protected page asks for a login; when the prompt this brings up is answered
// (the request carries credentials and the cookie kLogoutCookie that the 401 set), the new
// login stands and the browser goes to the site root. Without security: to the site root.
void LogoutPage(THTTPSession& session);
// Set by the logout's 401 for a few minutes: its prompt has been shown.
inline constexpr const char* kLogoutCookie = "tmlogout";

// Replaces every occurrence of tag in the response body by value (Content-Length follows).
void ReplaceInBody(THTTPSession& session, const std::string& tag, const std::string& value);
bool BodyContains(const THTTPSession& session, const std::string& tag);

// A parameter of the submitted form: the post body of a POST, the query otherwise.
std::string FormValue(THTTPSession& session, const std::string& name);

// The texts that replace "#newurl" and "#sameurl" in the request's page.
std::string NextStepText(const THTTPSession& session);
std::string SameStateText(const THTTPSession& session);

// Phase handlers.
void PageFrameHandler(THTTPSession& session, int& stop);
void DefaultContentHandler(THTTPSession& session, int& stop);
void URLSubstitutionHandler(THTTPSession& session, int& stop);
// The exception-page hook.
void ExceptionPage(THTTPSession& session, const std::exception& e);

// Logs a change made through the administration pages: who made it (the logged-in user, else
// the client's address) and what (the table and key, as text).
void LogAdminChange(const THTTPSession& session, const std::string& what);

// The level of the login session the request was admitted with (0 without one).
int LoginLevel(const THTTPSession& session);

// The application's menu (empty before registration).
const TWebMenu& WebMenu();
// The menu the request's user may follow: without the administration when security is on and
// the login's level is below AdminLevel.
const TWebMenu& WebMenuFor(const THTTPSession& session);
// The whole menu, or (withAdmin off) only what a user below AdminLevel may open.
std::unique_ptr<TJavaScriptMenu> BuildWebMenu(bool withAdmin = true);

// The protected areas of the given configuration: when SecurityOn is off the administration
// and search areas ("/admin", "/search", "/viewdocument") for loopback clients only, else "/"
// at UserLevel and "/admin" at AdminLevel, realm "tovenmarsh".
std::vector<TProtectedArea> ProtectedAreasFor(const core::TSystemParameters& parameters);
// Replaces the protected areas by those of the application's configuration.
void RegisterProtectedAreas();

// Installs the context, the exception page, every action, the menu and the protected areas.
// Raises std::invalid_argument for a context without Parameters.
void RegisterWebApplication(TWebAppContext context);
// Frees the menu and the context (StopHTTPServer's clean-up).
void FreeWebApplication();

}  // namespace tovenmarsh::web
