// Begin, commit and rollback of a unit of work on one resource.
#include "resources/resource_work.h"

#include <exception>
#include <string>

#include "core/log.h"

namespace tovenmarsh::resources {

// BeginWork commits a transaction left open before it starts the new one; when it fails, the
// rollback runs before the failure is raised again.
TResourceWork::TResourceWork(TDatabaseResource& resource) : resource_(resource) {
  try {
    resource_.BeginWork();
  } catch (...) {
    RollbackQuietly();
    throw;
  }
}

TResourceWork::~TResourceWork() {
  if (!done_) RollbackQuietly();
}

// done_ is set only after CommitWork returns, so a commit that raises leaves done_ false and the
// destructor then rolls back.
void TResourceWork::Commit() {
  resource_.CommitWork();
  done_ = true;
}

// Logs under the session name, e.g. "Rollback of RunTimeSession3 failed", and lets nothing out.
void TResourceWork::RollbackQuietly() noexcept {
  try {
    resource_.RollbackWork();
  } catch (const std::exception& e) {
    core::LogErrorText(std::string("Rollback of ") + resource_.SessionName() + " failed: " + e.what());
  } catch (...) {
    core::LogErrorText("Rollback of " + resource_.SessionName() + " failed");
  }
}

}  // namespace tovenmarsh::resources
