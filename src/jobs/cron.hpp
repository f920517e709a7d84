#pragma once
// The cron runner: six-field specifications (seconds first) and a registry of named entries
// that sign-in, logout and the settings save edit while the runner reads it.
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/worker_pool.hpp"

namespace qvx::jobs {

using CronClock = std::chrono::system_clock;

// "sec min hour day-of-month month day-of-week". Each field is "*" or "?", a value, a range
// "a-b", a step "*/n", "a/n" (from a to the field's end) or "a-b/n", or a comma list of them.
// Months and weekdays also take three-letter English names; weekday 7 is Sunday like 0.
// Times are the machine's local time.
class CronSchedule {
 public:
  static base::Result<CronSchedule> Parse(std::string_view spec);

  // The first whole second strictly after `after` that matches; nullopt when none comes
  // within five years (a day that never exists, such as 30 February).
  std::optional<CronClock::time_point> Next(CronClock::time_point after) const;

  bool Matches(const std::tm& local) const;

 private:
  std::bitset<60> second_;
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> day_;    // 1..31
  std::bitset<13> month_;  // 1..12
  std::bitset<7> weekday_; // 0 = Sunday
  bool day_any_ = true;
  bool weekday_any_ = true;
};

// Runs each registered entry at the times of its schedule. Firings run on a fixed worker pool,
// so firings of different entries run side by side; an entry has at most `limit` firings in
// progress, and a firing that comes while it has that many is skipped (its rows wait for the
// next one). The pool's size is the sum of the limits of every entry that can be registered,
// so one busy entry never holds up another.
class CronRunner {
 public:
  // A firing; the token fires when the end of the process asks running work to stop.
  using Job = std::function<base::Status(std::stop_token)>;

  CronRunner() = default;
  ~CronRunner();
  CronRunner(const CronRunner&) = delete;
  CronRunner& operator=(const CronRunner&) = delete;

  // Registers (or replaces) the entry `name`. A running runner computes its first firing at once.
  // An entry that `wakes_on_queue` also fires when Wake names it, so work queued for it starts
  // at once instead of at the next time of its schedule.
  base::Status Add(const std::string& name, std::string_view spec, Job job, int limit = 1,
                   bool wakes_on_queue = false);
  void Remove(const std::string& name);
  bool Has(const std::string& name) const;
  std::vector<std::string> Names() const;
  // New work waits for the entry `name`: fire it now, or, while it has `limit` firings in
  // progress, once one of them ends: one firing per wake, since a firing may take a single row. Entries that do not wake on queue keep their schedule.
  void Wake(const std::string& name);

  // The number of pool threads; takes effect when the pool is made, at the first Start.
  void SetWorkerCount(std::size_t workers);
  std::size_t WorkerCount() const;

  // Start is idempotent; Stop ends the runner's loop (no entry fires until the next Start)
  // but leaves firings already started to their end.
  void Start();
  void Stop();
  bool Running() const;
  // Asks the firings in progress to stop (their stop tokens fire).
  void RequestStopOfFirings();

  // Waits until no firing is in progress, at most `limit`; true when none is.
  bool WaitForFirings(std::chrono::milliseconds limit);
  // Firing errors kept for inspection (the most recent ones).
  std::vector<std::string> RecentErrors() const;

 private:
  struct Entry {
    CronSchedule schedule;
    Job job;
    int limit = 1;
    std::optional<CronClock::time_point> next;
    bool wakes_on_queue = false;
    int woken = 0;  // wakes not yet answered by a firing
  };
  void Loop(std::stop_token stop);
  // Called with mu_ held; false when the entry had no firing to spare.
  bool Fire(const std::string& name, const Entry& entry);
  void FiringEnded(const std::string& name, const base::Status& st);

  // mu_ guards entries_, running_, changed_, thread_, errors_, in_flight_, workers_ and
  // pool_: the registry's one lock.
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, Entry> entries_;
  bool running_ = false;
  bool changed_ = false;
  std::jthread thread_;
  std::vector<std::string> errors_;
  std::map<std::string, int> in_flight_;  // firings queued or running, per entry
  std::size_t workers_ = 4;
  std::unique_ptr<base::WorkerPool> pool_;

  // firing_mu_ guards firings_ (firings still running).
  std::mutex firing_mu_;
  std::condition_variable firing_cv_;
  int firings_ = 0;
};

// The process's runner (the task registry).
CronRunner& Cron();

}  // namespace qvx::jobs
