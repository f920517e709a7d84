// The runtime under the jobs: failures caught by the thread guard, stoppable attempts, and a
// room binding its job type and consumer without the app room.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/guard.hpp"
#include "jobs/background.hpp"
#include "jobs/registry.hpp"
#include "jobs/request_queues.hpp"
#include "jobs/silent_peer.hpp"
#include "jobs/task_queue.hpp"
#include "store/store_fixture.hpp"
#include "store/task.hpp"

namespace qvx::jobs {
namespace {

using namespace std::chrono_literals;

// Failures handed to the reporter.
class Recorder {
 public:
  Recorder() {
    base::SetFailureReporter([this](std::string_view where, std::string_view what, const std::vector<std::string>& stack) {
      std::lock_guard lock(mu_);
      reports_.push_back(std::string(where) + ": " + std::string(what));
      stacks_.push_back(stack.size());
    });
  }
  ~Recorder() { base::SetFailureReporter(nullptr); }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::size_t LastStackSize() {
    std::lock_guard lock(mu_);
    return stacks_.empty() ? 0 : stacks_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reports_;
  std::vector<std::size_t> stacks_;
};

// What the test job does: "throw", "IMAP", "SMTP" or "HTTP" (call the silent peer that way)
// or anything else (succeed).
std::atomic<int> g_peer_port{0};
std::atomic<int> g_waiting{0};
std::mutex g_outcome_mu;
base::Status g_outcome;  // what the last call of the silent peer returned

base::Status CallPeer(const std::string& how) {
  for (auto call : {test::PeerCall::kImap, test::PeerCall::kSmtp, test::PeerCall::kHttp}) {
    if (how != test::Name(call)) continue;
    ++g_waiting;
    base::Status st = test::CallSilentPeer(call, g_peer_port);
    --g_waiting;
    std::lock_guard lock(g_outcome_mu);
    g_outcome = st;
    return st;
  }
  return {};
}

base::Status Outcome() {
  std::lock_guard lock(g_outcome_mu);
  return g_outcome;
}

struct RuntimeTask : Job<RuntimeTask> {
  std::string Do;
  template <class S, class V> static void Fields(S& s, V& v) { v("Do", s.Do); }
  base::Status Exec(std::stop_token, std::uint64_t) override {
    if (Do == "throw") throw std::runtime_error("job exploded");
    return CallPeer(Do);
  }
  std::string TaskSpec() const override { return "0/5 * * * * *"; }
  std::int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "RuntimeTask"; }
};

RuntimeTask Make(std::string what) {
  RuntimeTask t;
  t.Do = std::move(what);
  return t;
}

class RuntimeTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ResumeClaiming();
    g_peer_port = peer_.port();
  }
  void TearDown() override { EXPECT_TRUE(WaitForRunningTasks(60s)); }
  static std::vector<store::Task> Rows() { return *store::GetTasksByTopic("RuntimeTask"); }

  test::SilentPeer peer_;
  Recorder recorder_;
};

TEST_F(RuntimeTest, AThrowingJobFailsItsAttemptIsReportedAndTheNextRowRuns) {
  ASSERT_TRUE(MsgQPublish(Make("throw")).ok());
  ASSERT_TRUE(MsgQPublish(Make("fine")).ok());
  ASSERT_TRUE(MsgQConsume(RuntimeTask{}).ok());
  ASSERT_TRUE(MsgQConsume(RuntimeTask{}).ok());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "failed");
  EXPECT_EQ(rows[0].Log, "RuntimeTask failed: job exploded\n");
  EXPECT_EQ(rows[1].Status, "success");
  EXPECT_EQ(recorder_.Reports(), std::vector<std::string>{"RuntimeTask: job exploded"});
  EXPECT_GT(recorder_.LastStackSize(), 0u);
}

// A job, a background run or a consumer blocked on a peer that never answers: the job passes
// no stop token to its network call, and the call allows itself a minute. The stop of the work
// (a row's time-out, the end of the process) must end the call itself, with "stopped".
class SilentPeerStop : public RuntimeTest, public ::testing::WithParamInterface<test::PeerCall> {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    g_waiting = 0;
    std::lock_guard lock(g_outcome_mu);
    g_outcome = {};
  }
  // Waits until the call to the peer began.
  static void AwaitCall() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (g_waiting == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(g_waiting.load(), 1) << "the call never reached the peer";
  }
  // The call ended by a stop, not by its own deadline or the peer.
  static void ExpectStopped() {
    const base::Status outcome = Outcome();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, base::ErrorKind::kInterrupted) << outcome.error().message;
    EXPECT_TRUE(outcome.error().message.ends_with("stopped")) << outcome.error().message;
    EXPECT_EQ(g_waiting.load(), 0);
  }
};

INSTANTIATE_TEST_SUITE_P(Calls, SilentPeerStop,
                         ::testing::Values(test::PeerCall::kImap, test::PeerCall::kSmtp, test::PeerCall::kHttp),
                         [](const auto& info) { return std::string(test::Name(info.param)); });

TEST_P(SilentPeerStop, TheTimeOutOfARowEndsTheCall) {
  ASSERT_TRUE(MsgQPublishWithRetry(Make(test::Name(GetParam())), 300ms, 2).ok());
  ASSERT_TRUE(MsgQConsume(RuntimeTask{}).ok());
  auto row = Rows().front();
  EXPECT_EQ(row.Status, "retry");
  EXPECT_EQ(row.Retry, 1);
  EXPECT_EQ(row.Log, "execute task timeout\n");
  ExpectStopped();
}

