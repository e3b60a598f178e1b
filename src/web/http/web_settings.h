// TWebSettings: what the web subsystem takes from the configuration. The web server's start
// builds one from the installation's parameters and hands it to the HTTP environment (and so to
// every connection's session, where the pages find it), and the session daemon's start hands
// the same object to the daemon; tests build their own. No web code reads the process's
// parameters itself.
//
// Contract: the folder, names and version are fixed for a run and set before the object is
// shared. WebServer and SessionTimeout may change while requests run (the Config page saves
// them and calls Reload): they are read and replaced under a lock, so the next request, and
// the daemon's next purge, see the new value.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/system_parameters.h"

namespace tovenmarsh::web {

class TWebSettings {
 public:
  // The built-in defaults: no folder, no host names, WebServer empty, SessionTimeout 10.
  TWebSettings() = default;
  // Every value from a configuration: its folder, product name, version, short host name,
  // WebServer and SessionTimeout.
  explicit TWebSettings(const core::TSystemParameters& configuration);
  TWebSettings(const TWebSettings&) = delete;
  TWebSettings& operator=(const TWebSettings&) = delete;

  std::string webFolder;      // static files and the page templates; ends in "/"
  std::string productName = "tovenmarsh";
  std::string versionText;
  std::string shortHostName;  // the host links name when neither WebServer nor the request does

  // The configuration's WebServer: the host (and port) links name; "https://" before it says a
  // TLS proxy stands in front (links use https, the session cookie is Secure).
  std::string WebServer() const;
  void SetWebServer(std::string server);
  // The configuration's SessionTimeout: minutes a login session may stay idle.
  int SessionTimeout() const { return sessionTimeout_.load(); }
  void SetSessionTimeout(int minutes) { sessionTimeout_.store(minutes); }
  // Takes the values that may change while the server runs (WebServer, SessionTimeout) from
  // configuration, as the Config page does after saving it.
  void Reload(const core::TSystemParameters& configuration);

 private:
  mutable std::mutex lock_;  // webServer_
  std::string webServer_;
  std::atomic<int> sessionTimeout_{10};
};

}  // namespace tovenmarsh::web
