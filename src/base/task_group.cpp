#include "base/task_group.hpp"

#include <condition_variable>

#include "base/guard.hpp"
#include "base/stop.hpp"

namespace qvx::base {

TaskGroup::TaskGroup(std::string name, std::size_t limit) : name_(std::move(name)), limit_(limit) {}

TaskGroup::~TaskGroup() {
  RequestStop();
  Wait();
}

void TaskGroup::Start(std::string name, Task task) {
  JoinEnded();
  std::lock_guard lock(mu_);
  queue_.push_back(Item{name.empty() ? name_ : std::move(name), std::move(task), stops_.emplace(stops_.end())});
  ++pending_;
  // A thread takes queued tasks until none is left, so a running one will get to this task.
  if (limit_ != 0 && live_ >= limit_) return;
  auto worker = workers_.emplace(workers_.end());
  ++live_;
  try {
    // Started under the lock: the thread's first step waits for it, so its entry is complete.
    worker->thread = std::thread([this, worker] { Loop(worker); });
  } catch (...) {
    workers_.erase(worker);
    --live_;
    if (live_ > 0) return;  // a running thread takes the task
    stops_.erase(queue_.back().stop);
    queue_.pop_back();
    --pending_;
    if (IdleLocked()) idle_.notify_all();
    throw;
  }
}

void TaskGroup::Loop(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    Item item = std::move(queue_.front());
    queue_.pop_front();
    const auto source = item.stop;
    const std::stop_token token = source->get_token();
    lock.unlock();
    {
      const StopScope scope(token);  // network calls of the task end with it too
      (void)Guarded(item.name, [&] { item.task(token); });
    }
    item = Item{};  // what the task holds is released outside the lock
    lock.lock();
    stops_.erase(source);
    --pending_;
  }
  self->done = true;
  --live_;
  if (IdleLocked()) idle_.notify_all();
}

void TaskGroup::JoinEnded() {
  std::list<Worker> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : ended) w.thread.join();  // each has left its loop: this is short
}

void TaskGroup::RequestStop() {
  std::lock_guard lock(mu_);
  for (auto& source : stops_) source.request_stop();
}

void TaskGroup::Wait() {
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return IdleLocked(); });
  }
  JoinEnded();
}

bool TaskGroup::WaitFor(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mu_);
    if (!idle_.wait_for(lock, limit, [&] { return IdleLocked(); })) return false;
  }
  JoinEnded();
  return true;
}

std::size_t TaskGroup::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds wait) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

}  // namespace qvx::base