TEST_P(SilentPeerStop, TheEndOfTheProcessEndsTheCallAndKeepsTheRowForTheNextStart) {
  ASSERT_TRUE(MsgQPublishWithRetry(Make(test::Name(GetParam())), 60s, 3).ok());
  std::thread firing([] { (void)MsgQConsume(RuntimeTask{}); });
  AwaitCall();
  StopClaiming();
  RequestStopOfRunningTasks();
  EXPECT_TRUE(WaitForRunningTasks(30s));  // the call's own deadline is a minute
  firing.join();
  auto row = Rows().front();
  EXPECT_EQ(row.Status, "pending");  // cut off, not failed: taken up again at the next start
  EXPECT_EQ(row.Retry, 3);
  EXPECT_EQ(row.Log, "");
  EXPECT_EQ(row.WorkerId, 0u);
  EXPECT_TRUE(recorder_.Reports().empty());
  ExpectStopped();
}

TEST_P(SilentPeerStop, StoppingBackgroundRunsAndConsumersEndsTheirCalls) {
  const std::string how = test::Name(GetParam());
  RunInBackground("first fetch", [how](std::stop_token) { (void)CallPeer(how); });
  AwaitCall();
  EXPECT_TRUE(StopBackgroundRuns(60s));
  ExpectStopped();

  JobRegistry::SetPauseForTesting(1ms);
  RequestQueue<int> queue;
  JobRegistry registry;
  registry.AddConsumer<int>("InitPeerChannel", queue, [how](std::stop_token, const int&) { (void)CallPeer(how); });
  registry.StartConsumers();
  queue.Push(1);
  AwaitCall();
  EXPECT_TRUE(registry.StopConsumers(60s));
  JobRegistry::SetPauseForTesting(1000ms);
  ExpectStopped();
}

TEST_F(RuntimeTest, BackgroundRunsAreGuardedAndStoppable) {
  RunInBackground("device registration", [](std::stop_token) { throw std::runtime_error("run exploded"); });
  std::atomic<bool> slept_through{true};
  RunInBackground("first fetch", [&](std::stop_token stop) { slept_through = SleepFor(stop, 60s); });
  EXPECT_TRUE(StopBackgroundRuns(60s));
  EXPECT_FALSE(slept_through.load());
  EXPECT_EQ(recorder_.Reports(), std::vector<std::string>{"device registration: run exploded"});
}

volatile int g_sink = 0;

[[gnu::noinline]] void ThrowFromDepth(int depth) {
  if (depth == 0) throw std::runtime_error("deep");
  ThrowFromDepth(depth - 1);
  g_sink = g_sink + 1;  // keeps each call a frame of its own
}

TEST(GuardTest, TheStackIsTheOneOfTheThrow) {
  std::size_t at_throw = 0, at_catch = 0;
  try {
    ThrowFromDepth(12);
  } catch (const std::exception&) {
    at_throw = base::CaughtStack().size();
    at_catch = base::CurrentStack().size();
  }
  EXPECT_GE(at_throw, at_catch + 10);
}

// A room of its own: a job type and a consumer, bound without the app room.
namespace room {

struct PingRequest {
  std::int64_t UserId = 0;
};

struct PingTask : Job<PingTask> {
  std::string Name;
  template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }
  base::Status Exec(std::stop_token, std::uint64_t) override { return {}; }
  std::string TaskSpec() const override { return "0 */10 * * * *"; }
  std::int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "PingTask"; }
};

void RegisterPingJobs(JobRegistry& registry, RequestQueue<PingRequest>& queue, std::atomic<int>& served) {
  JobTypeOptions options;
  options.periodic = true;
  options.seed = [](const SeedContext& c) -> std::unique_ptr<MsgQ> {
    auto job = std::make_unique<PingTask>();
    job->Name = c.at_sign_in ? "Ping at sign-in" : "Ping";
    return job;
  };
  registry.AddType<PingTask>(std::move(options));
  registry.AddConsumer<PingRequest>("InitPingChannel", queue, [&served](std::stop_token, const PingRequest& r) {
    if (r.UserId < 0) throw std::runtime_error("consumer exploded");
    ++served;
  });
}

}  // namespace room

TEST_F(RuntimeTest, ARoomBindsItsJobTypeAndAConsumerThatSurvivesAThrow) {
  JobRegistry::SetPauseForTesting(1ms);
  RequestQueue<room::PingRequest> queue;
  std::atomic<int> served{0};
  JobRegistry registry;
  room::RegisterPingJobs(registry, queue, served);
  ASSERT_TRUE(registry.Check().ok());
  ASSERT_NE(registry.Type("PingTask"), nullptr);
  EXPECT_EQ(registry.WorkerCount(), 1u);

  SeedContext at_sign_in;
  at_sign_in.at_sign_in = true;
  SeedTopics(registry, {"PingTask"}, at_sign_in);
  SeedTopics(registry, {"PingTask"}, at_sign_in);  // periodic: still one chain
  auto rows = *store::GetTasksByTopic("PingTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Input, R"({"Name":"Ping at sign-in"})");

  registry.StartConsumers();
  queue.Push({-1});  // throws
  queue.Push({7});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (served == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(served.load(), 1);
  EXPECT_TRUE(registry.StopConsumers(60s));
  JobRegistry::SetPauseForTesting(1000ms);
  EXPECT_EQ(recorder_.Reports(), std::vector<std::string>{"InitPingChannel: consumer exploded"});

  // The same names bound twice stop start-up.
  room::RegisterPingJobs(registry, queue, served);
  auto check = registry.Check();
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().message, "bound twice: job type PingTask, consumer InitPingChannel");
}

}  // namespace
}  // namespace qvx::jobs
