#include "app/background_task.hpp"

#include <atomic>
#include <thread>

#include "app/request_queues.hpp"
#include "app/task_types.hpp"
#include "base/log.hpp"
#include "jobs/cron.hpp"
#include "jobs/task_queue.hpp"

namespace qvx::app {

namespace log = base::log;

namespace {
std::atomic<std::int64_t> g_first_fetch_delay_ms{5000};
}  // namespace

void SetFirstFetchDelayForTesting(std::chrono::milliseconds delay) { g_first_fetch_delay_ms = delay.count(); }

void initBackgroundTask() {
  jobs::RemoveAllPendingBackgroundTasks();

  const std::int64_t user = Services().TakeSignIn();
  const bool signed_in = user > 0;
  log::Info(signed_in ? "User is logged in on App start" : "User isn't logged in on App start");

  // The daily update check is registered whatever the sign-in, with a first row so it runs.
  RegisterCheckVersionUpdateTask();

  if (signed_in) {
    const std::int64_t interval = Services().CheckForNewEmailInterval(user);
    if (interval >= 0) {
      log::Info("account_settings.CheckForNewEmailInterval", interval, "currentQvxUserId", user);
    }
    if (interval > 0) {
      SeedMailTasks(interval, "App Start Task");
      std::thread([user] {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_first_fetch_delay_ms.load()));
        EmailRequestEvent request;
        request.UserId = user;
        request.SkipBroadcastAuthenticationFailure = true;
        request.TriggeredBy = "App Start";
        Queues().PublishEmailRequest.Push(std::move(request));
        Services().StartImapIdle(user);
      }).detach();
    }
    std::thread([] {
      Services().InstallQvxUserDevice();
      Services().SyncPopularEmailProviders();
    }).detach();
    SeedOtherTasks(false);
  } else {
    std::thread([] { Services().InstallQvxUserDevice(); }).detach();
  }

  jobs::Cron().Start();
}

bool EndBackgroundWork(std::chrono::milliseconds limit) {
  jobs::StopClaiming();
  jobs::Cron().Stop();
  const bool done = jobs::WaitForRunningTasks(limit);
  if (!done) log::Warning("jobs still running at the end of the process");
  return done;
}

}  // namespace qvx::app
