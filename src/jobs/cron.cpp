/*
 * Turns cron text into one bit set per field and runs named entries at the times those sets allow.
 * Add parses an entry and wakes Loop, which works out the next time of each entry, sleeps until
 * the earliest and hands due jobs to the worker pool through Fire. The pool thread reports back
 * through FiringEnded, which lowers the counts and makes the entry due at once while wakes are
 * unanswered. The registry sits under mu_, the total of firings under firing_mu_; where both are
 * held, mu_ is taken first. Teardown ends the loop, then the firings, then the pool.
 */
#include "jobs/cron.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace qvx::jobs {

namespace {

using base::Error;
using base::MakeError;

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Its address also marks the weekday field: ParseField compares range.names with it to admit 7 and
// fold it onto 0.
constexpr const char* kWeekdayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Both limits are inclusive; a null `names` goes with a name_count of 0, so the field takes
// numbers alone.
struct FieldRange {
  int low;
  int high;
  const char* const* names;  // names[i] stands for low + i (months from 1, weekdays from 0)
  int name_count;
};

// Tries a whole number first, then a name in any letter case: "mar" among the months gives 1 + 2 =
// 3. "5x" fails the full-length test, matches no name and gives nullopt. A number is returned
// unchecked; ParseField holds it against the range.
std::optional<int> ParseValue(std::string_view text, const FieldRange& range) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  const std::string upper = base::ToUpper(text);
  for (int i = 0; i < range.name_count; ++i) {
    if (upper == range.names[i]) return range.low + i;
  }
  return std::nullopt;
}

