// TSessionDaemon: purges the process's login-session list every minute. It never expires when
// idle; StartSessionDaemon creates the global list and starts it, StopSessionDaemon frees the
// list (the daemon's thread is stopped with all threads by the manager).
//
// The idle limit is the SessionTimeout of the web settings the daemon is given: the list takes
// it at the start and again before each purge, so a value the Config page saves (into the same
// settings) holds from the next purge on even where the page could not reach the list.
#pragma once

#include <memory>

#include "core/timed_server.h"
#include "web/http/web_settings.h"

namespace tovenmarsh::web {

class TSessionDaemon : public core::TDaemon {
 public:
  explicit TSessionDaemon(std::shared_ptr<const TWebSettings> settings);

 protected:
  // Purges the global list (when there is one); always true.
  bool Execute() override;

 private:
  std::shared_ptr<const TWebSettings> settings_;
};

// Answers the daemon (valid while its thread runs), so that it can be woken.
core::TDaemon& StartSessionDaemon(std::shared_ptr<const TWebSettings> settings);
void StopSessionDaemon();

}  // namespace tovenmarsh::web
