// The login-session purge daemon (see session_daemon.h).
#include "web/http/session_daemon.h"

#include <typeinfo>
#include <utility>

#include "core/worker_threads.h"
#include "web/http/login_session.h"

namespace tovenmarsh::web {

TSessionDaemon::TSessionDaemon(std::shared_ptr<const TWebSettings> settings) : settings_(std::move(settings)) {
  // The daemon stays alive while idle, so the purges go on however quiet the server is.
  SetMayExpire(false);
}

bool TSessionDaemon::Execute() {
  // The shared_ptr keeps the list alive through this pass even if StopSessionDaemon drops it
  // meanwhile. After the stop it is null and the pass does nothing.
  if (std::shared_ptr<TSessionSystem> list = SessionList()) {
    // A changed SessionTimeout applies from the next purge on.
    list->SetIdleMinutes(settings_->SessionTimeout());
    list->Purge();
  }
  return true;
}

core::TDaemon& StartSessionDaemon(std::shared_ptr<const TWebSettings> settings) {
  // Without settings, the built-in defaults apply, with SessionTimeout 10.
  if (!settings) settings = std::make_shared<const TWebSettings>();
  auto list = std::make_shared<TSessionSystem>();
  // The list takes the configured limit before it is installed, so no session ever sees the
  // default.
  list->SetIdleMinutes(settings->SessionTimeout());
  InstallSessionList(std::move(list));
  // Every daemon that create makes holds this same settings object, so values that Reload changes
  // reach it.
  core::TDaemonClass daemon{core::ShortClassName(typeid(TSessionDaemon)), [settings] {
                              return std::unique_ptr<core::TDaemon>(std::make_unique<TSessionDaemon>(settings));
                            }};
  return core::StartDaemon(daemon, 1, platform::TThreadPriority::Idle);
}

// This only drops the list; later passes of the running daemon find none.
void StopSessionDaemon() { InstallSessionList(nullptr); }

}  // namespace tovenmarsh::web
