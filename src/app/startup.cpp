#include "app/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/background_task.hpp"
#include "app/web_startup.hpp"
#include "app/wiring.hpp"
#include "base/config.hpp"
#include "base/log.hpp"
#include "base/user_folders.hpp"
#include "jobs/background.hpp"
#include "jobs/task_queue.hpp"
#include "net/crash_report.hpp"
#include "net/network_stop.hpp"
#include "platform/host_info.hpp"
#include "platform/quit_signals.hpp"
#include "platform/status_menu.hpp"
#include "reading/change_events.hpp"
#include "service/transport.hpp"
#include "session/account_summary.hpp"
#include "session/update_check.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/migration.hpp"
#include "store/oauth_access_token.hpp"
#include "sync/part_files.hpp"

#ifndef QVX_BUILD_MODE
#define QVX_BUILD_MODE "LinuxApp"
#endif
#ifndef QVX_COMMIT_ID
#define QVX_COMMIT_ID "00000000"
#endif

namespace qvx::app {
namespace log = base::log;

base::Status RunStartup(const sync::SyncServices& sync_services) {
  base::LoadConfiguration();
  const auto& config = base::Config();
  base::SetRuntimeKey("BuildMode", QVX_BUILD_MODE);
  log::Notice("BuildMode:", QVX_BUILD_MODE);
  if (config.RunMode == "dev") log::Warning("RunMode:", config.RunMode);
  else log::Notice("RunMode:", config.RunMode);
  if (base::Status st = base::InitUserFolders(); !st.ok()) return st;
  base::SetRuntimeKey("CommitId", QVX_COMMIT_ID);
  log::Info("CommitId:", QVX_COMMIT_ID);
  if (base::Status st = base::InitMailFolders(); !st.ok()) return st;
  sync::ClearDecryptedCopies();  // decrypted attachments never outlive the process that made them
  if (base::Status st = store::initDatabase(reading::PublishChange); !st.ok()) return st;
  if (base::Status st = WireSession(sync_services); !st.ok()) return st;
  // The header of a rotation a write caused: it runs under the log lock and must not log.
  log::initLogger([] { return platform::logDeviceInfo() + session::GetAccountWithSettingsMessage(); });
  log::Info(platform::logDeviceInfo());
  service::SetClientSettings(config.QvxRestApi.BaseUrl, config.QvxRestApi.ClientId, config.QvxRestApi.ClientSecret);
  // The request failure handler is given to the web server when it starts.
  if (auto st = net::initSentry(config.SentryDsn, config.Version); !st) return base::MakeError("initSentry: " + st.error().message);
  net::configureSentryScope(config.Version);
  net::ReportFailuresAsCrashReports();
  // An unreadable stored version skips the migration; start-up goes on either way.
  (void)store::migrateToEmailConversation([] {
    store::DeleteAllOautAccessTokens();
    store::ClearOauthAccessToken();
  });
  WireSetup();
  if (auto st = ReadingServicesOfApp(sync_services).Check(); !st) return st;
  if (base::Status st = WireSending(sync_services); !st.ok()) return st;
  WireRelay();
  initBackgroundTask(sync_services);
  web::StartEventHub();
  InitializeEmailAndContactPolling(sync_services);
  if (auto row = session::CheckForUpdate(false, SessionServicesOfApp(sync_services).update); !row) {
    log::Error("Version Check Error:", row.error());
  }
  return {};
}

void BeginEndOfWork() {
  // Running jobs learn first that the process ends: a job whose call fails below keeps its row
  // for the next start instead of spending a retry.
  jobs::StopClaiming();
  jobs::RequestStopOfRunningTasks();
  // Every network call ends at once, wherever it waits (a job, a consumer, a watch, a request
  // being served), and none starts any more: the work then ends within moments instead of at
  // its peers' deadlines.
  net::StopAllNetworkCalls();
}

bool EndWorkAfterQuit(std::chrono::milliseconds limit) {
  BeginEndOfWork();
  return jobs::EndBackgroundWork(limit);
}

int RunMain() {
  // Synchronisation's services, built once and handed to every room that calls it.
  const sync::SyncServices sync_services = SyncServicesOfRooms();
  if (auto st = sync_services.Check(); !st) {
    std::fprintf(stderr, "start-up failed: %s\n", st.error().message.c_str());
    return 1;
  }
  // Two routes declared for the same requests are a build mistake: refuse to start.
  if (auto router = HandlerRegistryOfAllRooms(sync_services).Join(); !router) {
    std::fprintf(stderr, "start-up failed: route table: %s\n", router.error().message.c_str());
    return 1;
  }
  platform::BlockQuitSignals();  // before any thread starts: only the watcher below takes them
  // A signal ends the process within two seconds, whatever runs.
  platform::QuitSignals signals(std::chrono::milliseconds(1800), BeginEndOfWork);
  if (base::Status st = RunStartup(sync_services); !st.ok()) {
    if (signals.Requested()) {
      std::fflush(nullptr);
      std::_Exit(0);  // start-up was cut short by the signal: not a failure
    }
    std::fprintf(stderr, "start-up failed: %s\n", st.error().message.c_str());
    return 1;
  }
  if (!signals.Requested()) {
    // A port that is taken is logged; the menu still runs and opens whoever serves it.
    (void)StartWebServer(sync_services);
    platform::MenuOptions menu;
    menu.signed_in = [] { return store::CurrentQvxUserId() != 0; };
    menu.build_mode = base::GetRuntimeKey("BuildMode");
    menu.port = static_cast<int>(base::Config().HTTPPort);
    menu.handle_signals = false;  // the watcher above clicks "Quit" for them
    platform::Menu().Run(std::move(menu));  // until "Quit", SIGINT or SIGTERM
  } else {
    log::Info("Quitting...");
  }
  // After a signal, what is left of its two seconds (less a moment to end the process);
  // after a click on "Quit", up to five seconds.
  const auto left = signals.Left();
  EndWorkAfterQuit(signals.Requested() ? std::max(left - std::chrono::milliseconds(200), std::chrono::milliseconds(0))
                                       : std::chrono::milliseconds(5000));
  // What did not end in time (a request being served, a job deaf to its stop) may still use
  // process-wide state: end here, without running destructors under it.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace qvx::app
