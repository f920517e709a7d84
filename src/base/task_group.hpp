#pragma once
// A group of background tasks that someone must be able to wait for: follow-up work a request
// hands off, folder runs in the background, IDLE watches, one-off runs after start-up. The
// group owns the threads it starts and joins them, so no task outlives the group; Wait is
// what tests and the end of the process use to know the work is done.
//
// Each task runs under the thread guard (an exception is logged and reported, the group goes
// on) with its own stop token installed as the thread's stop, so network calls inside it end
// when the group is asked to stop. With a limit, at most that many tasks run at once and the
// rest wait in arrival order.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace qvx::base {

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token)>;

  // `name` is what the guard reports for a task started without a name of its own; `limit`
  // is the most tasks that run at once (0: no limit, each task starts at once).
  explicit TaskGroup(std::string name, std::size_t limit = 0);
  // Asks the tasks to stop and waits for them.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of the group (or queues it while the limit is reached). fn takes a
  // std::stop_token or nothing. Throws std::system_error when no thread can be started and
  // none of the group's is left to take the task.
  template <class F>
  void Run(F&& fn) {
    Run(std::string(), std::forward<F>(fn));
  }
  template <class F>
  void Run(std::string name, F&& fn) {
    if constexpr (std::invocable<F&, std::stop_token>) {
      Start(std::move(name), Task(std::forward<F>(fn)));
    } else {
      Start(std::move(name), Task([fn = std::forward<F>(fn)](std::stop_token) mutable { fn(); }));
    }
  }

  // Fires the stop token of every task that runs or waits (a waiting one still runs, and
  // finds its token stopped). Tasks started later run with fresh tokens.
  void RequestStop();
  // Waits until no task runs or waits, and the group's threads have ended. Never called from
  // a task of the same group (it would wait for itself).
  void Wait();
  // As Wait, for at most `limit`; true when everything ended.
  bool WaitFor(std::chrono::milliseconds limit);
  // Tasks that run or wait.
  std::size_t Pending() const;

 private:
  struct Item {
    std::string name;
    Task task;
    std::list<std::stop_source>::iterator stop;
  };
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void Start(std::string name, Task task);
  void Loop(std::list<Worker>::iterator self);
  bool IdleLocked() const { return pending_ == 0 && live_ == 0; }
  // Joins the threads that have ended; called without the lock.
  void JoinEnded();

  const std::string name_;
  const std::size_t limit_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable idle_;
  std::deque<Item> queue_;
  std::list<std::stop_source> stops_;    // one per task that runs or waits
  std::list<Worker> workers_;            // threads started and not yet joined
  std::size_t pending_ = 0;              // tasks queued or running
  std::size_t live_ = 0;                 // workers whose thread has not ended its loop
};

// Waits `wait`, or less when the stop comes first; true when the whole wait passed.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds wait);

}  // namespace qvx::base
