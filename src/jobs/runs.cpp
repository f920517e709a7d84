/*
 * Small helpers shared by job runs and their registration: log tags, durations, schedule strings,
 * type options and the sign-in lookup. Two more work on the task table, where one queues a
 * periodic run's next row and the other puts interrupted rows back to waiting. Both log a failure
 * instead of returning it, so callers carry on.
 */
#include "jobs/runs.hpp"

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "jobs/task_queue.hpp"
#include "store/current_signin.hpp"
#include "store/task.hpp"

namespace qvx::jobs {

namespace log = base::log;

std::string RunTag(const std::string& topic) { return topic + "[" + base::NewUniqueId() + "]"; }

std::string Since(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                      .count();
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return fmt::format("{:g}µs", static_cast<double>(ns) / 1e3);
  // Six significant digits, no trailing zeros: 1234567 ns gives 1.23457ms.
  if (ns < 1000000000) return fmt::format("{:g}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:g}s", static_cast<double>(ns) / 1e9);
}

std::string EveryMinutes(std::int64_t minutes) { return "0 */" + std::to_string(minutes) + " * * * *"; }

std::int64_t TakeSignIn() { return store::EnsureCurrentOauthAccessToken() ? store::CurrentQvxUserId() : 0; }

// With retry 0 a failed run is final: the count drops to -1 and its row becomes "failed", not
// "retry".
void QueueSuccessor(const MsgQ& job, std::chrono::seconds timeout) {
  if (auto st = MsgQPublishWithRetry(job, timeout, 0); !st) {
    log::Error(job.Topic(), "successor not queued:", st.error().message);
  }
}

JobTypeOptions Periodic(SeedFn seed) {
  JobTypeOptions options;
  options.seed = std::move(seed);
  options.periodic = true;
  return options;
}

// periodic stays false, so MsgQInitTask lets a newly queued row wake the entry.
JobTypeOptions OnDemand(SeedFn seed) {
  JobTypeOptions options;
  options.seed = std::move(seed);
  return options;
}

void ResumeInterruptedTasks(const std::vector<std::string>& topics, const std::string& what) {
  auto changed = store::RequeueRunningTasks(topics);
  if (!changed) {
    log::Error("resuming interrupted " + what + " failed", changed.error().message);
  } else if (*changed > 0) {
    log::Info("interrupted " + what + " waiting again", *changed);
  }
}

}  // namespace qvx::jobs
