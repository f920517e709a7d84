/*
 * Looks for a private key that the service holds and the store lacks, in two stages joined by a
 * queue. The periodic task only pushes the signed-in user's id; the consumer takes it off and runs
 * the check through NotifyNewPrivateKey. Both have to be registered, since the task alone fills
 * the queue without any check being made.
 */
#include "keys/jobs.hpp"

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "jobs/request_queues.hpp"
#include "jobs/runs.hpp"
#include "keys/key_store.hpp"

namespace qvx::keys {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

void CheckPrivateKeyForRequest(std::stop_token, const jobs::PrivateKeyCheckRequestEvent& e) {
  log::Info("privateKeyCheckRequestEvent := <-PublishPrivateKeyCheckRequest:");
  log::Info("Polling privateKeyChecks for user ", e.UserId);
  // An id of 0 or below names no user, so such a request is logged and dropped.
  if (e.UserId > 0) {
    log::Info("Polling privateKeyChecks for user ", e.UserId, base::NowUnix());
    NotifyNewPrivateKey(e.UserId);
  }
}

}  // namespace

std::string CheckNewPrivateKeyTask::TaskSpec() const {
  // The period is the contact fetching setting, so changing that setting moves this check too.
  return jobs::EveryMinutes(base::Config().ContactFetchingInterval);
}

// Puts its request when signed in and always queues its successor.
base::Status CheckNewPrivateKeyTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = jobs::RunTag(Topic());
  log::Info(tag, "execution started");
  if (std::int64_t user = jobs::TakeSignIn(); user > 0) {
    jobs::Queues().PublishPrivateKeyCheckRequest.Push({user}, stop);
  }
  log::Info(tag, "execution completed");
  // Reached when signed out as well, so a later run can pick up a later sign-in.
  jobs::QueueSuccessor(CheckNewPrivateKeyTask{}, 60s);
  return {};
}

void RegisterKeysJobs(jobs::JobRegistry& registry) {
  registry.AddType<CheckNewPrivateKeyTask>(
      jobs::Periodic(jobs::SeedNamed<CheckNewPrivateKeyTask>("Check New Private Key Task")));
}

void AddPrivateKeyCheckConsumer(jobs::JobRegistry& registry) {
  registry.AddConsumer<jobs::PrivateKeyCheckRequestEvent>(
      "InitPrivateKeyCheckChannel", jobs::Queues().PublishPrivateKeyCheckRequest, CheckPrivateKeyForRequest);
}

}  // namespace qvx::keys
