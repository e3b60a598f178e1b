// The archive's start: the daemon that keeps the word index up to date, and the installation's
// word-index environment.
//
// The start is the one place of the archive that reads the configuration: it reads the database
// folder and the rebuild flag once and hands them down in a TTextIndexEnvironment, so the passes
// and the searches work on whatever folder they are given.
#pragma once

#include "archive/text_index.h"
#include "core/timed_server.h"

namespace tovenmarsh::archive {

// The daemon that runs one indexing pass (IndexDocuments) over environment at every run, asking
// its own stop flag between documents; it never expires.
core::TDaemonClass TextIndexDaemonClass(TTextIndexEnvironment environment);

// The installation's: the database folder and the process's pool (which must be installed).
TTextIndexEnvironment InstallationTextIndex();

// Starts the indexing daemon over InstallationTextIndex: PrepareTextIndex (a rebuild when the
// program was started to rebuild), then a pass every minute at idle priority and one at once.
// Stopping needs nothing more than the framework's stop of its threads.
void StartTextIndexDaemon();
void StopTextIndexDaemon();

}  // namespace tovenmarsh::archive
