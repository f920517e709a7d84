#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/stop.hpp"
#include "base/task_group.hpp"

using namespace qvx::base;

// Without a limit every task starts at once: four tasks that each wait for all four can only
// end when they run side by side.
TEST(TaskGroup, UnlimitedTasksRunSideBySideAndWaitSeesThemAll) {
  TaskGroup group("side by side");
  std::latch all(4);
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    group.Run([&] {
      all.arrive_and_wait();
      ++ended;
    });
  }
  group.Wait();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(group.Pending(), 0u);
}

// With a limit, never more run at once than it allows and none is lost; with a limit of one,
// queued tasks run in arrival order.
TEST(TaskGroup, LimitBoundsWhatRunsAndKeepsOrder) {
  for (std::size_t limit : {std::size_t{1}, std::size_t{2}}) {
    TaskGroup group("bounded", limit);
    std::mutex mu;
    std::size_t running = 0, most = 0;
    std::vector<int> started;
    std::latch hold(1);
    for (int i = 0; i < 8; ++i) {
      group.Run([&, i] {
        {
          std::lock_guard lock(mu);
          most = std::max(most, ++running);
          started.push_back(i);
        }
        if (i == 0) hold.wait();  // keeps one thread busy while the rest wait or drain
        std::lock_guard lock(mu);
        --running;
      });
    }
    EXPECT_GE(group.Pending(), 1u);
    hold.count_down();
    group.Wait();
    EXPECT_LE(most, limit);
    ASSERT_EQ(started.size(), 8u);
    std::vector<int> sorted = started;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    if (limit == 1) {
      EXPECT_EQ(started, sorted);
    }
  }
}

// A stop fires the token of the task that runs (and the thread's stop inside it, which network
// calls consult) and of the ones that wait: those still run, and see it. WaitFor tells a
// group that is still busy apart.
TEST(TaskGroup, StopReachesRunningAndWaitingTasks) {
  TaskGroup group("stoppable", 1);
  std::latch started(1);
  std::atomic<bool> saw_thread_stop{false};
  std::atomic<bool> queued_saw_stop{false};
  group.Run([&](std::stop_token stop) {
    started.count_down();
    while (!stop.stop_requested()) std::this_thread::yield();
    saw_thread_stop = ThreadStop().stop_requested();
  });
  group.Run([&](std::stop_token stop) { queued_saw_stop = stop.stop_requested(); });
  started.wait();
  EXPECT_FALSE(group.WaitFor(std::chrono::milliseconds(1)));
  group.RequestStop();
  group.Wait();
  EXPECT_TRUE(saw_thread_stop);
  EXPECT_TRUE(queued_saw_stop);

  // The group stays usable: later tasks run with fresh tokens.
  std::atomic<bool> fresh{false};
  group.Run([&](std::stop_token stop) { fresh = !stop.stop_requested(); });
  EXPECT_TRUE(group.WaitFor(std::chrono::minutes(1)));
  EXPECT_TRUE(fresh);
}

// A throwing task ends alone: the group's thread goes on with the next one and Wait returns.
TEST(TaskGroup, ThrowingTaskLeavesTheGroupWorking) {
  TaskGroup group("throwing", 1);
  std::atomic<bool> next_ran{false};
  group.Run([] { throw std::runtime_error("boom"); });
  group.Run([] { throw 7; });
  group.Run([&] { next_ran = true; });
  group.Wait();
  EXPECT_TRUE(next_ran);
}

// A task may start the next one on its own group (a watch that restarts itself); Wait covers
// the chain, and the destructor stops and joins what is still running.
TEST(TaskGroup, TasksStartFollowersAndDestructorJoins) {
  std::atomic<int> links{0};
  {
    TaskGroup group("chain");
    std::function<void()> link = [&] {
      if (++links < 5) group.Run(link);
    };
    group.Run(link);
    group.Wait();
    EXPECT_EQ(links.load(), 5);
  }
  std::atomic<bool> stopped{false};
  {
    TaskGroup group("left running");
    std::latch started(1);
    group.Run([&](std::stop_token stop) {
      started.count_down();
      stopped = !SleepFor(stop, std::chrono::hours(1));
    });
    started.wait();
  }
  EXPECT_TRUE(stopped);
}
