// One unit of work on a borrowed resource: the constructor begins it, Commit ends it, and a
// scope left without Commit (an exception on the way) rolls it back.
//
// The failure that left the scope is the one that travels on: a rollback that fails as well
// is only logged, never thrown over it.
#pragma once

#include "resources/database_resource.h"

namespace tovenmarsh::resources {

class TResourceWork {
 public:
  // Begins the work; when that fails, whatever was half opened is rolled back and the failure
  // raised.
  explicit TResourceWork(TDatabaseResource& resource);
  TResourceWork(const TResourceWork&) = delete;
  TResourceWork& operator=(const TResourceWork&) = delete;
  ~TResourceWork();

  // Commits; when the commit fails the work is rolled back on leaving the scope.
  void Commit();

 private:
  void RollbackQuietly() noexcept;

  TDatabaseResource& resource_;
  bool done_ = false;
};

}  // namespace tovenmarsh::resources
