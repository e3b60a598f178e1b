// The configuration and database pool pages: forms over configuration keys and the updates
// that store, save and apply them.
#include "web/app/web_pages_system.h"

#include <iterator>
#include <utility>
#include <vector>

#include "core/str_utils.h"
#include "platform/string_list.h"
#include "resources/resource_pool.h"
#include "web/app/web_app.h"
#include "web/app/web_field_checks.h"
#include "web/app/web_form.h"
#include "web/html/html_text.h"
#include "web/http/login_session.h"

namespace tovenmarsh::web {

namespace {

enum TConfigKind { ckText, ckNumber, ckCheckbox };

struct TConfigField {
  const char* caption;
  const char* key;
  TConfigKind kind;
  int width;
  int min, max;  // of a number
};

// A number is read back with its default in place of 0 (and of anything else that is no
// number), so only values that are read as typed are taken.
constexpr TConfigField kConfigFields[] = {
    {"Web server", "WebServer", ckText, 50, 0, 0},
    {"Relay server", "RelayServer", ckText, 50, 0, 0},
    {"Relay retries", "RelayRetries", ckNumber, 10, 1, 100},
    {"Relay delay", "RelayMin", ckNumber, 10, 1, 1440},
    {"Maillist max depth", "MaillistMaxDepth", ckNumber, 10, 1, 20},
    {"Max connections", "MaxTCPCon", ckNumber, 10, 0, 10000},
    {"Session timeout", "SessionTimeout", ckNumber, 10, 1, 1440},
    {"Security on", "SecurityOn", ckCheckbox, 10, 0, 0},
    {"User level", "UserLevel", ckNumber, 2, 1, 99},
    {"Admin level", "AdminLevel", ckNumber, 2, 1, 99},
};

// The largest pool a configuration may ask for.
constexpr int kMaxPoolSize = resources::TResourcePool::kMaxItems;

struct TPoolField {
  const char* name;  // caption prefix
  const char* key;   // key prefix
};

constexpr TPoolField kPoolFields[] = {
    {"Account", "Account"},          {"Alias", "Alias"},
    {"Company", "Company"},          {"Domain", "Domain"},
    {"Popmail", "ExtAccount"},       {"Popmailbox", "ExtMailbox"},
    {"Mailbox", "Mailbox"},          {"Maillist", "Maillist"},
    {"Document", "Document"},
};

// A configuration value as one line of the configuration file.
std::string OneLine(const std::string& value) {
  std::string line;
  for (char c : value) {
    if (static_cast<unsigned char>(c) >= 32 && c != 127) line += c;
  }
  return line;
}

bool Cancelled(THTTPSession& session) {
  if (FormValue(session, "Perform") != "Cancel") return false;
  session.RedirectURL = SiteRootURL(session);
  return true;
}

void AddButtons(TWebForm& form) {
  form.AddButton("Perform", "OK", "");
  form.AddButton("Perform", "Cancel", "");
}

// A submitted field: the posted text, or (a field that was not sent) the current value.
std::string Submitted(THTTPSession& session, core::TSystemParameters& parameters,
                      const std::string& caption, const std::string& key) {
  const TWebPostContent& posted = session.PostContent();
  for (int i = 0; i < posted.Count(); ++i) {
    if (platform::SameTextAscii(posted.Item(i).first, caption)) return posted.Item(i).second;
  }
  return parameters.GetString(key);
}

// The text without the blanks around it (a number typed with a space is still that number).
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The form again with the values sent and what to correct above it; nothing was stored.
void ShowFormAgain(THTTPSession& session, TWebForm& form, const std::string& message) {
  SetPageDescription(session,
                     GetActionDescription(core::TextToInt(session.GetQueryValue("action")) - 1));
  form.ActionURL = SameURLLink(session, {}, {}, true);
  AddButtons(form);
  ReplaceInBody(session, "#content",
                "<p class=\"ErrorTextStyle\">" + TextToHTML(message) + "</p>" + form.GetHTML());
}

// Where an update of a system page leads: its form again, saying what was done.
std::string SystemFormURL(THTTPSession& session, const char* path, int formCode, int done) {
  return DoneURL(session, path, {"action", "steps"},
                 {core::IntToText(formCode), core::IntToText(formCode + 1)},
                 done == 0 ? std::string(kDoneAgain) : core::IntToText(done));
}

}  // namespace

void ConfigFormPage(THTTPSession& session) {
  core::TSystemParameters& parameters = AppParameters();
  TWebForm form;
  form.ActionURL = NewURLLink(session, {}, {}, true);
  for (const TConfigField& field : kConfigFields) {
    if (field.kind == ckCheckbox) {
      form.AddField(field.caption, parameters.GetBool(field.key) ? "True" : "False", wkCheckbox,
                    field.width);
    } else {
      form.AddField(field.caption, parameters.GetString(field.key), wkTextInput, field.width);
    }
  }
  AddButtons(form);
  ReplaceInBody(session, "#content", form.GetHTML());
}

void ConfigUpdatePage(THTTPSession& session) {
  if (Cancelled(session)) return;
  core::TSystemParameters& parameters = AppParameters();
  // Everything is checked before anything is stored.
  std::vector<std::string> values;
  std::string problem;
  TWebForm again;
  for (const TConfigField& field : kConfigFields) {
    std::string value = field.kind == ckCheckbox ? FormValue(session, field.caption)
                                                 : Submitted(session, parameters, field.caption,
                                                             field.key);
    if (field.kind == ckNumber) {
      value = Trim(value);
      if (problem.empty()) problem = CheckWholeNumber(field.caption, value, field.min, field.max);
    } else if (field.kind == ckText) {
      value = OneLine(value);
    }
    again.AddField(field.caption,
                   field.kind == ckCheckbox ? (core::TextToBool(value) ? "True" : "False") : value,
                   field.kind == ckCheckbox ? wkCheckbox : wkTextInput, field.width);
    values.push_back(value);
  }
  if (!problem.empty()) {
    ShowFormAgain(session, again, problem);
    return;
  }
  std::string changes;
  for (size_t i = 0; i < std::size(kConfigFields); ++i) {
    const TConfigField& field = kConfigFields[i];
    const std::string before = parameters.GetString(field.key);
    if (field.kind == ckCheckbox) {
      parameters.SetBool(field.key, core::TextToBool(values[i]));
    } else {
      parameters.SetString(field.key, values[i]);
    }
    const std::string after = parameters.GetString(field.key);
    if (after != before) changes += std::string(changes.empty() ? "" : ", ") + field.key + "=" + after;
  }
  parameters.Save();
  RegisterProtectedAreas();
  // Links, the session cookie and the session daemon read WebServer and SessionTimeout from the
  // web settings: they take the saved values from the next request on, the sessions at once.
  TWebSettings& settings = session.Settings();
  settings.Reload(parameters);
  if (const std::shared_ptr<TSessionSystem> sessions = SessionList()) {
    sessions->SetIdleMinutes(settings.SessionTimeout());
  }
  LogAdminChange(session, "saved the configuration" +
                              (changes.empty() ? std::string(" unchanged") : " (" + changes + ")"));
  session.RedirectURL = SystemFormURL(session, "/admin/system/config", 101, 102);
}

void ConfigSentAgainPage(THTTPSession& session) {
  session.RedirectURL = SystemFormURL(session, "/admin/system/config", 101, 0);
}

void PoolFormPage(THTTPSession& session) {
  core::TSystemParameters& parameters = AppParameters();
  TWebForm form;
  form.ActionURL = NewURLLink(session, {}, {}, true);
  for (const TPoolField& pool : kPoolFields) {
    for (const char* bound : {"Min", "Max"}) {
      const std::string caption = std::string(pool.name) + " Pool " + bound;
      const std::string key = std::string(pool.key) + "Pool" + bound;
      form.AddField(caption, parameters.GetString(key), wkTextInput, 10);
    }
  }
  AddButtons(form);
  ReplaceInBody(session, "#content", form.GetHTML());
}

void PoolUpdatePage(THTTPSession& session) {
  if (Cancelled(session)) return;
  core::TSystemParameters& parameters = AppParameters();
  std::vector<std::pair<std::string, std::string>> sizes;  // key, value
  std::string problem;
  TWebForm again;
  for (const TPoolField& pool : kPoolFields) {
    const std::string caption = std::string(pool.name) + " Pool ";
    const std::string key = std::string(pool.key) + "Pool";
    const std::string min = Trim(Submitted(session, parameters, caption + "Min", key + "Min"));
    const std::string max = Trim(Submitted(session, parameters, caption + "Max", key + "Max"));
    again.AddField(caption + "Min", min, wkTextInput, 10);
    again.AddField(caption + "Max", max, wkTextInput, 10);
    if (problem.empty()) problem = CheckWholeNumber(caption + "Min", min, 1, kMaxPoolSize);
    if (problem.empty()) problem = CheckWholeNumber(caption + "Max", max, 1, kMaxPoolSize);
    if (problem.empty() && core::TextToInt(min) > core::TextToInt(max)) {
      problem = "\"" + caption + "Min\" must not be above \"" + caption + "Max\".";
    }
    sizes.emplace_back(key + "Min", min);
    sizes.emplace_back(key + "Max", max);
  }
  if (!problem.empty()) {
    ShowFormAgain(session, again, problem);
    return;
  }
  std::string changes;
  for (const auto& [key, value] : sizes) {
    if (parameters.GetString(key) != value) {
      changes += (changes.empty() ? "" : ", ") + key + "=" + value;
    }
    parameters.SetString(key, value);
  }
  parameters.Save();
  LogAdminChange(session, "saved the database pool sizes" +
                              (changes.empty() ? std::string(" unchanged") : " (" + changes + ")"));
  session.RedirectURL = SystemFormURL(session, "/admin/system/database", 111, 112);
}

void PoolSentAgainPage(THTTPSession& session) {
  session.RedirectURL = SystemFormURL(session, "/admin/system/database", 111, 0);
}

}  // namespace tovenmarsh::web
