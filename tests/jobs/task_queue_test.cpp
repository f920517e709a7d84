/*
 * Sends task rows through publishing, claiming, running and finishing, and checks what each firing
 * leaves in the store. A test puts the job's behaviour into g_exec, publishes rows and calls Fire,
 * which claims at most one row, runs it before returning and gives the number of successes; Rows
 * and Row then read back status, retries, log and worker id. The last tests let the process-wide
 * cron do the firing instead. Claiming, g_exec, the cron and the job registry outlive a single
 * test, so the fixture resets the first two and the cron tests remove their own entries.
 */
#include "jobs/task_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "jobs/cron.hpp"
#include "jobs/registry.hpp"
#include "store/db.hpp"
#include "store/store_fixture.hpp"
#include "store/task.hpp"

namespace qvx::jobs {
namespace {

using namespace std::chrono_literals;

// What the test job does, set by each test.
std::function<base::Status(const std::string& name, std::int64_t n, std::stop_token stop)> g_exec;

// The job behind most tests. Name and N reach g_exec, so a test can tell its rows apart by them;
// Flag is there for the encoding and decoding checks.
struct TestTask : Job<TestTask> {
  std::string Name;
  std::int64_t N = 0;
  bool Flag = false;
  // The order of these calls is the order of the keys in the stored JSON, which a test compares as
  // text.
  template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name), v("N", s.N), v("Flag", s.Flag); }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override {
    // Zero is the worker id of a row that nobody holds. A run that got it fails here, so each test
    // that expects a success also checks that a real id was passed.
    if (worker_id == 0) return base::MakeError("worker id 0");
    // With no behaviour set the job succeeds.
    return g_exec ? g_exec(Name, N, stop) : base::Status{};
  }
  std::string TaskSpec() const override { return "0/5 * * * * *"; }
  // Milliseconds. MsgQPublish writes this value into the row, while MsgQPublishWithRetry writes
  // the time-out it is given.
  std::int64_t Timeout() const override { return 2000; }
  std::string Topic() const override { return "TestTask"; }
};

// Types whose schedule fires once a year: whatever runs them in a test was started by a wake.
template <const char* kTopic>
struct YearlyTask : Job<YearlyTask<kTopic>> {
  std::string Name;
  template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }
  // These jobs have no number of their own, so g_exec gets 0 and tells them apart by name.
  base::Status Exec(std::stop_token stop, std::uint64_t) override { return g_exec ? g_exec(Name, 0, stop) : base::Status{}; }
  std::string TaskSpec() const override { return "0 0 0 1 1 *"; }
  std::int64_t Timeout() const override { return 2000; }
  std::string Topic() const override { return kTopic; }
};
// Named arrays, because a string literal cannot be a template argument. Each array makes a
// separate YearlyTask type with its own topic.
constexpr char kOnDemandTopic[] = "YearlyOnDemandTask";
constexpr char kPeriodicTopic[] = "YearlyPeriodicTask";
using OnDemandTask = YearlyTask<kOnDemandTopic>;
using PeriodicTask = YearlyTask<kPeriodicTopic>;

TestTask Make(std::string name, std::int64_t n = 0) {
  TestTask t;
  t.Name = std::move(name);
  t.N = n;
  return t;
}

class TaskQueueTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Undoes a StopClaiming from an earlier test in the same process; without it each firing would
    // return 0.
    ResumeClaiming();
    g_exec = nullptr;
  }
  void TearDown() override {
    // Waits before g_exec is cleared: a job still inside the function would otherwise have it
    // destroyed while it runs.
    EXPECT_TRUE(WaitForRunningTasks(10s));
    g_exec = nullptr;
  }

  // An empty topic gives the rows of all topics, oldest first, so an index into the result follows
  // the order of publishing. A failed read marks the test as failed and gives an empty list.
  static std::vector<store::Task> Rows(const std::string& topic = "") {
    auto rows = store::GetTasksByTopic(topic);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<store::Task>{};
  }
  static store::Task Row(std::int64_t id) {
    auto row = store::GetTaskById(id);
    EXPECT_TRUE(row.ok());
    return row.ok() ? *row : store::Task{};
  }
  // One firing of the TestTask topic, run on the calling thread. It yields 1 if the claimed row
  // succeeded and 0 if the job failed, timed out or no row could be claimed; an error is kept for
  // the queue itself. It calls Consume directly so that a test can pass a lane.
  static base::Result<int> Fire(const store::TaskLane& lane = {}) {
    TestTask prototype;
    // Builds a fresh job for each row, so no field value carries over from one row to the next. A
    // decoding error is returned like a job's own error, before Exec is reached.
    ConsumeFn run = [](const std::string& input, std::uint64_t worker, std::stop_token stop) -> base::Status {
      TestTask job;
      if (auto st = job.Decode(input); !st) return st;
      return job.Exec(stop, worker);
    };
    return Consume("TestTask", run, prototype.Concurency(), {}, lane);
  }
  // A failed attempt adds one line to the log, so for one-line errors this is the number of failed
  // attempts.
  static int Lines(const std::string& log) { return static_cast<int>(std::count(log.begin(), log.end(), '\n')); }
};

TEST_F(TaskQueueTest, PublishWritesTheJobAsOrderedJson) {
  ASSERT_TRUE(MsgQPublish(Make("a \"quoted\" name", 7)).ok());
  ASSERT_TRUE(MsgQPublishWithRetry(Make("b"), 30s, 5).ok());
  // 1.2345 s is 1234.5 ms, a value at which rounding up (1235) and cutting off (1234) give
  // different results.
  ASSERT_TRUE(MsgQPublishWithRetry(Make("c"), std::chrono::duration<double>(1.2345), 2).ok());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Topic, "TestTask");
  EXPECT_EQ(rows[0].Status, "pending");
  EXPECT_EQ(rows[0].Timeout, 2000);
  EXPECT_EQ(rows[0].Retry, 0);
  EXPECT_EQ(rows[0].WorkerId, 0u);
  EXPECT_EQ(rows[0].Input, R"({"Name":"a \"quoted\" name","N":7,"Flag":false})");
  EXPECT_FALSE(rows[0].Created.empty());
  // The last six characters of the time are its offset, which must be that of UTC whatever zone
  // the machine is in.
  EXPECT_EQ(rows[0].Created.substr(rows[0].Created.size() - 6), "+00:00");
  EXPECT_EQ(rows[1].Timeout, 30000);
  EXPECT_EQ(rows[1].Retry, 5);
  EXPECT_EQ(rows[2].Timeout, 1234);  // whole milliseconds, truncated

  // Text that is not UTF-8 cannot be encoded: an error and no row.
  EXPECT_FALSE(MsgQPublish(Make("bad \xff byte")).ok());
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(TaskQueueTest, DecodingKeepsMissingFieldsAndRefusesWrongTypes) {
  TestTask job;
  // The unknown key is passed over, and Name, which is absent, keeps its default.
  ASSERT_TRUE(job.Decode(R"({"N":5,"Unknown":[1]})").ok());
  EXPECT_EQ(job.N, 5);
  EXPECT_EQ(job.Name, "");
  // Values are not converted: a number in quotes is no integer and 1 is no bool. Valid JSON that
  // is not an object is refused as well.
  EXPECT_FALSE(TestTask{}.Decode(R"({"N":"5"})").ok());
  EXPECT_FALSE(TestTask{}.Decode(R"({"Flag":1})").ok());
  EXPECT_FALSE(TestTask{}.Decode("[1,2]").ok());
  EXPECT_FALSE(TestTask{}.Decode("not json").ok());
}

