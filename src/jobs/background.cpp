#include "jobs/background.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "jobs/cron.hpp"
#include "jobs/registry.hpp"
#include "jobs/task_queue.hpp"

namespace qvx::jobs {

namespace {

base::TaskGroup& Runs() {
  // Lives for the whole process: runs may outlast the wait at its end.
  static auto* runs = new base::TaskGroup("background run");
  return *runs;
}

}  // namespace

void RunInBackground(std::string name, std::function<void(std::stop_token)> fn) {
  Runs().Run(std::move(name), std::move(fn));
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds wait) { return base::SleepFor(std::move(stop), wait); }

bool StopBackgroundRuns(std::chrono::milliseconds limit) {
  auto& runs = Runs();
  runs.RequestStop();
  return runs.WaitFor(limit);
}

bool EndBackgroundWork(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  // Ask everything first, then wait for all of it together within the one limit.
  StopClaiming();
  Cron().Stop();
  Cron().RequestStopOfFirings();
  RequestStopOfRunningTasks();
  const bool consumers = Jobs().StopConsumers(left());
  const bool tasks = WaitForRunningTasks(left());
  const bool runs = StopBackgroundRuns(left());
  const bool done = consumers && tasks && runs;
  if (!done) base::log::Warning("background work still running at the end of the process");
  return done;
}

}  // namespace qvx::jobs
