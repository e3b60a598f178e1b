// The registration of the web application: the exception page, every action with its page,
// the menu and the protected areas.
// Implements the registration calls of web/app/web_app.h.
#include <functional>
#include <stdexcept>
#include <utility>

#include "web/app/web_app.h"
#include "web/app/web_pages_mail.h"
#include "web/app/web_pages_system.h"

namespace tovenmarsh::web {

namespace detail {
// Shared holder of the installed context: RegisterWebApplication fills it and FreeWebApplication
// empties it.
std::unique_ptr<TWebAppContext>& AppContext();  // web_app.cpp
}  // namespace detail

namespace {

// Function-local static holder of the full menu. It stays null until RegisterWebApplication builds
// it and is reset by FreeWebApplication. WebMenu falls back to an empty menu while it is null.
std::unique_ptr<TJavaScriptMenu>& Menu() {
  static std::unique_ptr<TJavaScriptMenu> menu;
  return menu;
}

// The menu of a user below the administration's level: without the "/admin" entries.
std::unique_ptr<TJavaScriptMenu>& UserMenu() {
  static std::unique_ptr<TJavaScriptMenu> menu;
  return menu;
}

using TPage = void (*)(THTTPSession&);

// Adapts a page that takes only the session to the action handler's signature. The handler ignores
// the int& argument.
TActionHandler Page(TPage page) {
  return [page](THTTPSession& session, int&) { page(session); };
}

// Binds the entity by value, so one mail page function serves all six tables.
TActionHandler MailPage(void (*page)(TMailEntity, THTTPSession&), TMailEntity entity) {
  return [page, entity](THTTPSession& session, int&) { page(entity, session); };
}

// The page the update wrapper calls when a mail form's token was already spent.
std::function<void(THTTPSession&)> MailSentAgainPage(TMailEntity entity) {
  return [entity](THTTPSession& session) { MailSentAgain(entity, session); };
}

// An update runs only for a form that carries a fresh token of the session; the same form
// sent again (its token spent) changes nothing and goes where the first one went; any other
// request is refused.
TActionHandler Update(TActionHandler update, std::function<void(THTTPSession&)> again) {
  // Traces: a POST whose token is fresh runs the update. A POST whose token is spent runs `again`
  // instead. A GET never consults the token, because its use is Unknown, so it is refused. The
  // update itself therefore never has to check the method or the token.
  return [update = std::move(update), again = std::move(again)](THTTPSession& session, int& stop) {
    const TFormTokenUse use =
        session.MethodCode == hmPOST ? UseFormToken(session) : TFormTokenUse::Unknown;
    if (use == TFormTokenUse::Spent) {
      again(session);
      return;
    }
    if (use != TFormTokenUse::Fresh) {
      RefuseForm(session);
      return;
    }
    update(session, stop);
  };
}

// Registers consecutive action codes per entity: firstCode 10 gives "10" for the list, "11" for
// the form and "12" for the update. The same code "12" is registered twice, once for POST behind
// the token check and once for GET, where it only shows the confirm page.
void RegisterMailPages(const char* path, int firstCode, TMailEntity entity) {
  const std::string list = std::to_string(firstCode);
  const std::string form = std::to_string(firstCode + 1);
  const std::string update = std::to_string(firstCode + 2);
  RegisterAction(path, hmGET, list, 1, MailPage(MailListPage, entity));
  RegisterAction(path, hmGET, form, 1, MailPage(MailFormPage, entity));
  RegisterAction(path, hmPOST, update, 1,
                 Update(MailPage(MailUpdatePage, entity), MailSentAgainPage(entity)));
  // A link (a menu's "Remove ..." walk ends in one) shows what the update would do, with a
  // form that posts it.
  RegisterAction(path, hmGET, update, 1, MailPage(MailConfirmPage, entity));
}

// Fields are in initializer order caption, doCode, action, steps. AddSubEntries passes steps
// before action, matching AddSubEntry's parameter order.
struct TSubEntry {
  const char* caption;
  const char* doCode;
  const char* action;
  const char* steps;
};

void AddSubEntries(TWebMenu& menu, TWebMenuEntry& entry, std::initializer_list<TSubEntry> subs) {
  for (const TSubEntry& s : subs) menu.AddSubEntry(entry, s.caption, s.doCode, s.steps, s.action);
}

}  // namespace

// Before registration or after FreeWebApplication this returns a static empty menu. A reference to
// the built menu dangles once Menu() is reset or replaced.
const TWebMenu& WebMenu() {
  static const TJavaScriptMenu empty;
  return Menu() ? *Menu() : empty;
}

// Example: with security on, AdminLevel 5 and a login level of 3, the session gets the user menu
// with Search only. With security off every session gets the full menu.
const TWebMenu& WebMenuFor(const THTTPSession& session) {
  const core::TSystemParameters& parameters = AppParameters();
  // Without security the administration is open to this host, and so is its menu.
  if (!parameters.GetBool("SecurityOn") || LoginLevel(session) >= parameters.GetInt("AdminLevel")) {
    return WebMenu();
  }
  static const TJavaScriptMenu empty;
  return UserMenu() ? *UserMenu() : empty;
}

// Without admin the menu holds just the Search entry, matching the user menu.
std::unique_ptr<TJavaScriptMenu> BuildWebMenu(bool withAdmin) {
  auto menu = std::make_unique<TJavaScriptMenu>();
  TWebMenu& m = *menu;
  if (!withAdmin) {
    m.AddEntry("/search", "Search", "", "", "Search in Documents");
    m.Sort();
    return menu;
  }
  m.AddEntry("/admin", "Admin", "", "", "Administration");
  m.AddEntry("/admin/mail", "Mail", "", "", "Mail Setup");
  // Each sub-entry opens the list of its action and then walks its steps. For example, "Edit
  // domain info" opens the company list (10), then goes through the domain list (20), the form
  // (21) and the update (22). These are the codes RegisterMailPages gives each path.
  AddSubEntries(m, m.AddEntry("/admin/mail/companies", "Companies", "", "", "Maintain Companies"),
                {{"Make new company", "U", "11", "12"},
                 {"Edit company info", "U", "10", "11;12"},
                 {"Remove company", "R", "10", "12"}});
  AddSubEntries(m, m.AddEntry("/admin/mail/domains", "Domains", "", "", "Maintain Domains"),
                {{"Make new domain", "U", "10", "21;22"},
                 {"Edit domain info", "U", "10", "20;21;22"},
                 {"Remove domain", "R", "10", "20;22"}});
  AddSubEntries(m, m.AddEntry("/admin/mail/accounts", "Accounts", "", "", "Maintain Accounts"),
                {{"Make new account", "U", "31", "32"},
                 {"Edit account info", "U", "30", "31;32"},
                 {"Remove account", "R", "30", "32"}});
  AddSubEntries(m, m.AddEntry("/admin/mail/aliases", "Aliases", "", "", "Maintain Aliases"),
                {{"Make new alias", "U", "10", "30;41;42"},
                 {"Edit alias info", "U", "10", "40;41;42"},
                 {"Remove alias", "R", "10", "40;42"}});
  AddSubEntries(m, m.AddEntry("/admin/mail/popmails", "Popmails", "", "", "Maintain Popmails"),
                {{"Make new popmail", "U", "30", "51;52"},
                 {"Edit popmail info", "U", "30", "50;51;52"},
                 {"Remove popmail", "R", "30", "50;52"}});
  AddSubEntries(m,
                m.AddEntry("/admin/mail/maillist", "Maillist Entries", "", "",
                           "Maintain Maillist Entries"),
                {{"Make new maillist", "U", "10", "40;61;62"},
                 {"Edit maillist info", "U", "10", "40;60;61;62"},
                 {"Remove maillist", "R", "10", "40;60;62"}});
  m.AddEntry("/admin/system", "System", "", "", " System Setup");
  // AddEntry takes steps before action: the entry opens form 101, whose next step is update 102.
  m.AddEntry("/admin/system/config", "Config", "102", "101", "Configure System Parameters");
  m.AddEntry("/admin/system/database", "Database", "112", "111",
             "Configure Database Parameters");
  m.AddEntry("/admin/system/statistics", "Statistics", "", "", "System Statistics");
  m.AddEntry("/admin/system/statistics/server", "Server", "", "120",
             "View connection statistics");
  m.AddEntry("/admin/system/statistics/logfile", "Logfile", "", "130", "View logfile");
  m.AddEntry("/search", "Search", "", "", "Search in Documents");
  // Sorting after all entries are added puts them in path order, so the addition order above does
  // not matter.
  m.Sort();
  return menu;
}

// With security off, each of the three prefixes gets level 0 and the fourth field set. With
// security on, "/admin" needs AdminLevel and every other path ("/") needs UserLevel.
std::vector<TProtectedArea> ProtectedAreasFor(const core::TSystemParameters& parameters) {
  std::vector<TProtectedArea> areas;
  if (!parameters.GetBool("SecurityOn")) {
    // Without logins anyone who reaches the port could change the configuration or read the
    // archived mail: those areas stay on this host until security is switched on.
    for (const char* prefix : {"/admin", "/search", "/viewdocument"}) {
      areas.push_back({prefix, "tovenmarsh", 0, true});
    }
    return areas;
  }
  areas.push_back({"/admin", "tovenmarsh", parameters.GetInt("AdminLevel")});
  areas.push_back({"/", "tovenmarsh", parameters.GetInt("UserLevel")});
  return areas;
}

void RegisterProtectedAreas() { SetProtectedAreas(ProtectedAreasFor(AppParameters())); }

// Throws before any shared state is touched, so a failed call leaves an earlier registration in
// place. The context is moved to the heap, so `installed` refers to the stored copy and not to the
// argument.
void RegisterWebApplication(TWebAppContext context) {
  if (context.Parameters == nullptr) {
    throw std::invalid_argument("The web application needs the configuration it runs under");
  }
  detail::AppContext() = std::make_unique<TWebAppContext>(std::move(context));
  const TWebAppContext& installed = *detail::AppContext();

  SetExceptionPageHook(ExceptionPage);

  RegisterMailPages("/admin/mail/companies", 10, TMailEntity::Company);
  RegisterMailPages("/admin/mail/domains", 20, TMailEntity::Domain);
  RegisterMailPages("/admin/mail/accounts", 30, TMailEntity::Account);
  RegisterMailPages("/admin/mail/aliases", 40, TMailEntity::Alias);
  RegisterMailPages("/admin/mail/popmails", 50, TMailEntity::Popmail);
  RegisterMailPages("/admin/mail/maillist", 60, TMailEntity::Maillist);
  // Config and database each pair a GET form with a token-checked POST update, using the codes the
  // menu entries name.
  RegisterAction("/admin/system/config", hmGET, "101", 1, Page(ConfigFormPage));
  RegisterAction("/admin/system/config", hmPOST, "102", 1,
                 Update(Page(ConfigUpdatePage), ConfigSentAgainPage));
  RegisterAction("/admin/system/database", hmGET, "111", 1, Page(PoolFormPage));
  RegisterAction("/admin/system/database", hmPOST, "112", 1, Update(Page(PoolUpdatePage), PoolSentAgainPage));
  RegisterAction("/admin/system/statistics/server", hmGET, "120", 1, Page(StatisticsPage));
  RegisterAction("/admin/system/statistics/logfile", hmGET, "130", 1, Page(LogFilePage));
  // The search, results and document actions are registered only when the context supplies their
  // handlers. The menu still lists Search either way.
  if (installed.SearchForm) RegisterAction("/search", hmGET, "", 1, installed.SearchForm);
  if (installed.SearchResults) {
    RegisterAction("/searchfor", hmGET, "", 1, installed.SearchResults);
  }
  if (installed.ViewDocument) {
    RegisterAction("/viewdocument", hmGET, "", 1, installed.ViewDocument);
  }
  // Logout answers both GET and POST.
  RegisterAction("/logout", hmGET, "", 1, Page(LogoutPage));
  RegisterAction("/logout", hmPOST, "", 1, Page(LogoutPage));
  // The three handlers on "/" take any method and are registered with 0, 4 and 5 where every other
  // action uses 1.
  RegisterAction("/", hmAny, "", 0, PageFrameHandler);
  RegisterAction("/", hmAny, "", 4, DefaultContentHandler);
  RegisterAction("/", hmAny, "", 5, URLSubstitutionHandler);

  // Menus are built after the actions and the protected areas are set last, reading the parameters
  // the context installed above.
  Menu() = BuildWebMenu(true);
  UserMenu() = BuildWebMenu(false);
  RegisterProtectedAreas();
}

// Clears the menus before the context they were registered with.
void FreeWebApplication() {
  Menu().reset();
  UserMenu().reset();
  detail::AppContext().reset();
}

}  // namespace tovenmarsh::web