TEST_F(TaskQueueTest, AFailingJobWithoutRetriesEndsFailedAfterOneAttempt) {
  g_exec = [](const std::string&, std::int64_t, std::stop_token) { return base::MakeError("mailbox unavailable"); };
  ASSERT_TRUE(MsgQPublish(Make("x")).ok());
  auto n = Fire();
  // The firing itself went well even though its job failed; the failure shows in the count of 0
  // and in the row.
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  auto row = Rows().front();
  EXPECT_EQ(row.Status, "failed");
  // A failure first subtracts one and then looks at what is left: above zero the row becomes
  // "retry", otherwise "failed". Starting from 0 this gives -1.
  EXPECT_EQ(row.Retry, -1);
  EXPECT_EQ(row.Log, "mailbox unavailable\n");
  EXPECT_EQ(row.WorkerId, 0u);
  // Final: a later firing leaves it alone.
  ASSERT_TRUE(Fire().ok());
  EXPECT_EQ(Rows().front().Status, "failed");
}

TEST_F(TaskQueueTest, RetriesCountDownOneAttemptPerFiring) {
  g_exec = [](const std::string&, std::int64_t, std::stop_token) { return base::MakeError("try again"); };
  ASSERT_TRUE(MsgQPublishWithRetry(Make("x"), 30s, 5).ok());
  std::vector<std::pair<std::string, std::int64_t>> seen;
  // Six firings meet a row with five retries. The first five each subtract one: 4, 3, 2 and 1
  // leave "retry", 0 leaves "failed". The sixth finds nothing to claim, so the last pair repeats
  // and the log stays at five lines.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(Fire().ok());
    auto row = Rows().front();
    seen.emplace_back(row.Status, row.Retry);
  }
  const std::vector<std::pair<std::string, std::int64_t>> expected{
      {"retry", 4}, {"retry", 3}, {"retry", 2}, {"retry", 1}, {"failed", 0}, {"failed", 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(Lines(Rows().front().Log), 5);
}

TEST_F(TaskQueueTest, SuccessLeavesRetryAndLogAsTheyAre) {
  std::atomic<int> calls{0};
  g_exec = [&](const std::string& name, std::int64_t, std::stop_token) {
    ++calls;
    // The counter is raised before this test, so the first attempt sees 1 and fails, and the
    // second sees 2 and succeeds.
    return name == "fail-once" && calls == 1 ? base::MakeError("first") : base::Status{};
  };
  ASSERT_TRUE(MsgQPublishWithRetry(Make("fail-once"), 30s, 3).ok());
  ASSERT_TRUE(Fire().ok());
  auto n = Fire();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  auto row = Rows().front();
  EXPECT_EQ(row.Status, "success");
  // 3 less the one failed attempt; the success takes nothing off and adds no line to the log.
  EXPECT_EQ(row.Retry, 2);
  EXPECT_EQ(row.Log, "first\n");
}

TEST_F(TaskQueueTest, InputThatDoesNotDecodeFailsLikeAFailingJob) {
  // The row is written by hand because a TestTask cannot encode a text as its N.
  store::Task bad;
  bad.Topic = "TestTask";
  bad.Status = "pending";
  bad.Timeout = 1000;
  bad.Input = R"({"N":"not a number"})";
  ASSERT_TRUE(Publish(bad).ok());
  ASSERT_TRUE(Fire().ok());
  auto row = Rows().front();
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(Lines(row.Log), 1);
  EXPECT_NE(row.Log.find("N"), std::string::npos);
}

TEST_F(TaskQueueTest, OneFiringClaimsOneRowOldestFirst) {
  std::vector<std::string> order;
  std::mutex mu;
  g_exec = [&](const std::string& name, std::int64_t, std::stop_token) {
    std::lock_guard lock(mu);
    order.push_back(name);
    return base::Status{};
  };
  ASSERT_TRUE(MsgQPublish(Make("first")).ok());
  ASSERT_TRUE(MsgQPublish(Make("second")).ok());
  EXPECT_EQ(*Fire(), 1);
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  // The firing returned after one row although another was waiting; that one needs a firing of its
  // own.
  EXPECT_EQ(Rows()[1].Status, "pending");
  EXPECT_EQ(*Fire(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  // Nothing waits: no job runs, nothing changes.
  EXPECT_EQ(*Fire(), 0);
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(TaskQueueTest, TheTimeOutStopsTheAttemptAndCountsOneFailure) {
  std::atomic<int> runs{0};
  // Runs until it is told to stop, so the attempt can end through the row's time-out alone.
  g_exec = [&](const std::string&, std::int64_t, std::stop_token stop) {
    ++runs;
    while (!stop.stop_requested()) std::this_thread::sleep_for(2ms);
    return base::MakeError("stopped");
  };
  ASSERT_TRUE(MsgQPublishWithRetry(Make("slow"), 50ms, 2).ok());
  auto n = Fire();  // returns once the stopped job returned
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  auto row = Rows().front();
  EXPECT_EQ(row.Status, "retry");
  EXPECT_EQ(row.Retry, 1);
  EXPECT_EQ(row.WorkerId, 0u);
  EXPECT_EQ(row.Log, "execute task timeout\n");  // the job's own late error is dropped
  // The second time-out takes the retry count from 1 to 0, and that ends the row.
  ASSERT_TRUE(Fire().ok());
  EXPECT_EQ(Rows().front().Status, "failed");
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(TaskQueueTest, AJobDeafToItsStopKeepsItsRowUntilItEnds) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // Leaves the stop token unused: nothing but `release` ends this job.
  g_exec = [&](const std::string&, std::int64_t, std::stop_token) {
    ++runs;
    while (!release) std::this_thread::sleep_for(5ms);
    return base::Status{};
  };
  ASSERT_TRUE(MsgQPublishWithRetry(Make("deaf"), 50ms, 3).ok());
  // Read before the firing starts, so the later checks follow this row by its id.
  const auto id = Rows().front().Id;
  std::thread first([] { (void)Fire(); });
  while (runs == 0) std::this_thread::sleep_for(5ms);
  // Counted from the moment the job is known to run, this is three times the row's 50 ms.
  std::this_thread::sleep_for(150ms);  // well past its time-out
  EXPECT_EQ(Row(id).Status, "running");

  // Even long past twice its time-out the row is neither reaped nor claimed again while its
  // job still runs: no second run beside the first.
  ASSERT_TRUE(store::Exec("UPDATE task SET updated = '2000-01-01 00:00:00.000000000+00:00' WHERE id = ?", {id}).ok());
  ASSERT_TRUE(Fire().ok());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(Row(id).Status, "running");

  // Has to come before the join, since the first firing does not return until its job does.
  release = true;
  first.join();
  auto row = Row(id);
  EXPECT_EQ(row.Status, "retry");  // it ended after its time-out: a timed-out attempt
  // One attempt is taken off, 3 to 2, although the job itself returned success.
  EXPECT_EQ(row.Retry, 2);
  EXPECT_EQ(row.WorkerId, 0u);
  EXPECT_EQ(row.Log, "execute task timeout\n");
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(TaskQueueTest, RowsLeftRunningByAnEndedProcessAreReaped) {
  std::atomic<int> runs{0};
  g_exec = [&](const std::string&, std::int64_t, std::stop_token) {
    ++runs;
    return base::Status{};
  };
  ASSERT_TRUE(MsgQPublish(Make("stale")).ok());   // timeout 2000
  ASSERT_TRUE(MsgQPublish(Make("recent")).ok());
  auto rows = Rows();
  // Both claimed by a worker of a process that no longer runs; only the first is old enough.
  ASSERT_TRUE(store::Exec("UPDATE task SET status = 'running', worker_id = 4242", {}).ok());
  ASSERT_TRUE(store::Exec("UPDATE task SET updated = '2000-01-01 00:00:00+00:00' WHERE id = ?", {rows[0].Id}).ok());
  // A single firing does both steps: it frees the stale row and then claims and runs it, hence the
  // 1.
  EXPECT_EQ(*Fire(), 1);
  EXPECT_EQ(Row(rows[0].Id).Status, "success");
  // This row was updated a moment ago, so it stays with the worker that claimed it, even though no
  // job of this process is running it.
  EXPECT_EQ(Row(rows[1].Id).Status, "running");
  EXPECT_EQ(Row(rows[1].Id).WorkerId, 4242u);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(TaskQueueTest, ConcurrentFiringsRunEveryRowExactlyOnce) {
  std::mutex mu;
  // Keyed by the row's N, which is its index in the publishing loop. A row run twice shows as a
  // count of 2, and a lost row as a missing key.
  std::map<std::int64_t, int> runs;
  g_exec = [&](const std::string&, std::int64_t n, std::stop_token) {
    std::lock_guard lock(mu);
    ++runs[n];
    return base::Status{};
  };
  constexpr int kRows = 40;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(MsgQPublish(Make("row", i)).ok());
  std::atomic<int> succeeded{0};
  std::vector<std::thread> firings;
  // Six threads with 20 firings each make 120 firings for 40 rows, so the threads also compete
  // when few or no rows are left.
  for (int t = 0; t < 6; ++t) {
    firings.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto n = Fire();
        // In a thread, ASSERT returns from this lambda and not from the test: the other threads go
        // on and are still joined.
        ASSERT_TRUE(n.ok()) << n.error().message;
        succeeded += *n;
      }
    });
  }
  for (auto& f : firings) f.join();
  while (true) {  // whatever is left after the racing firings
    auto n = Fire();
    ASSERT_TRUE(n.ok());
    // Each job here succeeds, so 0 means that no row was left to claim.
    if (*n == 0) break;
    succeeded += *n;
  }
  EXPECT_EQ(succeeded.load(), kRows);
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRows));
  for (const auto& [n, count] : runs) EXPECT_EQ(count, 1) << "row " << n;
  for (const auto& row : Rows()) EXPECT_EQ(row.Status, "success");
}

// The lane of a test row is its name; a row without a name has none.
const store::TaskLane kNameLane{.input_field = "Name"};

TEST_F(TaskQueueTest, ARowWaitsWhileARowOfItsLaneRunsAndOtherLanesGoAhead) {
  std::mutex mu;
  std::vector<std::int64_t> order;
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  g_exec = [&](const std::string&, std::int64_t n, std::stop_token stop) {
    {
      // The lock ends with this block, before the waiting below. A held job that kept it would
      // stop the other jobs from noting their order.
      std::lock_guard lock(mu);
      order.push_back(n);
    }
    if (n == 1 || n == 3) {  // hangs like a server that never answers, until its time-out
      ++held;
      while (!release && !stop.stop_requested()) std::this_thread::sleep_for(2ms);
    }
    return base::Status{};
  };
  // Waits until n jobs are being held, for 10000 steps of 2 ms, about 20 s, and tells whether it
  // came to that.
  const auto holding = [&](int n) {
    for (int i = 0; i < 10000 && held < n; ++i) std::this_thread::sleep_for(2ms);
    return held >= n;
  };
  // Lane "a" gets two rows, the empty name two and lane "b" one. The number is both the publishing
  // order and what `order` records.
  for (auto [name, n] : std::vector<std::pair<std::string, std::int64_t>>{{"a", 1}, {"a", 2}, {"", 3}, {"", 4}, {"b", 5}}) {
    ASSERT_TRUE(MsgQPublishWithRetry(Make(name, n), 20s, 3).ok());
  }
  std::thread first([] { (void)Fire(kNameLane); });
  // Row 1 must be running before the second firing starts; otherwise lane "a" would still be free
  // and that firing could take row 1 itself.
  EXPECT_TRUE(holding(1));
  std::thread second([] { (void)Fire(kNameLane); });  // passes over lane "a": the nameless row 3
  EXPECT_TRUE(holding(2)) << "the second firing took row 2 of the busy lane";
  EXPECT_EQ(*Fire(kNameLane), 1);  // row 4: rows without a lane never wait for each other
  EXPECT_EQ(*Fire(kNameLane), 1);  // row 5, lane "b"
  EXPECT_EQ(*Fire(kNameLane), 0);  // row 2 waits for row 1
  const auto waiting = Rows()[1];
  EXPECT_EQ(waiting.Status, "pending");
  EXPECT_EQ(waiting.Retry, 3);  // waiting spends no attempt
  EXPECT_EQ(waiting.WorkerId, 0u);

  // Frees rows 1 and 3 together. Once both firings have returned, lane "a" is free and the next
  // firing can take row 2.
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(*Fire(kNameLane), 1);
  // Row 2 comes last although it was published second: it was passed over while row 1 ran, and the
  // others did not wait for it.
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 3, 4, 5, 2}));
  for (const auto& row : Rows()) EXPECT_EQ(row.Status, "success");
}

