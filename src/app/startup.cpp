#include "app/startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "jobs/task_queue.hpp"
#include "app/background_task.hpp"
#include "app/route_table.hpp"
#include "app/web_startup.hpp"
#include "app/wiring.hpp"
#include "net/crash_report.hpp"
#include "net/network_stop.hpp"
#include "platform/host_info.hpp"
#include "platform/status_menu.hpp"
#include "sync/part_files.hpp"
#include "session/account_summary.hpp"
#include "session/update_check.hpp"
#include "service/transport.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/migration.hpp"
#include "store/oauth_access_token.hpp"

#ifndef QVX_BUILD_MODE
#define QVX_BUILD_MODE "LinuxApp"
#endif
#ifndef QVX_COMMIT_ID
#define QVX_COMMIT_ID "00000000"
#endif

namespace qvx::app {
namespace log = base::log;
using base::JoinPath;

namespace {

std::string FolderSuffix() { return base::Config().RunMode == "dev" ? "dev" : ""; }

// Creates a folder the program cannot work without; a failure is logged and returned.
base::Status MakeFolder(const std::string& path) {
  base::Status st = base::MakeDirs(path);
  if (!st.ok()) log::Critical("cannot create folder", path, st.error());
  return st;
}

}  // namespace

void ReportFailuresAsCrashReports() {
  base::SetFailureReporter([](std::string_view where, std::string_view what, const std::vector<std::string>& stack) {
    std::string report = std::string(where) + " crashed with error: " + std::string(what) + "\r\nstack trace: \r\n";
    for (const auto& frame : stack) report += frame + "\n";
    log::Error("sentry event", net::CrashReporter::Global().CaptureMessage(report));
  });
}

base::Status InitUserFolders() {
  const auto& config = base::Config();
  auto config_base = base::UserConfigDir();
  auto home = base::UserHomeDir();
  if (!config_base || !home) {
    // No HOME and no home in the password database: nowhere safe to keep mail.
    log::Critical("$HOME is not defined");
    return base::MakeError("$HOME is not defined");
  }
  const std::string suffix = FolderSuffix();
  const std::string config_dir = JoinPath(JoinPath(*config_base, config.AppBundleIdentifier), suffix);
  const std::string log_dir = JoinPath(JoinPath(JoinPath(JoinPath(*home, "Library"), "Logs"), config.AppName), suffix);
  for (const auto& [key, path] : {std::pair{"AppUserConfigDir", config_dir}, std::pair{"AppUserCacheDir", config_dir},
                                  std::pair{"AppUserLogDir", log_dir}}) {
    if (base::Status st = MakeFolder(path); !st.ok()) return st;
    base::SetRuntimeKey(key, path);
    log::Info(std::string(key) + ":", path);
  }
  return {};
}

static base::Status InitMailFolders() {
  const std::string cache = base::GetRuntimeKey("AppUserCacheDir");
  const std::string mail = JoinPath(cache, "mail");
  const std::string signatures = JoinPath(JoinPath(mail, "signature"), "attachment");
  const std::string avatars = JoinPath(cache, "address_book_avatar");
  for (const auto& [key, path] : {std::pair{"qvx_mail_dir", mail}, std::pair{"qvx_signature_attachment_dir", signatures},
                                  std::pair{"address_book_avatar_dir", avatars}}) {
    if (base::Status st = MakeFolder(path); !st.ok()) return st;
    base::SetRuntimeKey(key, path);
  }
  log::Info("address_book_avatar_dir:", avatars);
  return {};
}

void initLogger(std::function<std::string()> account_summary) {
  if (!base::Config().Log.LogEnabled) return;
  const std::string live = JoinPath(base::GetRuntimeKey("AppUserLogDir"), "qvx.log");
  log::Info("qvxLogFile:", live);
  auto header = [summary = std::move(account_summary)] {
    return platform::logDeviceInfo() + (summary ? summary() : std::string());
  };
  const std::string settings = R"({"filename":")" + base::ReplaceAll(live, "\"", "\\\"") +
                               R"(","daily":true,"rotate":true,"maxsize":23068672})";
  (void)log::SetLoggerWithLogRotateCallback("file", std::move(header), settings);
}

