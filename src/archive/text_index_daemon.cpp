// The archive's start: the indexing daemon and the installation's word-index environment.
#include "archive/text_index_daemon.h"

#include <exception>
#include <memory>
#include <utility>

#include "core/log.h"
#include "core/system_parameters.h"
#include "core/worker_threads.h"
#include "resources/resource_pool.h"

namespace tovenmarsh::archive {

namespace {

class TTextIndexDaemon : public core::TDaemon {
 public:
  // Neither setting is changed after construction, so every daemon made by TextIndexDaemonClass
  // keeps them for its whole life.
  explicit TTextIndexDaemon(TTextIndexEnvironment environment) : environment_(std::move(environment)) {
    SetTouchOnRun(false);
    SetMayExpire(false);
  }
  std::string ClassName() const override { return "TTextIndexDaemon"; }

 protected:
  bool Execute() override {
    // The stored environment is const and shared by every run, so each run works on a copy; only
    // the copy's stopRequested is replaced, and it asks this daemon's own StopFlag between
    // documents.
    TTextIndexEnvironment environment = environment_;
    environment.stopRequested = [this] { return StopFlag(); };
    IndexDocuments(environment);
    return true;
  }

 private:
  const TTextIndexEnvironment environment_;
};

}  // namespace

core::TDaemonClass TextIndexDaemonClass(TTextIndexEnvironment environment) {
  // The factory owns the moved environment and copies it into each daemon it makes.
  return core::TDaemonClass{"TTextIndexDaemon", [environment = std::move(environment)] {
                              return std::unique_ptr<core::TDaemon>(std::make_unique<TTextIndexDaemon>(environment));
                            }};
}

TTextIndexEnvironment InstallationTextIndex() {
  // One for the process: a pause is logged once, whichever pass meets it.
  static const std::shared_ptr<mail::TStorageState> storage = std::make_shared<mail::TStorageState>();
  TTextIndexEnvironment environment;
  environment.folder = core::SystemParameters().DatabaseFolder();
  environment.pool = &resources::DatabasePool();
  environment.storage = storage;
  return environment;
}

void StartTextIndexDaemon() {
  const TTextIndexEnvironment environment = InstallationTextIndex();
  // When preparation fails, the daemon is still started below.
  try {
    PrepareTextIndex(environment, core::SystemParameters().Rebuild());
  } catch (const std::exception&) {
    // Mail goes on without the index; the passes log what keeps failing.
    core::LogCurrentException("preparing the text index");
  }
  core::TDaemon& daemon =
      core::StartDaemon(TextIndexDaemonClass(environment), 1, platform::TThreadPriority::Idle);
  // Wake makes the first pass run at once instead of waiting for the first interval.
  daemon.Wake();
}

void StopTextIndexDaemon() {}

}  // namespace tovenmarsh::archive
