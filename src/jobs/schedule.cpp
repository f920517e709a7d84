/*
 * Applies the schedule plan by driving the job registry, the cron entries and the stored task rows
 * together. The plan is shared state and must be set first, since an unset one names no topics.
 * Sign-in and the settings save remove old entries, seed again and restart the runner last.
 */
#include "jobs/schedule.hpp"

#include <mutex>

#include "base/log.hpp"
#include "jobs/cron.hpp"
#include "jobs/registry.hpp"
#include "jobs/task_queue.hpp"

namespace qvx::jobs {

namespace log = base::log;

namespace {

std::mutex g_plan_mu;  // guards g_plan
SchedulePlan g_plan;

// Returns a copy, so the lock is not held during store and cron calls. A range-for over one of its
// members keeps the whole copy alive until the loop ends.
SchedulePlan Plan() {
  std::lock_guard lock(g_plan_mu);
  return g_plan;
}

// After a logout the runner is already stopped, so only the start is left to do.
void RestartCron() {
  auto& cron = Cron();
  if (cron.Running()) cron.Stop();
  cron.Start();
}

}  // namespace

void SetSchedulePlan(SchedulePlan plan) {
  std::lock_guard lock(g_plan_mu);
  g_plan = std::move(plan);
}

void SeedMailTasks(std::int64_t interval, const std::string& triggered_by) {
  if (interval <= 0) return;
  if (interval > kLongestMailInterval) {
    log::Warning("mail check interval", interval, "is longer than the scheduler takes; seeded with",
                 kLongestMailInterval);
    interval = kLongestMailInterval;
  }
  SeedContext context;
  context.mail_interval = interval;
  context.triggered_by = triggered_by;
  SeedTopics(Jobs(), Plan().mail_topics, context);
}

void SeedOtherTasks(bool at_sign_in) {
  SeedContext context;
  context.at_sign_in = at_sign_in;
  SeedTopics(Jobs(), Plan().other_topics, context);
}

void RegisterDailyTask() {
  const std::string topic = Plan().daily_topic;
  const MsgQ* type = Jobs().Type(topic);
  if (type == nullptr) return;
  std::unique_ptr<MsgQ> job = type->New();
  auto input = job->Encode();
  // A failed encode or check counts as unknown: no row is queued, but the entry is still
  // registered below.
  auto waiting = input ? CheckTaskInProgress(topic, *input) : base::Result<bool>(input.error());
  if (waiting && !*waiting) {
    if (auto st = MsgQPublish(*job); !st) log::Error(topic, "not queued:", st.error().message);
  }
  if (auto st = MsgQInitTask(*job); !st) log::Error(topic, "not registered:", st.error().message);
}

void RestartScheduledTasks(std::int64_t interval, const std::function<void()>& after_mail_tasks) {
  for (const auto& topic : Plan().replaced_at_sign_in) Cron().Remove(topic);
  SeedMailTasks(interval, "Login Task");
  if (after_mail_tasks) after_mail_tasks();
  SeedOtherTasks(true);
  // The daily check's chain ends with a logout's delete; a sign-in starts it again.
  RegisterDailyTask();
  RestartCron();
}

void ResetMailTasks(std::int64_t interval) {
  for (const auto& topic : Plan().mail_topics) {
    Cron().Remove(topic);
    RemoveSpecificBackgroundTasks(topic);
  }
  // An interval of 0 or less seeds nothing, so the mail chains stay removed.
  SeedMailTasks(interval, "");
  RestartCron();
}

void StopScheduledTasks() {
  for (const auto& topic : Plan().removed_at_logout) Cron().Remove(topic);
  RemoveAllBackgroundTasks();
  Cron().Stop();
}

}  // namespace qvx::jobs