// Sets the bits of one field; `bits` is indexed by the value itself.
template <std::size_t N>
base::Status ParseField(std::string_view field, const FieldRange& range, std::bitset<N>& bits,
                        bool& any) {
  any = false;
  for (const std::string& part : base::Split(field, ",")) {
    std::string_view p = part;
    int step = 1;
    bool stepped = false;
    if (auto slash = p.find('/'); slash != std::string_view::npos) {
      auto step_text = p.substr(slash + 1);
      auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (ec != std::errc() || end != step_text.data() + step_text.size() || step <= 0) {
        return MakeError("invalid step in cron field \"" + std::string(field) + "\"");
      }
      stepped = true;
      p = p.substr(0, slash);
    }
    int low = range.low;
    int high = range.high;
    if (p == "*" || p == "?") {
      if (!stepped) any = true;
    } else if (auto dash = p.find('-'); dash != std::string_view::npos) {
      auto a = ParseValue(p.substr(0, dash), range);
      auto b = ParseValue(p.substr(dash + 1), range);
      if (!a || !b) return MakeError("invalid range in cron field \"" + std::string(field) + "\"");
      low = *a;
      high = *b;
    } else {
      auto a = ParseValue(p, range);
      if (!a) return MakeError("invalid value in cron field \"" + std::string(field) + "\"");
      low = *a;
      high = stepped ? range.high : *a;  // "a/n" runs from a to the end of the field
    }
    // Weekday 7 is Sunday.
    const int top = (range.names == kWeekdayNames) ? 7 : range.high;
    // This check also keeps bits.set within the set, which throws on an index past its size.
    // Ranges do not wrap: "FRI-MON" is 5 to 1 and fails, and so does "FRI-SUN", since the name SUN
    // is 0; "FRI-7" is accepted.
    if (low < range.low || high > top || low > high) {
      return MakeError("value out of range in cron field \"" + std::string(field) + "\"");
    }
    for (int v = low; v <= high; v += step) {
      // "5-7" thus sets the bits 5, 6 and 0.
      const int index = (range.names == kWeekdayNames && v == 7) ? 0 : v;
      bits.set(static_cast<std::size_t>(index));
    }
  }
  return {};
}

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Normalises a broken-down local time after one of its fields was moved on.
std::time_t Normalise(std::tm& tm) {
  // -1 lets mktime decide whether daylight saving applies at the new time; the old flag could
  // shift the hour across a change. mktime also rewrites the fields in place, including tm_wday,
  // which the search tests on its next pass.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

base::Result<CronSchedule> CronSchedule::Parse(std::string_view spec) {
  std::vector<std::string> fields;
  // Repeated spaces yield empty pieces, which are dropped, so extra spacing does not change the
  // field count.
  for (const std::string& f : base::Split(base::TrimSpace(spec), " ")) {
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() != 6) {
    return MakeError("expected 6 fields in cron specification \"" + std::string(spec) + "\", found " +
                     std::to_string(fields.size()));
  }
  CronSchedule s;
  // Takes the flag of the four fields where it has no use; just the two day fields keep theirs.
  bool any = false;
  const FieldRange seconds{0, 59, nullptr, 0};
  const FieldRange hours{0, 23, nullptr, 0};
  const FieldRange days{1, 31, nullptr, 0};
  const FieldRange months{1, 12, kMonthNames, 12};
  const FieldRange weekdays{0, 6, kWeekdayNames, 7};
  if (auto st = ParseField(fields[0], seconds, s.second_, any); !st) return st.error();
  if (auto st = ParseField(fields[1], seconds, s.minute_, any); !st) return st.error();
  if (auto st = ParseField(fields[2], hours, s.hour_, any); !st) return st.error();
  if (auto st = ParseField(fields[3], days, s.day_, s.day_any_); !st) return st.error();
  if (auto st = ParseField(fields[4], months, s.month_, any); !st) return st.error();
  if (auto st = ParseField(fields[5], weekdays, s.weekday_, s.weekday_any_); !st) return st.error();
  return s;
}

bool CronSchedule::Matches(const std::tm& tm) const {
  // tm_sec may be 60 in a leap second; it counts as 0 here, as test() throws for an index of 60.
  if (!second_.test(static_cast<std::size_t>(tm.tm_sec % 60))) return false;
  if (!minute_.test(static_cast<std::size_t>(tm.tm_min))) return false;
  if (!hour_.test(static_cast<std::size_t>(tm.tm_hour))) return false;
  if (!month_.test(static_cast<std::size_t>(tm.tm_mon + 1))) return false;
  const bool day = day_.test(static_cast<std::size_t>(tm.tm_mday));
  const bool weekday = weekday_.test(static_cast<std::size_t>(tm.tm_wday));
  // As in classic cron: when both day fields are restricted, either one may match.
  if (!day_any_ && !weekday_any_) return day || weekday;
  // An unrestricted day field has all its bits set, so the other one decides. With both
  // restricted, "0 0 0 13 * FRI" matches each 13th and each Friday.
  return day && weekday;
}

// Searches from the largest field down, starting over after each move because a carry can change
// the fields above. For "0 30 9 * * MON-FRI" from a Saturday at 10:00:05 it moves to Sunday
// 00:00:00, Monday 00:00:00, hour by hour to 09:00:00, then minute by minute to 09:30:00.
std::optional<CronClock::time_point> CronSchedule::Next(CronClock::time_point after) const {
  std::time_t t = CronClock::to_time_t(after);
  // to_time_t may round; make sure we start strictly after `after`, at a whole second.
  while (CronClock::from_time_t(t) > after) --t;
  // Both 12:00:00.0 and 12:00:00.5 lead to 12:00:01, so a caller passing the time just fired does
  // not get it back.
  ++t;
  std::tm tm = LocalTm(t);
  const int year_limit = tm.tm_year + 5;
  // Each step moves the first field that does not match to its next value and resets the
  // smaller ones, so a match is found in a few hundred steps at most.
  for (int guard = 0; guard < 100000 && tm.tm_year <= year_limit; ++guard) {
    if (!month_.test(static_cast<std::size_t>(tm.tm_mon + 1))) {
      // Month 12 or a day past the month's end is fine here: mktime carries it into the next year
      // or month.
      tm.tm_mon += 1;
      tm.tm_mday = 1;
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      t = Normalise(tm);
      continue;
    }
    const bool day = day_.test(static_cast<std::size_t>(tm.tm_mday));
    const bool weekday = weekday_.test(static_cast<std::size_t>(tm.tm_wday));
    const bool day_ok = (!day_any_ && !weekday_any_) ? (day || weekday) : (day && weekday);
    if (!day_ok) {
      tm.tm_mday += 1;
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      t = Normalise(tm);
      continue;
    }
    if (!hour_.test(static_cast<std::size_t>(tm.tm_hour))) {
      tm.tm_hour += 1;
      tm.tm_min = tm.tm_sec = 0;
      t = Normalise(tm);
      continue;
    }
    if (!minute_.test(static_cast<std::size_t>(tm.tm_min))) {
      tm.tm_min += 1;
      tm.tm_sec = 0;
      t = Normalise(tm);
      continue;
    }
    if (!second_.test(static_cast<std::size_t>(tm.tm_sec % 60))) {
      tm.tm_sec += 1;
      t = Normalise(tm);
      continue;
    }
    return CronClock::from_time_t(t);
  }
  return std::nullopt;
}

// Stop comes first so that no new firing starts during the wait, which has no time limit: a job
// that does not return holds up the destruction.
CronRunner::~CronRunner() {
  Stop();
  // Firings refer to this runner: let them end first.
  {
    std::unique_lock lock(firing_mu_);
    firing_cv_.wait(lock, [&] { return firings_ == 0; });
  }
  std::unique_ptr<base::WorkerPool> pool;
  {
    std::lock_guard lock(mu_);
    // Moved to a local so that the pool is destroyed after mu_ is released.
    pool = std::move(pool_);
  }
}

base::Status CronRunner::Add(const std::string& name, std::string_view spec, Job job, int limit,
                             bool wakes_on_queue) {
  auto schedule = CronSchedule::Parse(spec);
  if (!schedule) {
    base::log::Error("cron entry", name, "not registered:", schedule.error().message);
    return schedule.error();
  }
  std::lock_guard lock(mu_);
  // Replacing an entry drops its computed time and its unanswered wakes. Its firings in progress
  // still count against the new limit, since in_flight_ is kept by name. A specification that
  // fails to parse returns earlier and leaves the old entry in place.
  entries_[name] = Entry{std::move(*schedule), std::move(job), limit > 0 ? limit : 1, std::nullopt, wakes_on_queue};
  changed_ = true;
  wake_.notify_all();
  return {};
}

void CronRunner::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  // A firing already submitted holds its own copy of the job and runs on; FiringEnded copes with
  // the missing entry.
  if (entries_.erase(name) > 0) {
    changed_ = true;
    wake_.notify_all();
  }
}

