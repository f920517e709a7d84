/*
 * Holds the job types by topic and the consumer loops by name, and seeds the queue from them.
 * Types and loops are bound first; a name bound twice is noted rather than refused on the spot,
 * and Check reports it. StartConsumers then runs the loops on a thread group, and SeedTopics
 * builds and queues the first job of the topics it is given. mu_ guards the tables, and both seed
 * functions and the wait for consumers run outside it.
 */
#include "jobs/registry.hpp"

#include <atomic>
#include <condition_variable>

#include "base/log.hpp"
#include "base/text.hpp"
#include "jobs/task_queue.hpp"

namespace qvx::jobs {

namespace {
// Shared by all registries; atomic because loops may read it while SetPauseForTesting writes it.
std::atomic<std::int64_t> g_pause_ms{1000};
}  // namespace

JobRegistry::~JobRegistry() {
  // A registry that dies while its consumers run (tests): they end first.
  StopConsumers(std::chrono::hours(1));
}

void JobRegistry::AddType(std::unique_ptr<MsgQ> prototype, JobTypeOptions options) {
  std::lock_guard lock(mu_);
  std::string topic = prototype->Topic();
  if (types_.contains(topic)) {
    // The first binding stays in force; this one is dropped.
    doubled_.push_back("job type " + topic);
    return;
  }
  order_.push_back(topic);
  types_.emplace(std::move(topic), TypeEntry{std::move(prototype), std::move(options)});
}

void JobRegistry::AddConsumerLoop(std::string name, std::function<void(std::stop_token)> loop) {
  std::lock_guard lock(mu_);
  for (const auto& c : consumers_) {
    if (c.name == name) {
      doubled_.push_back("consumer " + name);
      return;
    }
  }
  consumers_.push_back(Consumer{std::move(name), std::move(loop)});
}

base::Status JobRegistry::Check() const {
  std::lock_guard lock(mu_);
  if (!doubled_.empty()) {
    return base::MakeError("bound twice: " + base::Join(doubled_, ", "), base::ErrorKind::kConflict);
  }
  return {};
}

// Lends the prototype, which the registry keeps owning; no method here removes a type, so the
// pointer holds as long as the registry. Null for an unknown topic.
const MsgQ* JobRegistry::Type(std::string_view topic) const {
  std::lock_guard lock(mu_);
  auto it = types_.find(topic);
  return it == types_.end() ? nullptr : it->second.prototype.get();
}

std::vector<std::string> JobRegistry::Topics() const {
  std::lock_guard lock(mu_);
  return order_;
}

bool JobRegistry::IsPeriodic(std::string_view topic) const {
  std::lock_guard lock(mu_);
  auto it = types_.find(topic);
  return it != types_.end() && it->second.options.periodic;
}

std::unique_ptr<MsgQ> JobRegistry::SeedOf(std::string_view topic, const SeedContext& context) const {
  SeedFn seed;
  {
    std::lock_guard lock(mu_);
    auto it = types_.find(topic);
    if (it == types_.end()) return nullptr;
    // Copied so that the seed function runs without mu_ and may itself call the registry.
    seed = it->second.options.seed;
  }
  return seed ? seed(context) : nullptr;
}

std::size_t JobRegistry::WorkerCount() const {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  // Each type counts for at least one thread: Firings of 3, 1 and 0 add up to 3 + 1 + 1 = 5. An
  // empty registry still gives 1.
  for (const auto& [topic, entry] : types_) total += static_cast<std::size_t>(std::max(1, entry.prototype->Firings()));
  return std::max<std::size_t>(total, 1);
}

std::vector<std::string> JobRegistry::ConsumerNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& c : consumers_) names.push_back(c.name);
  return names;
}

void JobRegistry::StartConsumers() {
  std::lock_guard lock(mu_);
  // A repeated call starts nothing, so loops have to be bound before the first one.
  if (consumers_started_) return;
  consumers_started_ = true;
  // The loop guards each request; the group guards the loop's own steps, and installs the
  // loop's stop so that network calls of the requests end with it too.
  for (const auto& consumer : consumers_) consumer_threads_.Run(consumer.name, consumer.loop);
}

bool JobRegistry::ConsumersRunning() const {
  std::lock_guard lock(mu_);
  return consumers_started_;
}

bool JobRegistry::StopConsumers(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    // Set before the loops have ended: ConsumersRunning turns false at once, even while one is
    // still finishing. The wait below runs without mu_, so a loop that needs the registry can
    // still end.
    consumers_started_ = false;
  }
  // A loop busy in work that does not heed its stop is left running: the group still owns it.
  consumer_threads_.RequestStop();
  return consumer_threads_.WaitFor(limit);
}

void JobRegistry::PauseAfterRequest(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv, and the constant false keeps a spurious wake-up from cutting the pause
  // short; it ends by time or by the stop.
  cv.wait_for(lock, stop, std::chrono::milliseconds(g_pause_ms.load()), [] { return false; });
}

void JobRegistry::SetPauseForTesting(std::chrono::milliseconds pause) { g_pause_ms = pause.count(); }

// Works through `order` as given and passes over topics that are unknown or have nothing to seed.
// Waiting rows of a periodic topic are cleared before the publish, so that the clearing cannot
// touch the new row. A failure is logged and does not hold back the registration or the topics
// after it.
void SeedTopics(const JobRegistry& registry, const std::vector<std::string>& order, const SeedContext& context) {
  for (const std::string& topic : order) {
    std::unique_ptr<MsgQ> job = registry.SeedOf(topic, context);
    if (!job) continue;
    if (registry.IsPeriodic(topic)) RemoveWaitingBackgroundTasks(topic);
    if (auto st = MsgQPublish(*job); !st) base::log::Error(topic, "not queued:", st.error().message);
    if (auto st = MsgQInitTask(*job); !st) base::log::Error(topic, "not registered:", st.error().message);
  }
}

// Not deleted at exit, so the destructor's wait of up to an hour does not delay the end of the
// process.
JobRegistry& Jobs() {
  static JobRegistry* registry = new JobRegistry();  // lives for the whole process
  return *registry;
}

RequestQueues& Queues() {
  static RequestQueues* queues = new RequestQueues();  // lives for the whole process
  return *queues;
}

}  // namespace qvx::jobs
