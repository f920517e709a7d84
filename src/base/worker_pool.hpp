#pragma once
// A fixed set of threads that run queued work in arrival order: cron firings and their task
// attempts, and the web server's handlers, run here, never on a thread of their own. Each
// piece of work runs under the thread guard (an exception becomes a logged and reported
// failure, the thread goes on) and gets a stop token that RequestStopOfRunning() fires.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qvx::base {

class WorkerPool {
 public:
  using Work = std::function<void(std::stop_token)>;

  explicit WorkerPool(std::size_t threads);
  // Stops the threads after the work they run; queued work is dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t Size() const { return threads_.size(); }
  // Queues work for the next free thread; `name` is what the guard reports. False once the
  // pool is closed: the work is not taken.
  bool Submit(std::string name, Work work);
  // Takes no more work, runs what is queued, then ends the threads.
  void Close();
  // Asks every piece of work that runs now to stop (its token fires); queued work is dropped.
  void RequestStopOfRunning();
  // Waits until nothing runs or waits, at most `limit`; true when idle.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  struct Item {
    std::string name;
    Work work;
  };
  void Loop(std::stop_token stop);

  // mu_ guards queue_, running_, busy_ and closed_.
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  std::list<std::stop_source> running_;  // one per piece of work that runs now
  std::size_t busy_ = 0;
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace qvx::base