TEST_F(TaskQueueTest, ConcurrentFiringsNeverRunTwoRowsOfOneLaneAtOnce) {
  std::mutex mu;
  std::map<std::string, int> running;  // per lane
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  g_exec = [&](const std::string& name, std::int64_t, std::stop_token) {
    {
      std::lock_guard lock(mu);
      // Raised on entry and lowered on exit, so a value above 1 means that two jobs of one lane
      // were inside at the same time.
      if (++running[name] > 1) ++overlaps;
    }
    // Sleeps without the lock, to leave room for an overlap. Under the lock the jobs would queue
    // up at the mutex and the test could not fail.
    std::this_thread::sleep_for(1ms);
    {
      std::lock_guard lock(mu);
      --running[name];
    }
    ++runs;
    return base::Status{};
  };
  constexpr int kRows = 30;
  // i % 3 spreads the 30 rows over lane0, lane1 and lane2, ten to each.
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(MsgQPublish(Make("lane" + std::to_string(i % 3), i)).ok());
  std::vector<std::thread> firings;
  for (int t = 0; t < 6; ++t) {
    firings.emplace_back([] {
      // A firing may return 0 while rows are still waiting, because their lanes are busy. The
      // count is therefore not checked here, and the loop after the joins runs whatever is left.
      for (int k = 0; k < 30; ++k) ASSERT_TRUE(Fire(kNameLane).ok());
    });
  }
  for (auto& f : firings) f.join();
  for (auto n = Fire(kNameLane); n.ok() && *n > 0;) n = Fire(kNameLane);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(runs.load(), kRows);
}

