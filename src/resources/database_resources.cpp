// Start and stop of the process pool of table resources.
#include "resources/database_resources.h"

#include <memory>

#include "core/log.h"
#include "resources/table_resources.h"

namespace tovenmarsh::resources {

// Installs a new process pool before createTables runs, so that RegisterTablePools reaches it
// through DatabasePool(); a failure in createTables is not caught here and travels out to the
// caller.
void InitDatabaseResources(const std::function<void()>& createTables, const TTableOpener& opener,
                           const TTablePoolSizes& sizes) {
  SetDatabasePool(std::make_unique<TResourcePool>());
  createTables();
  try {
    RegisterTablePools(DatabasePool(), opener, sizes);
  } catch (const std::exception& e) {
    // Any std::exception from registration ends in LogPanic, with the exception's class name in
    // front of its message.
    core::LogPanic(core::ExceptionClassName(e) + ": " + e.what());
  }
}

void DoneDatabaseResources() { SetDatabasePool(nullptr); }

}  // namespace tovenmarsh::resources
