// The program entry: registers the subsystems' start and stop routines at their steps of the
// server's start and stop sequences, then shows the control window, drawn in the terminal when
// there is one, else headless; the process ends when the window closes.
#include <memory>
#include <string>
#include <vector>

#include "archive/text_index_daemon.h"
#include "core/control_window.h"
#include "core/server_control.h"
#include "core/server_steps.h"
#include "core/system_parameters.h"
#include "core/worker_threads.h"
#include "engine/io/file_list.h"
#include "mail/services/mail_services.h"
#include "platform/allocator_arenas.h"
#include "platform/message_box.h"
#include "resources/database_resources.h"
#include "resources/fen_table_access.h"
#include "resources/table_resources.h"
#include "resources/table_index_check.h"
#include "web/http/http_server.h"
#include "web/http/session_daemon.h"
#include "web/http/web_settings.h"
#include "web/app/web_app.h"
#include "web/app/web_default_files.h"
#include "web/app/web_pages_search.h"

namespace {

using namespace tovenmarsh;

// The web subsystem's settings of the current run: built by the web server's start and handed
// to its connections, its pages and the session daemon, so that what the Config page changes
// reaches all of them.
std::shared_ptr<web::TWebSettings>& WebSettings() {
  static std::shared_ptr<web::TWebSettings> settings;
  return settings;
}

void RegisterSubsystems() {
  core::RegisterServerSubsystem(
      {"InitDatabaseResources", core::kStepDatabaseResources, core::kStopDatabaseResources,
       [] {
         // The folder and the pool sizes are read at each start: the configuration has just
         // been loaded.
         const core::TSystemParameters& parameters = core::SystemParameters();
         const std::string folder = parameters.DatabaseFolder();
         resources::InitDatabaseResources(
             [folder] {
               resources::CreateDatabaseTables(folder);
               // Before any pool opens it: a damaged index file is made again, not lived with.
               resources::CheckTableIndexes(folder, *resources::TableDefForPool(resources::piDocument));
             },
             resources::FenTableOpener(folder), resources::ConfiguredPoolSizes(parameters));
       },
       [] { resources::DoneDatabaseResources(); }});
  core::RegisterServerSubsystem({"StartMailServices", core::kStepMailServices, core::kStopMailServices,
                                 [] { mail::StartMailServices(); }, [] { mail::StopMailServices(); }});
  core::RegisterServerSubsystem({"StartHTTPServer", core::kStepWebServices, core::kStopWebServices,
                                 [] {
                                   // Read at each start: the configuration has just been loaded.
                                   WebSettings() = web::InstallationWebSettings();
                                   web::InstallDefaultWebFiles(WebSettings()->webFolder);
                                   web::StartHTTPServer(web::InstallationHTTPEnvironment(WebSettings()), [] {
                                     web::TWebAppContext context;
                                     context.Parameters = &core::SystemParameters();
                                     context.SearchForm = web::SearchFormPage;
                                     context.SearchResults = web::SearchResultsPage();
                                     context.ViewDocument = web::ViewDocumentPage;
                                     web::RegisterWebApplication(std::move(context));
                                   });
                                 },
                                 [] { web::StopHTTPServer([] { web::FreeWebApplication(); }); }});
  core::RegisterServerSubsystem({"StartTextIndexDaemon", core::kStepDocumentIndexing,
                                 core::kStopDocumentIndexing, [] { archive::StartTextIndexDaemon(); },
                                 [] { archive::StopTextIndexDaemon(); }});
  core::RegisterServerSubsystem({"StartSessionDaemon", core::kStepLoginSessions, core::kStopLoginSessions,
                                 [] { web::StartSessionDaemon(WebSettings()); }, [] { web::StopSessionDaemon(); }});
}

}  // namespace

int main(int argc, char** argv) {
  using tovenmarsh::core::Tdialogfm;
  // Two heaps for all threads: with one per thread, the session and flush threads that handle
  // large messages each kept their own peak, and the server's memory grew with its thread count
  // rather than with its work. Two keep the allocator's lock from being a single point of waiting.
  (void)tovenmarsh::platform::LimitAllocatorArenas(2);
  // The buffers of a large message (128 KiB and more) go back to the system when it has been
  // handled, rather than stay in the heaps after a round of large mail.
  (void)tovenmarsh::platform::FixAllocatorReleaseThreshold(128 * 1024);
  // When the last connection ends, the table engine's page cache keeps only what that busy
  // spell read: pieces read once by earlier work (a delivery round, an indexing pass over the
  // archive) would otherwise stay for good, up to the cache's whole budget.
  tovenmarsh::core::SetIdleRelease([] { (void)tovenmarsh::engine::DropIdleEnginePages(); });
  // One copy per program folder: a second one (also one started to rebuild the word index)
  // would share the first one's tables, log and ports; it says so and ends at once.
  std::string refusal;
  if (!tovenmarsh::core::ClaimProgramFolder(refusal)) {
    tovenmarsh::platform::ShowMessageBox(refusal, tovenmarsh::core::SystemParameters().ProductName(),
                                         tovenmarsh::platform::TMessageIcon::Error);
    return 3;
  }
  RegisterSubsystems();
  tovenmarsh::core::SetProgramArguments(std::vector<std::string>(argv + 1, argv + argc));
  Tdialogfm window(tovenmarsh::core::HasTerminal() ? Tdialogfm::TMode::Terminal : Tdialogfm::TMode::Headless);
  return window.Run();
}
