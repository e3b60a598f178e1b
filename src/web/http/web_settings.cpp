// TWebSettings (see web_settings.h).
#include "web/http/web_settings.h"

#include <utility>

namespace tovenmarsh::web {

TWebSettings::TWebSettings(const core::TSystemParameters& configuration)
    : webFolder(configuration.WebFolder()),
      productName(configuration.ProductName()),
      versionText(configuration.VersionText()),
      shortHostName(configuration.ShortHostName()) {
  // The values that may change go through the same setters that the Config page's Reload uses.
  Reload(configuration);
}

std::string TWebSettings::WebServer() const {
  // The lock is needed because a string cannot be read while SetWebServer replaces it. The caller
  // gets its own copy.
  std::lock_guard<std::mutex> guard(lock_);
  return webServer_;
}

void TWebSettings::SetWebServer(std::string server) {
  std::lock_guard<std::mutex> guard(lock_);
  webServer_ = std::move(server);
}

void TWebSettings::Reload(const core::TSystemParameters& configuration) {
  SetWebServer(configuration.GetString("WebServer"));
  // The value is stored as it comes; the session list's SetIdleMinutes keeps it at least 1.
  SetSessionTimeout(configuration.GetInt("SessionTimeout"));
}

}  // namespace tovenmarsh::web
