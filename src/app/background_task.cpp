#include "app/background_task.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/request_queues.hpp"
#include "app/task_types.hpp"
#include "base/log.hpp"
#include "jobs/background.hpp"
#include "jobs/cron.hpp"
#include "jobs/registry.hpp"
#include "jobs/schedule.hpp"
#include "jobs/task_queue.hpp"
#include "sending/jobs.hpp"

namespace qvx::app {

namespace log = base::log;

namespace {
std::atomic<std::int64_t> g_first_fetch_delay_ms{5000};
}  // namespace

void SetFirstFetchDelayForTesting(std::chrono::milliseconds delay) { g_first_fetch_delay_ms = delay.count(); }

void RegisterJobsOfAllRooms() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& registry = jobs::Jobs();
    RegisterShellJobs(registry);
    sending::RegisterSendingJobs(registry);
    RegisterShellConsumers(registry);
    jobs::SetSchedulePlan(ShellSchedulePlan());
    // Bindings that do not fit are a build mistake: say so loudly and refuse to run them.
    if (auto st = registry.Check(); !st) {
      std::fprintf(stderr, "start-up failed: job registry: %s\n", st.error().message.c_str());
      std::_Exit(1);
    }
    // Every topic can always run as many attempts as its limit allows.
    jobs::Cron().SetWorkerCount(registry.WorkerCount());
  });
}

void initBackgroundTask() {
  RegisterJobsOfAllRooms();
  jobs::RemoveAllPendingBackgroundTasks();
  sending::ResumeInterruptedDeliveries();

  const std::int64_t user = Services().TakeSignIn();
  const bool signed_in = user > 0;
  log::Info(signed_in ? "User is logged in on App start" : "User isn't logged in on App start");

  // The daily update check is registered whatever the sign-in, with a first row so it runs.
  jobs::RegisterDailyTask();

  if (signed_in) {
    const std::int64_t interval = Services().CheckForNewEmailInterval(user);
    if (interval >= 0) {
      log::Info("account_settings.CheckForNewEmailInterval", interval, "currentQvxUserId", user);
    }
    if (interval > 0) {
      jobs::SeedMailTasks(interval, "App Start Task");
      jobs::RunInBackground("first fetch", [user](std::stop_token stop) {
        if (!jobs::SleepFor(stop, std::chrono::milliseconds(g_first_fetch_delay_ms.load()))) return;
        jobs::EmailRequestEvent request;
        request.UserId = user;
        request.SkipBroadcastAuthenticationFailure = true;
        request.TriggeredBy = "App Start";
        if (!jobs::Queues().PublishEmailRequest.Push(std::move(request), stop)) return;
        Services().StartImapIdle(user);
      });
    }
    jobs::RunInBackground("device registration", [](std::stop_token stop) {
      Services().InstallQvxUserDevice();
      if (!stop.stop_requested()) Services().SyncPopularEmailProviders();
    });
    jobs::SeedOtherTasks(false);
  } else {
    jobs::RunInBackground("device registration", [](std::stop_token) { Services().InstallQvxUserDevice(); });
  }

  jobs::Cron().Start();
}

bool EndBackgroundWork(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  // Ask everything first, then wait for all of it together within the one limit.
  jobs::StopClaiming();
  jobs::Cron().Stop();
  jobs::Cron().RequestStopOfFirings();
  jobs::RequestStopOfRunningTasks();
  const bool consumers = StopEmailAndContactPolling(left());
  const bool tasks = jobs::WaitForRunningTasks(left());
  const bool runs = jobs::StopBackgroundRuns(left());
  const bool done = consumers && tasks && runs;
  if (!done) log::Warning("background work still running at the end of the process");
  return done;
}

}  // namespace qvx::app
