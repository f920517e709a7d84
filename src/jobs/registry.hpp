#pragma once
// Job types and queue consumers by room. Each room declares its job types (their `Exec`,
// successors and seeding) and its queue consumers in its own files, binds its types from one
// `Register...Jobs(jobs::JobRegistry&, ...)` that also takes the work they run, and each
// consumer from an `Add...Consumer(jobs::JobRegistry&)`. Start-up (app's
// RegisterJobsOfAllRooms) calls them once, the consumers in their documented start order; the
// seeding order stays in app's schedule plan. A topic or a consumer bound twice is a start-up
// error.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/guard.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "jobs/msgq.hpp"
#include "jobs/request_queues.hpp"

namespace qvx::jobs {

// When a type is seeded: at start-up or at sign-in, with the signed-in user's new-mail check
// interval (minutes; 0 or less: none) and who asked.
struct SeedContext {
  bool at_sign_in = false;
  std::int64_t mail_interval = 0;
  std::string triggered_by;
};
// The job a seeding queues and registers; nullptr when the type is not seeded this time.
using SeedFn = std::function<std::unique_ptr<MsgQ>(const SeedContext&)>;

struct JobTypeOptions {
  SeedFn seed;
  // A periodic type keeps one waiting row per chain: seeding first drops the waiting rows.
  bool periodic = false;
};

// The work of a consumer for one request, on the consumer's thread; `stop` fires at the end
// of the process.
template <class Event>
using ConsumerWork = std::function<void(std::stop_token stop, const Event& request)>;

struct ConsumerOptions {
  // Once, when the consumer starts (its "invoked" line).
  std::function<void()> on_start;
  // After each request's pause.
  std::function<void()> after_pause;
};

class JobRegistry {
 public:
  JobRegistry() = default;
  ~JobRegistry();
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  void AddType(std::unique_ptr<MsgQ> prototype, JobTypeOptions options = {});
  template <class T>
  void AddType(JobTypeOptions options = {}) {
    AddType(std::make_unique<T>(), std::move(options));
  }

  // Binds a consumer to a queue: it takes one request at a time, runs `work` under the thread
  // guard (an exception is logged and reported, and the next request is taken), then pauses.
  template <class Event>
  void AddConsumer(std::string name, RequestQueue<Event>& queue, ConsumerWork<Event> work,
                   ConsumerOptions options = {}) {
    auto loop = [name, &queue, work = std::move(work), options = std::move(options)](std::stop_token stop) {
      if (options.on_start) options.on_start();
      while (!stop.stop_requested()) {
        auto request = queue.Pop(stop);
        if (!request) return;
        (void)base::Guarded(name, [&] { work(stop, *request); });
        PauseAfterRequest(stop);
        if (options.after_pause && !stop.stop_requested()) options.after_pause();
      }
    };
    AddConsumerLoop(std::move(name), std::move(loop));
  }

  // The bindings fit: no topic and no consumer bound twice.
  base::Status Check() const;

  // The registered type of a topic; nullptr when none is.
  const MsgQ* Type(std::string_view topic) const;
  std::vector<std::string> Topics() const;  // in registration order
  bool IsPeriodic(std::string_view topic) const;
  // The job a seeding of the topic queues; nullptr when the type has no seed or declines.
  std::unique_ptr<MsgQ> SeedOf(std::string_view topic, const SeedContext& context) const;
  // Threads the cron pool needs: the sum of the types' limits (`Firings`), so every topic
  // can always run as many attempts as its limit allows.
  std::size_t WorkerCount() const;

  std::vector<std::string> ConsumerNames() const;
  // Starts each consumer on a thread of its own, in registration order; once.
  void StartConsumers();
  bool ConsumersRunning() const;
  // Asks the consumers to stop and waits (at most `limit`) until every one has left its
  // loop; true when all did. Consumers still busy past the limit are left to the end of the
  // process.
  bool StopConsumers(std::chrono::milliseconds limit);

  // The pause after each request (one second; tests shorten it).
  static void SetPauseForTesting(std::chrono::milliseconds pause);

 private:
  struct TypeEntry {
    std::shared_ptr<const MsgQ> prototype;
    JobTypeOptions options;
  };
  struct Consumer {
    std::string name;
    std::function<void(std::stop_token)> loop;
  };
  static void PauseAfterRequest(std::stop_token stop);
  void AddConsumerLoop(std::string name, std::function<void(std::stop_token)> loop);

  // mu_ guards every member below.
  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, TypeEntry, std::less<>> types_;
  std::vector<Consumer> consumers_;
  std::vector<std::string> doubled_;
  bool consumers_started_ = false;
  // The threads of the consumer loops (its own lock); last, so they end before the rest goes.
  base::TaskGroup consumer_threads_{"request consumer"};
};

// The process's registry: every room's job types and consumers, bound once at start-up.
JobRegistry& Jobs();

// Seeds the topics in the given order: for each type whose seed gives a job, drops the
// waiting rows of a periodic type (so a second seeding never starts a second chain), queues
// the job and then registers its cron entry.
void SeedTopics(const JobRegistry& registry, const std::vector<std::string>& order, const SeedContext& context);

}  // namespace qvx::jobs
