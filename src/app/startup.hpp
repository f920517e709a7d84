#pragma once
// The start-up routine and the main routine of the process.
#include <chrono>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace qvx::app {

// Computes, creates (0700) and records the per-user folders as run-time keys:
// AppUserConfigDir, AppUserCacheDir, AppUserLogDir, qvx_mail_dir,
// qvx_signature_attachment_dir and address_book_avatar_dir.
base::Status InitUserFolders();

// Starts the log file in AppUserLogDir; from then on lines reach the file only. The header
// of a write-caused rotation is the device-information block followed by what
// `account_summary` returns (it runs under the log lock and must not log).
void initLogger(std::function<std::string()> account_summary = {});

// From here on a failure any thread guard catches (a job, a consumer, a background run)
// sends one crash report, with the stack of its throw.
void ReportFailuresAsCrashReports();

// The whole start-up in its fixed order. An error means the process must end.
base::Status RunStartup();

// After "Quit": ends every network call of the process at once (and refuses new ones), then
// stops all background work and waits for it, at most `limit`. True when everything ended.
bool EndWorkAfterQuit(std::chrono::milliseconds limit);

// The main routine: serves until "Quit" (SIGINT or SIGTERM). Returns the exit status.
int RunMain();

}  // namespace qvx::app
