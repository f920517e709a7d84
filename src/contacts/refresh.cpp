/*
 * Keeps due times in a min-heap under one mutex: scheduling pushes a time, starts the thread if
 * there is none and wakes it. The thread sleeps until the earliest time, pops it and pushes one
 * event. Requests are not merged, so two schedules give two events. A schedule after a stop starts
 * a new thread.
 */
#include "contacts/refresh.hpp"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "jobs/request_queues.hpp"
#include "store/current_signin.hpp"

namespace qvx::contacts {

namespace {

using Clock = std::chrono::steady_clock;

class RefreshTimer {
 public:
  // The queues are made first, so they outlive the timer at the end of the process.
  RefreshTimer() { (void)jobs::Queues(); }
  ~RefreshTimer() { Stop(); }

  void Schedule(Clock::time_point due) {
    std::lock_guard lock(mu_);
    due_.push(due);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    wake_.notify_all();
  }

  void Stop() {
    std::jthread thread;
    {
      std::lock_guard lock(mu_);
      due_ = {};
      // Moved out under the lock but joined after it is released: Run needs mu_ to leave its wait,
      // so joining while holding it would deadlock.
      thread = std::move(thread_);
    }
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        wake_.wait(lock, stop, [&] { return !due_.empty(); });
        continue;
      }
      const auto next = due_.top();
      if (Clock::now() < next) {
        // With next 10 s away, a new time 3 s away ends this wait and one 20 s away does not.
        wake_.wait_until(lock, stop, next, [&] { return due_.empty() || due_.top() < next; });
        continue;
      }
      due_.pop();
      // Schedule and Stop can take the mutex while the push runs.
      lock.unlock();
      // The sign-in is read now: a logout or another sign-in during the delay decides.
      const std::int64_t user = store::CurrentQvxUserId();
      jobs::Queues().PublishContactRequest.Push(jobs::ContactRequestEvent{user}, stop);
      lock.lock();
    }
  }

  std::mutex mu_;  // guards due_ and thread_
  std::condition_variable_any wake_;
  std::priority_queue<Clock::time_point, std::vector<Clock::time_point>, std::greater<>> due_;
  std::jthread thread_;
};

RefreshTimer& Timer() {
  static RefreshTimer timer;
  return timer;
}

}  // namespace

void ScheduleContactRefresh(std::chrono::milliseconds delay) { Timer().Schedule(Clock::now() + delay); }

void StopContactRefreshes() { Timer().Stop(); }

}  // namespace qvx::contacts
