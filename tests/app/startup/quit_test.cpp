// "Quit" while work is blocked on peers that never answer: a job on an SMTP server, a
// background run on the service, and a thread of its own (no job runtime around it, as a
// mailbox watch) on an IMAP server. None of them passes a stop token to its call, and each call
// allows itself a minute: the quit sequence must end them all, with "stopped", and end every
// piece of background work within the limit it is given.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/background_task.hpp"
#include "app/startup.hpp"
#include "jobs/background.hpp"
#include "jobs/cron.hpp"
#include "jobs/silent_peer.hpp"
#include "jobs/task_queue.hpp"
#include "net/network_stop.hpp"
#include "store/store_fixture.hpp"
#include "store/task.hpp"

namespace qvx::app {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_port{0};
std::atomic<int> g_waiting{0};
std::mutex g_mu;  // guards g_outcomes
std::map<std::string, base::Status> g_outcomes;  // what each call of the peer returned

void Call(test::PeerCall call) {
  ++g_waiting;
  base::Status st = test::CallSilentPeer(call, g_port);
  std::lock_guard lock(g_mu);
  g_outcomes[test::Name(call)] = st;
  --g_waiting;
}

struct SilentPeerTask : jobs::Job<SilentPeerTask> {
  std::string Name;
  template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }
  base::Status Exec(std::stop_token, std::uint64_t) override {
    Call(test::PeerCall::kSmtp);
    std::lock_guard lock(g_mu);
    return g_outcomes["SMTP"];
  }
  std::string TaskSpec() const override { return "* * * * * *"; }
  std::int64_t Timeout() const override { return 120000; }
  std::string Topic() const override { return "SilentPeerTask"; }
};

class QuitTest : public store::testing::StoreTest {
 protected:
  void TearDown() override {
    net::ResumeNetworkCalls();
    StoreTest::TearDown();
  }
};

TEST_F(QuitTest, QuitEndsEveryCallBlockedOnASilentPeerAndAllBackgroundWork) {
  test::SilentPeer peer;
  g_port = peer.port();
  jobs::ResumeClaiming();
  ASSERT_TRUE(jobs::MsgQPublish(SilentPeerTask{}).ok());
  ASSERT_TRUE(jobs::MsgQInitTask(SilentPeerTask{}).ok());
  std::atomic<bool> run_stopped{false};
  jobs::RunInBackground("first fetch", [&](std::stop_token stop) {
    if (!jobs::SleepFor(stop, 60s)) run_stopped = true;
  });
  jobs::RunInBackground("device registration", [](std::stop_token) { Call(test::PeerCall::kHttp); });
  std::thread watch([] { Call(test::PeerCall::kImap); });
  jobs::Cron().Start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g_waiting < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(g_waiting.load(), 3) << "not every call reached the peer";

  EXPECT_TRUE(EndWorkAfterQuit(5s));  // everything ended within the limit
  watch.join();
  EXPECT_EQ(g_waiting.load(), 0);
  EXPECT_TRUE(run_stopped.load());
  EXPECT_FALSE(jobs::Cron().Running());
  {
    std::lock_guard lock(g_mu);
    for (const char* call : {"IMAP", "SMTP", "HTTP"}) {
      const base::Status& st = g_outcomes[call];
      ASSERT_FALSE(st.ok()) << call;
      EXPECT_EQ(st.error().kind, base::ErrorKind::kInterrupted) << call << ": " << st.error().message;
    }
  }
  auto rows = *store::GetTasksByTopic("SilentPeerTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "pending");  // taken up again at the next start
  EXPECT_EQ(rows[0].Retry, 0);
  jobs::Cron().Remove("SilentPeerTask");
  jobs::ResumeClaiming();
}

}  // namespace
}  // namespace qvx::app