base::Status RunStartup() {
  base::LoadConfiguration();
  base::SetRuntimeKey("BuildMode", QVX_BUILD_MODE);
  log::Notice("BuildMode:", QVX_BUILD_MODE);
  if (base::Config().RunMode == "dev") log::Warning("RunMode:", base::Config().RunMode);
  else log::Notice("RunMode:", base::Config().RunMode);
  if (base::Status st = InitUserFolders(); !st.ok()) return st;
  base::SetRuntimeKey("CommitId", QVX_COMMIT_ID);
  log::Info("CommitId:", QVX_COMMIT_ID);
  if (base::Status st = InitMailFolders(); !st.ok()) return st;
  sync::ClearDecryptedCopies();  // decrypted attachments never outlive the process that made them
  if (base::Status st = store::initDatabase(); !st.ok()) return st;
  WireSession();
  WireSideRoads();
  initLogger(session::GetAccountWithSettingsMessage);
  log::Info(platform::logDeviceInfo());
  const auto& service = base::Config().QvxRestApi;
  service::SetClientSettings(service.BaseUrl, service.ClientId, service.ClientSecret);
  if (base::Status st = initSentry(); !st.ok()) return base::MakeError("initSentry: " + st.error().message);
  configureSentryScope();
  ReportFailuresAsCrashReports();
  // An unreadable stored version skips the migration; start-up goes on either way.
  (void)store::migrateToEmailConversation([] {
    store::DeleteAllOautAccessTokens();
    store::ClearOauthAccessToken();
  });
  WireSync();
  WireSetup();
  WireReading();
  WireActions();
  WireSending();
  WireRelay();
  initBackgroundTask();
  StartEventHub();
  InitializeEmailAndContactPolling();
  if (auto row = session::CheckForUpdate(false); !row) log::Error("Version Check Error:", row.error());
  return {};
}

bool EndWorkAfterQuit(std::chrono::milliseconds limit) {
  // Running jobs learn first that the process ends: a job whose call fails below keeps its row
  // for the next start instead of spending a retry.
  jobs::StopClaiming();
  jobs::RequestStopOfRunningTasks();
  // Every network call ends at once, wherever it waits (a job, a consumer, a watch, a request
  // being served), and none starts any more: the work then ends within moments instead of at
  // its peers' deadlines.
  net::StopAllNetworkCalls();
  return EndBackgroundWork(limit);
}

int RunMain() {
  // A route table that does not fit the rooms' handlers is a build mistake: refuse to start.
  if (auto router = BuildRouter(HandlerRegistryOfAllRooms()); !router) {
    std::fprintf(stderr, "start-up failed: route table: %s\n", router.error().message.c_str());
    return 1;
  }
  // SIGINT and SIGTERM act as "Quit": blocked in every thread, the menu takes them.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  if (base::Status st = RunStartup(); !st.ok()) {
    std::fprintf(stderr, "start-up failed: %s\n", st.error().message.c_str());
    return 1;
  }
  // A port that is taken is logged; the menu still runs and opens whoever serves it.
  (void)StartWebServer();
  platform::MenuOptions menu;
  menu.signed_in = [] { return store::CurrentQvxUserId() != 0; };
  menu.build_mode = base::GetRuntimeKey("BuildMode");
  menu.port = static_cast<int>(base::Config().HTTPPort);
  platform::Menu().Run(std::move(menu));  // until "Quit", SIGINT or SIGTERM
  EndWorkAfterQuit(std::chrono::seconds(5));
  // What did not end in time (a request being served, a job deaf to its stop) may still use
  // process-wide state: end here, without running destructors under it.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace qvx::app
