/*
 * Runs submitted work on a fixed set of threads, taken in arrival order. Submit fills queue_; Loop
 * takes an item off and runs it unlocked, with its own stop source in running_ so that a stop can
 * reach it. Close lets queued work finish, while the destructor drops what is still queued.
 */
#include "base/worker_pool.hpp"

#include "base/guard.hpp"

namespace qvx::base {

WorkerPool::WorkerPool(std::size_t threads) {
  // With no thread at all, queued work would never run.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { Loop(stop); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    for (auto& source : running_) source.request_stop();
  }
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

bool WorkerPool::Submit(std::string name, Work work) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(Item{std::move(name), std::move(work)});
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins once the queue is empty
}

void WorkerPool::RequestStopOfRunning() {
  std::lock_guard lock(mu_);
  queue_.clear();
  for (auto& source : running_) source.request_stop();
  // Clearing the queue can itself make the pool idle, with no work left whose end would wake
  // WaitIdle.
  idle_.notify_all();
}

bool WorkerPool::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return busy_ == 0 && queue_.empty(); });
}

void WorkerPool::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, stop, [&] { return !queue_.empty() || closed_; });
    // A closed pool runs what is queued before its threads end.
    if (queue_.empty() || (stop.stop_requested() && !closed_)) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    // Used again after the lock was released, so this iterator must survive other threads adding
    // and erasing entries.
    auto source = running_.emplace(running_.end());
    const std::stop_token token = source->get_token();
    lock.unlock();
    (void)base::Guarded(item.name, [&] { item.work(token); });
    item = Item{};  // what the work holds is released outside the lock
    lock.lock();
    running_.erase(source);
    --busy_;
    if (busy_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

}  // namespace qvx::base