bool CronRunner::Has(const std::string& name) const {
  std::lock_guard lock(mu_);
  return entries_.count(name) > 0;
}

std::vector<std::string> CronRunner::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

void CronRunner::Wake(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.wakes_on_queue) return;
  Entry& entry = it->second;
  // Bounded, so a burst of queued rows never turns into an endless run of firings.
  entry.woken = std::min(entry.woken + 1, 1000);
  // With no firing to spare, the count alone is enough: FiringEnded sees it and makes the entry
  // due. Three wakes during one firing of an entry with limit 1 lead to three more firings, one
  // after another.
  if (auto busy = in_flight_.find(name); busy != in_flight_.end() && busy->second >= entry.limit) return;
  entry.next = CronClock::now();
  changed_ = true;
  wake_.notify_all();
}

void CronRunner::SetWorkerCount(std::size_t workers) {
  std::lock_guard lock(mu_);
  workers_ = workers > 0 ? workers : 1;
}

std::size_t CronRunner::WorkerCount() const {
  std::lock_guard lock(mu_);
  // Once the pool exists its real size counts, whatever SetWorkerCount stored later.
  return pool_ ? pool_->Size() : workers_;
}

void CronRunner::RequestStopOfFirings() {
  std::lock_guard lock(mu_);
  if (pool_) pool_->RequestStopOfRunning();
}

void CronRunner::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  if (!pool_) pool_ = std::make_unique<base::WorkerPool>(workers_);
  // Entries woken while the runner stood still fire at once; the others wait for their schedule.
  for (auto& [name, entry] : entries_) {
    // Clearing the old time matters after a Stop: one that passed in the meantime would otherwise
    // fire late as soon as the loop runs.
    entry.next = entry.woken > 0 ? std::optional(CronClock::now()) : std::nullopt;
  }
  // The new thread blocks on mu_ at the top of Loop until Start returns.
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void CronRunner::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    // Loop has to take mu_ again to leave its wait, so a join under the lock would hang.
    thread = std::move(thread_);
  }
  // The loop waits on wake_ with the stop token, so this wakes it; join outside the lock.
  thread.request_stop();
  if (thread.joinable()) thread.join();
}

