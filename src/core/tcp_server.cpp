// TTCPServer: status dispatch while the framework runs, and the default greeting and farewell.
#include "core/tcp_server.h"

#include <algorithm>

#include "core/framework_state.h"
#include "platform/tick.h"

namespace tovenmarsh::core {

TTCPServer::TTCPServer() = default;

bool TTCPServer::DispatchStatus(uint8_t status) {
  if (IsStopping()) return false;
  return DispatchToHooks(status);
}

bool TTCPServer::ProgressHook(size_t bytes, bool reading) {
  return AskProgress(bytes, reading, StopFlag());
}

// The connection thread sends a greeting or farewell only on true, so by default none goes out.
bool TTCPServer::Farewell() { return false; }
bool TTCPServer::Greeting() { return false; }

void TTCPServer::PauseGivingWay(int ms) {
  constexpr int kSliceMs = 50;
  // Each 50 ms slice marks the wait again and stops once the connection has given way; the last
  // slice is cut short: 120 ms sleeps 50, 50, 20.
  for (int waited = 0; waited < ms && !StopFlag() && !IsStopping(); waited += kSliceMs) {
    if (WaitingOnClient(true)) break;
    platform::Sleep(static_cast<uint32_t>(std::min(kSliceMs, ms - waited)));
  }
  // The mark is cleared on every exit, early ones included.
  WaitingOnClient(false);
}

}  // namespace tovenmarsh::core
