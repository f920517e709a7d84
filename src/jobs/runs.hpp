#pragma once
// What the job types of every room share: the run's log tag and step durations, the schedule
// of an entry every few minutes, seeds and options, the successor of a periodic run, the
// sign-in step, and the start-up take-up of rows a dead process left running.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/msgq.hpp"
#include "jobs/registry.hpp"

namespace qvx::jobs {

// A run's log tag: the topic, "[", a fresh time-ordered unique id and "]".
std::string RunTag(const std::string& topic);
// A step's duration the way the log has always shown it: "1.5s", "12.345ms", "800µs".
std::string Since(std::chrono::steady_clock::time_point start);
// The specification of an entry that fires at second 0 of every `minutes`-th minute.
std::string EveryMinutes(std::int64_t minutes);

// The sign-in step of the runs: when the process has no current sign-in, the first stored
// sign-in row becomes current. Returns the current sign-in's service user id, 0 when nobody
// is signed in.
std::int64_t TakeSignIn();

// Queues a periodic run's successor (retry 0); a failure is logged under its topic.
void QueueSuccessor(const MsgQ& job, std::chrono::seconds timeout);

// The options of a periodic type (one waiting row per chain) and of an on-demand type.
JobTypeOptions Periodic(SeedFn seed);
JobTypeOptions OnDemand(SeedFn seed);

// A seed that queues the type with only its `Name` set.
template <class T>
SeedFn SeedNamed(std::string name) {
  return [name = std::move(name)](const SeedContext&) -> std::unique_ptr<MsgQ> {
    auto job = std::make_unique<T>();
    job->Name = name;
    return job;
  };
}
// A seed that queues the type's empty job.
template <class T>
std::unique_ptr<MsgQ> SeedEmpty(const SeedContext&) {
  return std::make_unique<T>();
}
// A seed that queues the empty job of a JobWith type, carrying what the registration gave.
template <class T, class Given>
SeedFn SeedEmptyWith(Given services) {
  return [services = std::move(services)](const SeedContext&) -> std::unique_ptr<MsgQ> {
    auto job = std::make_unique<T>();
    job->services = services;
    return job;
  };
}

// The operations a room's jobs and consumers run: given at the room's registration (its own
// operations, or test recorders), read by each run. A run keeps the set it read to its end.
template <class Work>
class RoomWork {
 public:
  explicit RoomWork(Work work) : work_(std::make_shared<const Work>(std::move(work))) {}
  void Use(Work work) {
    auto next = std::make_shared<const Work>(std::move(work));
    std::lock_guard lock(mu_);
    work_ = std::move(next);
  }
  std::shared_ptr<const Work> Get() const {
    std::lock_guard lock(mu_);
    return work_;
  }

 private:
  mutable std::mutex mu_;  // guards work_
  std::shared_ptr<const Work> work_;
};

// Start-up: the rows of the topics that a dead process left "running" wait again, so they run
// at the next firing instead of after their time-out. `what` names them in the log.
void ResumeInterruptedTasks(const std::vector<std::string>& topics, const std::string& what);

}  // namespace qvx::jobs