TEST_F(TaskQueueTest, WorkerIdsAreNeverZeroAndNeverRepeat) {
  std::set<std::uint64_t> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto id = NewWorkerId();
        std::lock_guard lock(mu);
        EXPECT_NE(id, 0u);
        // insert reports false for an id that is already in the set, so a repeat among the 8000
        // ids of the four threads fails here.
        EXPECT_TRUE(seen.insert(id).second);
        // The id must also fit a signed 64-bit integer, which holds half the range of the unsigned
        // type.
        EXPECT_LE(id, static_cast<std::uint64_t>(INT64_MAX));
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(TaskQueueTest, DuplicateCheckCountsWaitingRunningAndRetryingRows) {
  // The check compares topic and encoded input, so this has to be the same text that publishing
  // writes.
  const std::string input = *Make("same").Encode();
  auto check = [&] { return *CheckTaskInProgress("TestTask", input); };
  EXPECT_FALSE(check());
  ASSERT_TRUE(MsgQPublish(Make("same")).ok());
  // Publishing accepts a second equal row: the check is a question for the caller to ask, and the
  // queue does not enforce it.
  ASSERT_TRUE(MsgQPublish(Make("same")).ok());
  EXPECT_TRUE(check());
  EXPECT_FALSE(*CheckTaskInProgress("TestTask", *Make("other").Encode()));
  EXPECT_FALSE(*CheckTaskInProgress("OtherTopic", input));
  for (const char* status : {"running", "retry", "success", "failed"}) {
    // Without a WHERE both rows get the status, so the answer depends on that one status.
    ASSERT_TRUE(store::Exec("UPDATE task SET status = ?", {status}).ok());
    const bool expected = std::string(status) == "running" || std::string(status) == "retry";
    EXPECT_EQ(check(), expected) << status;
  }
}

TEST_F(TaskQueueTest, HousekeepingKeepsOnlyUnfinishedDeliveries) {
  // Four topics with five statuses each make 20 rows.
  for (const char* topic : {"EmailsTask", "CopyToImapFolderTask", "SendQvxEncryptedEmailTask", "UploadedEmailsTask"}) {
    for (const char* status : {"pending", "running", "retry", "success", "failed"}) {
      store::Task t;
      t.Topic = topic;
      t.Status = status;
      t.Input = "{}";
      ASSERT_TRUE(Publish(t).ok());
    }
  }
  RemoveAllPendingBackgroundTasks();
  auto rows = Rows();
  // All five EmailsTask rows go, and so does the "success" row of each other topic: 20 - 5 - 3 =
  // 12. Failed rows of those three topics stay.
  EXPECT_EQ(rows.size(), 12u);
  for (const auto& row : rows) {
    EXPECT_NE(row.Topic, "EmailsTask");
    EXPECT_NE(row.Status, "success");
  }
  // Four rows of this topic are left by now; the waiting ones, "pending" and "retry", go.
  RemoveWaitingBackgroundTasks("UploadedEmailsTask");
  EXPECT_EQ(Rows("UploadedEmailsTask").size(), 2u);  // running and failed stay
  RemoveSpecificBackgroundTasks("CopyToImapFolderTask");
  EXPECT_TRUE(Rows("CopyToImapFolderTask").empty());
  // Four rows of SendQvxEncryptedEmailTask and the two of UploadedEmailsTask.
  EXPECT_EQ(Rows().size(), 6u);
  RemoveAllBackgroundTasks();
  EXPECT_TRUE(Rows().empty());
}

TEST_F(TaskQueueTest, NoFiringClaimsAfterTheEndBegan) {
  std::atomic<int> runs{0};
  g_exec = [&](const std::string&, std::int64_t, std::stop_token) {
    ++runs;
    return base::Status{};
  };
  ASSERT_TRUE(MsgQPublish(Make("x")).ok());
  StopClaiming();
  // A firing while claiming is off is no error: it reports 0 and leaves the row as it was, so the
  // same row can run after ResumeClaiming.
  EXPECT_EQ(*Fire(), 0);
  EXPECT_EQ(Rows().front().Status, "pending");
  ResumeClaiming();
  EXPECT_EQ(*Fire(), 1);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(TaskQueueTest, TheCronEntryOfATopicConsumesItsRows) {
  std::atomic<int> runs{0};
  g_exec = [&](const std::string&, std::int64_t, std::stop_token) {
    ++runs;
    return base::Status{};
  };
  ASSERT_TRUE(MsgQPublish(Make("scheduled")).ok());
  // Binds the topic to the cron. This job supplies topic and schedule; the row meant to run is the
  // one published above.
  ASSERT_TRUE(MsgQInitTask(Make("ignored")).ok());
  EXPECT_TRUE(Cron().Has("TestTask"));
  Cron().Start();
  // The schedule fires every five seconds, so eight seconds cover the longest wait for the next
  // firing and leave time for the run.
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (runs < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  Cron().Stop();
  Cron().Remove("TestTask");
  // The job writes to `runs`, a local of this test, so no firing may still be going when the test
  // ends.
  ASSERT_TRUE(Cron().WaitForFirings(5s));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(Rows().front().Status, "success");
}

// Queued work starts at once on an on-demand topic, also when it arrives while a firing of
// its topic runs; a periodic chain's queued successor keeps waiting for its period.
TEST_F(TaskQueueTest, QueuedRowsOfAnOnDemandTopicStartAtOnceAndPeriodicOnesWait) {
  // Marks the topic as periodic before its entry is made below. OnDemandTask has the same yearly
  // schedule, so this mark is the difference under test.
  Jobs().AddType<PeriodicTask>({.periodic = true});
  std::mutex mu;
  std::vector<std::string> ran;
  g_exec = [&](const std::string& name, std::int64_t, std::stop_token) {
    std::this_thread::sleep_for(50ms);  // the next rows are queued while this one runs
    std::lock_guard lock(mu);
    ran.push_back(name);
    return base::Status{};
  };
  ASSERT_TRUE(MsgQInitTask(OnDemandTask{}).ok());
  ASSERT_TRUE(MsgQInitTask(PeriodicTask{}).ok());
  Cron().Start();
  PeriodicTask successor;
  successor.Name = "successor";
  ASSERT_TRUE(MsgQPublish(successor).ok());
  for (const char* name : {"first", "second", "third"}) {
    OnDemandTask job;
    job.Name = name;
    ASSERT_TRUE(MsgQPublish(job).ok());
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto count = [&] {
    std::lock_guard lock(mu);
    return ran.size();
  };
  while (count() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Gives a wrongly woken successor time to show itself: its run would take about 50 ms and add a
  // fourth name.
  std::this_thread::sleep_for(100ms);
  Cron().Stop();
  Cron().Remove(kOnDemandTopic);
  Cron().Remove(kPeriodicTopic);
  ASSERT_TRUE(Cron().WaitForFirings(5s));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  auto waiting = store::GetTasksByTopic(kPeriodicTopic);
  ASSERT_TRUE(waiting.ok());
  // The successor is still queued and untouched, so it was neither run nor dropped.
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(waiting->front().Status, "pending");
}

// Rows queued before their topic's entry exists (as the seeding at sign-in queues them) start
// once it is registered; and a wake that a firing spends on an older row still leaves the newer
// row to start at once rather than at the next time of the schedule.
TEST_F(TaskQueueTest, RowsQueuedBeforeRegistrationOrBehindAnOlderRowStartAtOnce) {
  std::mutex mu;
  std::vector<std::string> ran;
  g_exec = [&](const std::string& name, std::int64_t, std::stop_token) {
    std::lock_guard lock(mu);
    ran.push_back(name);
    return base::Status{};
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return ran.size();
  };
  // Gives up after ten seconds without failing the test; the comparison at the end then shows
  // which names are missing. The number is the total since the start of the test.
  auto wait_for = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  };
  OnDemandTask seeded;
  seeded.Name = "seeded";
  ASSERT_TRUE(MsgQPublish(seeded).ok());
  ASSERT_TRUE(MsgQInitTask(OnDemandTask{}).ok());
  Cron().Start();
  // The seeded row has to finish before the entry is removed, or it would mix with the second half
  // of the test.
  wait_for(1);

  // An older row that no wake announced (its wake came while no entry existed), then a new one.
  Cron().Stop();
  Cron().Remove(kOnDemandTopic);
  OnDemandTask older;
  older.Name = "older";
  ASSERT_TRUE(MsgQPublish(older).ok());
  // Adds the entry to the cron directly and not through MsgQInitTask, which starts rows that are
  // already waiting. The older row thus stays unannounced.
  ASSERT_TRUE(Cron().Add(kOnDemandTopic, OnDemandTask{}.TaskSpec(),
                         [](std::stop_token stop) { return MsgQConsume(OnDemandTask{}, stop); }, 1, true)
                  .ok());
  Cron().Start();
  OnDemandTask newer;
  newer.Name = "newer";
  // This publish gives the wake, but the firing it starts claims the oldest row, "older". The
  // newer row then has to be started without a wake of its own, as the schedule is up to a year
  // away.
  ASSERT_TRUE(MsgQPublish(newer).ok());
  wait_for(3);

  Cron().Stop();
  Cron().Remove(kOnDemandTopic);
  ASSERT_TRUE(Cron().WaitForFirings(5s));
  std::lock_guard lock(mu);
  // Both halves in one list: the seeded row from the first entry, then the two rows of the second
  // in the order of publishing.
  EXPECT_EQ(ran, (std::vector<std::string>{"seeded", "older", "newer"}));
}

}  // namespace
}  // namespace qvx::jobs
