/*
 * Tests cron schedules of six fields, seconds first, and the runner that fires callbacks on them.
 * The schedule tests never wait: they compute the next firing from a fixed time and compare it as
 * text. The runner tests run in real time with entries that fire each second, polling counters
 * until they move or a deadline passes. Before final counts are compared, the runner is stopped or
 * the entry replaced or removed, and WaitForFirings lets firings already under way finish.
 */
#include "jobs/cron.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qvx::jobs {
namespace {

using namespace std::chrono_literals;

// Times in these tests are UTC: the schedule works in local time, so the zone is fixed.
class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library take up the new TZ; localtime_r alone need not reread it. The
    // setting stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Takes calendar numbers, while tm counts years from 1900 and months from 0: year 2026, month 12
// become 126 and 11. timegm reads the fields as UTC, and the milliseconds are added afterwards
// because tm has no place for them.
CronClock::time_point At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return CronClock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Turns a time back into UTC text for comparison. Milliseconds do not show; the weekday does,
// which makes the weekday cases readable.
std::string Show(CronClock::time_point t) {
  std::time_t tt = CronClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %a", &tm);
  return buf;
}

TEST_F(CronTest, NextFiringFollowsTheSpecification) {
  struct Case {
    // Second, minute, hour, day of month, month, weekday.
    const char* spec;
    // Exclusive: a start that matches the schedule itself, such as 10:00:05 for every five
    // seconds, gives the following match, 10:00:10.
    CronClock::time_point from;
    const char* next;
  };
  const Case cases[] = {
      // The on-demand entries: every 5 seconds.
      {"0/5 * * * * *", At(2026, 12, 17, 10, 0, 3), "2026-12-17 10:00:05 Thu"},
      {"0/5 * * * * *", At(2026, 12, 17, 10, 0, 5), "2026-12-17 10:00:10 Thu"},
      {"0/5 * * * * *", At(2026, 12, 17, 10, 0, 57), "2026-12-17 10:01:00 Thu"},
      {"0/5 * * * * *", At(2026, 12, 17, 10, 0, 4, 999), "2026-12-17 10:00:05 Thu"},
      // The periodic entries: second 0 of every N-th minute.
      {"0 */15 * * * *", At(2026, 12, 17, 10, 0, 0), "2026-12-17 10:15:00 Thu"},
      {"0 */15 * * * *", At(2026, 12, 17, 10, 59, 59), "2026-12-17 11:00:00 Thu"},
      {"0 */10 * * * *", At(2026, 12, 17, 23, 55, 0), "2026-12-18 00:00:00 Fri"},
      {"0 */2 * * * *", At(2026, 12, 17, 10, 1, 0), "2026-12-17 10:02:00 Thu"},
      {"0 */1 * * * *", At(2026, 12, 17, 10, 0, 0, 500), "2026-12-17 10:01:00 Thu"},
      {"0 */7 * * * *", At(2026, 12, 17, 10, 56, 0), "2026-12-17 11:00:00 Thu"},
      // Daily at 01:00:00.
      {"0 0 1 * * *", At(2026, 12, 17, 2, 0, 0), "2026-12-18 01:00:00 Fri"},
      {"0 0 1 * * *", At(2026, 12, 31, 1, 0, 0), "2027-01-01 01:00:00 Fri"},
      {"* * * * * *", At(2026, 12, 17, 10, 0, 0), "2026-12-17 10:00:01 Thu"},
      {"30 15 10 * * MON-FRI", At(2026, 12, 19, 0, 0, 0), "2026-12-21 10:15:30 Mon"},
      {"0 0 0 * * 7", At(2026, 12, 17, 0, 0, 0), "2026-12-20 00:00:00 Sun"},
      {"0 0 0 29 2 ?", At(2027, 1, 1, 0, 0, 0), "2028-02-29 00:00:00 Tue"},
      {"0 0 12 1,15 jan,Jul *", At(2026, 12, 17, 0, 0, 0), "2027-01-01 12:00:00 Fri"},
      {"0 0 12 1,15 jan,Jul *", At(2027, 1, 1, 12, 0, 0), "2027-01-15 12:00:00 Fri"},
      {"10-20/5 * * * * *", At(2026, 12, 17, 10, 0, 16), "2026-12-17 10:00:20 Thu"},
      // Both day fields restricted: either one matches (the 13th, or a Friday).
      {"0 0 0 13 * 5", At(2026, 12, 10, 0, 0, 0), "2026-12-11 00:00:00 Fri"},
      {"0 0 0 13 * 5", At(2026, 12, 11, 0, 0, 0), "2026-12-13 00:00:00 Sun"},
  };
  for (const auto& c : cases) {
    auto schedule = CronSchedule::Parse(c.spec);
    ASSERT_TRUE(schedule.ok()) << c.spec << ": " << schedule.error().message;
    auto next = schedule->Next(c.from);
    ASSERT_TRUE(next.has_value()) << c.spec;
    EXPECT_EQ(Show(*next), c.next) << c.spec << " from " << Show(c.from);
  }
}

// Covers wrong field counts, a zero step, a reversed range, unknown names, an empty list item and
// values just outside their range. Weekday 8 is refused although 7 is accepted as Sunday.
TEST_F(CronTest, MalformedSpecificationsAreRefused) {
  for (const char* spec : {"", "* * * * *", "* * * * * * *", "60 * * * * *", "*/0 * * * * *", "a * * * * *",
                           "5-2 * * * * *", "0 0 24 * * *", "0 0 0 0 * *", "0 0 0 * 13 *", "0 0 0 * * 8",
                           "0 */x * * * *", "0 0 0 * FOO *", "1,,2 * * * * *"}) {
    EXPECT_FALSE(CronSchedule::Parse(spec).ok()) << "'" << spec << "'";
  }
}

// 30 February parses, since each field is in range by itself; Next has to give up its search and
// return no value.
TEST_F(CronTest, ADayThatNeverComesHasNoFiring) {
  auto schedule = CronSchedule::Parse("0 0 0 30 2 *");
  ASSERT_TRUE(schedule.ok());
  EXPECT_FALSE(schedule->Next(At(2026, 1, 1, 0, 0, 0)).has_value());
}

TEST_F(CronTest, RunnerFiresEntriesAndFollowsRegistryChanges) {
  CronRunner runner;
  // Atomic because the callbacks count on the runner's threads while the test reads.
  std::atomic<int> a{0}, b{0};
  ASSERT_TRUE(runner.Add("a", "* * * * * *", [&](std::stop_token) {
    ++a;
    return base::Status{};
  }).ok());
  // A refused specification must leave no entry behind.
  EXPECT_FALSE(runner.Add("bad", "* * *", [](std::stop_token) { return base::Status{}; }).ok());
  EXPECT_FALSE(runner.Has("bad"));
  runner.Start();
  runner.Start();  // idempotent
  EXPECT_TRUE(runner.Running());

  // An entry registered while the runner runs gets its first firing computed at once.
  ASSERT_TRUE(runner.Add("b", "* * * * * *", [&](std::stop_token) {
    ++b;
    return base::MakeError("boom");
  }).ok());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((a < 1 || b < 1) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GE(a.load(), 1);
  EXPECT_GE(b.load(), 1);
  // b counts before it returns its error, so seeing the counter move does not mean the error is
  // recorded yet. Waiting for the firing to end does.
  ASSERT_TRUE(runner.WaitForFirings(2s));
  EXPECT_FALSE(runner.RecentErrors().empty());
  // Entry a returns success, so the first error can only be b's, with the entry name put in front.
  EXPECT_EQ(runner.RecentErrors().front(), "b: boom");

  // Replacing an entry keeps one entry of that name; removing it stops its firings.
  ASSERT_TRUE(runner.Add("a", "0 0 1 1 1 *", [&](std::stop_token) {
    ++a;
    return base::Status{};
  }).ok());
  runner.Remove("b");
  EXPECT_EQ(runner.Names(), std::vector<std::string>{"a"});
  // A firing begun before the change may still count; it has to end before the counters are
  // copied.
  ASSERT_TRUE(runner.WaitForFirings(2s));
  const int a_before = a, b_before = b;
  // Longer than the one-second period, so an old schedule still in force would show.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(a.load(), a_before);
  EXPECT_EQ(b.load(), b_before);

  runner.Stop();
  EXPECT_FALSE(runner.Running());
}

TEST_F(CronTest, StoppedRunnerFiresNothingUntilStartedAgain) {
  CronRunner runner;
  std::atomic<int> n{0};
  ASSERT_TRUE(runner.Add("tick", "* * * * * *", [&](std::stop_token) {
    ++n;
    return base::Status{};
  }).ok());
  // Any 1.1 seconds contain a whole second, when a running runner would have fired.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(n.load(), 0);  // registered but never started
  runner.Start();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (n < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GE(n.load(), 1);
  runner.Stop();
  // Stopping does not by itself show that the last firing has ended, so wait before taking the
  // count.
  ASSERT_TRUE(runner.WaitForFirings(2s));
  const int stopped_at = n;
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(n.load(), stopped_at);
}

TEST_F(CronTest, FiringsRunOnTheBoundedPoolAndSurviveAThrow) {
  CronRunner runner;
  runner.SetWorkerCount(3);
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Per entry name: firings under way now, the highest number seen at once, and firings begun. The
  // lock guards all three maps and the thread set.
  std::map<std::string, int> running, most, fired;
  auto entry = [&](std::string name, bool slow, bool throws) {
    // The parameters are captured by value because they are gone once the factory returns; the
    // shared maps and the lock are captured by reference.
    return [&, name, slow, throws](std::stop_token) {
      {
        // Held only in this block: a slow firing that slept with the lock would hold up the other
        // entries and hide any overlap.
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
        most[name] = std::max(most[name], ++running[name]);
        ++fired[name];
      }
      // Begun at second 1, it ends at about 2.5, so the firing due at second 2 finds it busy.
      if (slow) std::this_thread::sleep_for(1500ms);  // outlasts its next firing
      {
        std::lock_guard lock(mu);
        --running[name];
      }
      // Comes after the count is lowered, so a throwing firing does not look as if it were still
      // running.
      if (throws) throw std::runtime_error("firing exploded");
      return base::Status{};
    };
  };
  ASSERT_TRUE(runner.Add("slow", "* * * * * *", entry("slow", true, false)).ok());
  ASSERT_TRUE(runner.Add("throws", "* * * * * *", entry("throws", false, true)).ok());
  ASSERT_TRUE(runner.Add("quick", "* * * * * *", entry("quick", false, false)).ok());
  runner.Start();
  // Only an upper limit; the loop leaves as soon as the three entries have fired often enough.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (fired["throws"] >= 3 && fired["slow"] >= 2 && fired["quick"] >= 3) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  runner.Stop();
  ASSERT_TRUE(runner.WaitForFirings(5s));
  // Taken only after the wait: firings need this lock to finish, so holding it earlier would block
  // them until the wait timed out.
  std::lock_guard lock(mu);
  EXPECT_GE(fired["throws"], 3);  // a throw fails one firing, never the entry or the runner
  EXPECT_GE(fired["quick"], 3);
  EXPECT_EQ(most["slow"], 1);     // a busy entry's next firing is skipped, not stacked up
  EXPECT_LE(threads.size(), 3u);  // the pool's threads, never one per firing
  const auto errors = runner.RecentErrors();
  // The first "throws" is the entry name put before each error, as in "b: boom"; the rest is made
  // from the exception's text.
  EXPECT_NE(std::find(errors.begin(), errors.end(), "throws: throws failed: firing exploded"), errors.end());
}

}  // namespace
}  // namespace qvx::jobs
