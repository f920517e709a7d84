#pragma once
// The scheduled work of a signed-in user, over the job types the rooms bound (registry.hpp):
// seeding at start-up and sign-in, the mail chains replaced by the settings save, everything
// periodic dropped at logout. Which topics take part, and in which order, is plain data that
// start-up gives once (SetSchedulePlan); sign-in, the settings save and logout call these from
// their own rooms.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qvx::jobs {

struct SchedulePlan {
  // Seeded with the user's new-mail check interval, only when it is greater than 0.
  std::vector<std::string> mail_topics;
  // Seeded after them, in this order.
  std::vector<std::string> other_topics;
  // Entries a sign-in removes before it seeds again.
  std::vector<std::string> replaced_at_sign_in;
  // Entries logout removes (with every row).
  std::vector<std::string> removed_at_logout;
  // Registered whatever the sign-in, with a first row unless one waits.
  std::string daily_topic;
};

void SetSchedulePlan(SchedulePlan plan);

// The longest new-mail check interval (minutes) the cron runner takes: the steps of its
// specifications are ints. The settings save refuses a longer one; one stored before that
// rule is seeded at this length, so the mail chains are never left unregistered.
inline constexpr std::int64_t kLongestMailInterval = std::numeric_limits<int>::max();

// The mail chains, when the interval (minutes) is greater than 0: one row of each queued and
// each entry registered with that interval (at most kLongestMailInterval). `triggered_by` is "App Start Task" at start-up,
// "Login Task" at sign-in and empty for the settings save.
void SeedMailTasks(std::int64_t interval, const std::string& triggered_by);
// The other topics in their order; `at_sign_in` selects the names a sign-in gives.
void SeedOtherTasks(bool at_sign_in);
// Registers the daily topic and queues its first row unless one already waits.
void RegisterDailyTask();

// Sign-in: removes the replaced entries, seeds the mail chains with the user's interval
// (0 or less: none), runs `after_mail_tasks` (the sign-in logs the user's settings there),
// seeds the other topics, registers the daily topic and restarts the runner.
void RestartScheduledTasks(std::int64_t interval, const std::function<void()>& after_mail_tasks = {});
// Settings save with a changed interval: drops the mail topics (entries and rows), seeds them
// again when the interval is greater than 0, and restarts the runner.
void ResetMailTasks(std::int64_t interval);
// Logout and account deletion: removes the periodic entries, deletes every row and stops the
// runner.
void StopScheduledTasks();

}  // namespace qvx::jobs
