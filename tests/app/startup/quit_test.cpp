// "Quit" while background work is blocked: every piece is asked to stop and the end comes
// within the five seconds it is given.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/background_task.hpp"
#include "jobs/background.hpp"
#include "jobs/cron.hpp"
#include "jobs/silent_peer.hpp"
#include "jobs/task_queue.hpp"
#include "store/store_fixture.hpp"
#include "store/task.hpp"

namespace qvx::app {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_port{0};
std::atomic<int> g_waiting{0};

struct SilentPeerTask : jobs::Job<SilentPeerTask> {
  std::string Name;
  template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }
  base::Status Exec(std::stop_token stop, std::uint64_t) override {
    return test::WaitForSilentPeer(g_port, stop, g_waiting);
  }
  std::string TaskSpec() const override { return "* * * * * *"; }
  std::int64_t Timeout() const override { return 120000; }
  std::string Topic() const override { return "SilentPeerTask"; }
};

class QuitTest : public store::testing::StoreTest {};

TEST_F(QuitTest, QuitStopsAJobBlockedOnASilentPeerWithinFiveSeconds) {
  test::SilentPeer peer;
  g_port = peer.port();
  jobs::ResumeClaiming();
  ASSERT_TRUE(jobs::MsgQPublish(SilentPeerTask{}).ok());
  ASSERT_TRUE(jobs::MsgQInitTask(SilentPeerTask{}).ok());
  std::atomic<bool> run_stopped{false};
  jobs::RunInBackground("first fetch", [&](std::stop_token stop) {
    if (!jobs::SleepFor(stop, 60s)) run_stopped = true;
  });
  jobs::Cron().Start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g_waiting == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(g_waiting.load(), 1) << "the job never reached the peer";

  EXPECT_TRUE(EndBackgroundWork(5s));  // everything ended within the limit
  EXPECT_EQ(g_waiting.load(), 0);
  EXPECT_TRUE(run_stopped.load());
  EXPECT_FALSE(jobs::Cron().Running());
  auto rows = *store::GetTasksByTopic("SilentPeerTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "pending");  // taken up again at the next start
  EXPECT_EQ(rows[0].Retry, 0);
  jobs::Cron().Remove("SilentPeerTask");
  jobs::ResumeClaiming();
}

}  // namespace
}  // namespace qvx::app