bool CronRunner::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool CronRunner::WaitForFirings(std::chrono::milliseconds limit) {
  std::unique_lock lock(firing_mu_);
  return firing_cv_.wait_for(lock, limit, [&] { return firings_ == 0; });
}

std::vector<std::string> CronRunner::RecentErrors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

// Holds mu_ except while waiting. One `now` serves the whole pass: an entry due at it fires once
// and gets a time strictly after it, so times missed during a long delay collapse into a single
// firing.
void CronRunner::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = CronClock::now();
    std::optional<CronClock::time_point> earliest;
    for (auto& [name, entry] : entries_) {
      if (!entry.next) entry.next = entry.schedule.Next(now);
      if (entry.next && (!earliest || *entry.next < *earliest)) earliest = entry.next;
    }
    // Cleared under the same hold of mu_ as the scan above, so a change made once the wait
    // releases the lock is noticed.
    changed_ = false;
    // No entries, or none with a time to come: sleep until the registry changes or the stop
    // arrives.
    if (!earliest) {
      wake_.wait(lock, stop, [&] { return changed_; });
      continue;
    }
    if (*earliest > now) {
      wake_.wait_until(lock, stop, *earliest, [&] { return changed_; });
      continue;
    }
    for (auto& [name, entry] : entries_) {
      if (entry.next && *entry.next <= now) {
        // A skipped firing keeps its wake for FiringEnded to answer; a firing started by the
        // schedule answers one too.
        if (Fire(name, entry) && entry.woken > 0) --entry.woken;
        entry.next = entry.schedule.Next(now);
      }
    }
  }
}

bool CronRunner::Fire(const std::string& name, const Entry& entry) {
  int& in_flight = in_flight_[name];
  if (in_flight >= entry.limit) {
    base::log::Debug("cron entry", name, "skipped: its previous firing is still running");
    return false;
  }
  // Both counts rise before Submit, so a firing still queued in the pool already counts for the
  // limit and for WaitForFirings.
  ++in_flight;
  {
    std::lock_guard lock(firing_mu_);
    ++firings_;
  }
  // Name and job are copied because the entry may be replaced or removed while the firing runs. An
  // empty job counts as success.
  pool_->Submit(name, [this, name, job = entry.job](std::stop_token stop) {
    // The guard turns an exception into this firing's error; the entry keeps firing.
    base::Status st = base::Guarded(name, [&] { return job ? job(stop) : base::Status{}; });
    FiringEnded(name, st);
  });
  return true;
}

void CronRunner::FiringEnded(const std::string& name, const base::Status& st) {
  {
    std::lock_guard lock(mu_);
    // Erasing at zero keeps just the names with firings in progress in the map.
    if (auto it = in_flight_.find(name); it != in_flight_.end() && --it->second <= 0) in_flight_.erase(it);
    // Work queued while this firing ran starts now rather than at the next tick.
    if (auto it = entries_.find(name); it != entries_.end() && it->second.woken > 0) {
      it->second.next = CronClock::now();
      changed_ = true;
      wake_.notify_all();
    }
    if (!st) {
      base::log::Error("cron entry", name, "failed:", st.error().message);
      errors_.push_back(name + ": " + st.error().message);
      if (errors_.size() > 100) errors_.erase(errors_.begin());
    }
  }
  // Must stay the last step: at zero the destructor may go on to free the runner. Notifying under
  // the lock keeps the waiter from returning before the notification is made.
  std::lock_guard lock(firing_mu_);
  --firings_;
  firing_cv_.notify_all();
}

// The runner is never deleted, so its destructor and that unlimited wait do not run at process
// exit.
CronRunner& Cron() {
  static CronRunner* runner = new CronRunner();  // lives for the whole process
  return *runner;
}

}  // namespace qvx::jobs
