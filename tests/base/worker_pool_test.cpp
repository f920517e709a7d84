#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "base/worker_pool.hpp"

using namespace qvx::base;

// Closing (the web server's stop) runs what is queued and then refuses work; a stop of the
// running work (the cron runner's) drops what is queued instead.
TEST(WorkerPool, CloseRunsQueuedWorkAndStopDropsIt) {
  {
    WorkerPool pool(1);
    std::latch hold(1);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.Submit("first", [&](std::stop_token) {
      hold.wait();
      ++ran;
    }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit("queued", [&](std::stop_token) { ++ran; }));
    hold.count_down();
    pool.Close();
    EXPECT_EQ(ran.load(), 4);
    EXPECT_FALSE(pool.Submit("late", [&](std::stop_token) { ++ran; }));
    EXPECT_EQ(ran.load(), 4);
  }
  {
    WorkerPool pool(1);
    std::latch started(1);
    std::atomic<bool> stopped{false}, queued_ran{false};
    pool.Submit("running", [&](std::stop_token stop) {
      started.count_down();
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
    pool.Submit("queued", [&](std::stop_token) { queued_ran = true; });
    started.wait();
    pool.RequestStopOfRunning();
    EXPECT_TRUE(pool.WaitIdle(std::chrono::minutes(1)));
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(queued_ran);
  }
}
