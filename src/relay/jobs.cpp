/*
 * Connects the relay's work to the job system. EncryptedEmailsTask fetches nothing itself: it
 * pushes a request onto a queue, and the consumer added here passes that request to the intake, so
 * the timer does not wait on IMAP. Uploads have their own job type, and at start-up interrupted
 * uploads are resumed before the outbox is swept.
 */
#include "relay/jobs.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "jobs/request_queues.hpp"
#include "jobs/runs.hpp"
#include "relay/intake.hpp"
#include "relay/upload.hpp"
#include "store/current_signin.hpp"

namespace qvx::relay {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

void FetchEncryptedMailForRequest(const sync::SyncServices& sync_services, const jobs::EncryptedEmailRequestEvent& e) {
  log::Info("encryptedEmailRequestEvent := <-PublishEncryptedEmailRequest:");
  // A request without a user is dropped.
  if (e.UserId > 0) {
    log::Info("Polling encrypted emails for user ", e.UserId, "triggered by", e.TriggeredBy, base::NowUnix());
    SynchEncryptedEmailsWithImap(sync_services, e.UserId);
  }
}

}  // namespace

std::string EncryptedEmailsTask::TaskSpec() const { return jobs::EveryMinutes(FetchInterval); }

// Puts its request when signed in and always queues its successor.
base::Status EncryptedEmailsTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = jobs::RunTag(Topic());
  log::Info(tag, "execution started");
  // With nobody signed in no request is pushed, but the successor is still queued, so polling
  // picks up after a later sign-in.
  if (std::int64_t user = jobs::TakeSignIn(); user > 0) {
    jobs::Queues().PublishEncryptedEmailRequest.Push({user, "EncryptedEmailsTask"}, stop);
  }
  log::Info(tag, "execution completed");
  jobs::QueueSuccessor(EncryptedEmailsTask{}, 60s);
  return {};
}

void RegisterRelayJobs(jobs::JobRegistry& registry) {
  registry.AddType<EncryptedEmailsTask>(jobs::Periodic([](const jobs::SeedContext& c) -> std::unique_ptr<jobs::MsgQ> {
    // An interval of zero or less seeds no job, which leaves periodic polling off.
    if (c.mail_interval <= 0) return nullptr;
    auto job = std::make_unique<EncryptedEmailsTask>();
    job->Name = "Encrypted Emails Task";
    job->FetchInterval = c.mail_interval;
    return job;
  }));
  // Start-up and sign-in seed one empty upload job, which completes without work.
  registry.AddType<SendQvxEncryptedEmailTask>(jobs::OnDemand(jobs::SeedEmpty<SendQvxEncryptedEmailTask>));
}

void AddEncryptedMailConsumer(jobs::JobRegistry& registry, const sync::SyncServices& sync_services) {
  registry.AddConsumer<jobs::EncryptedEmailRequestEvent>(
      "InitEncryptedEmailFetchChannel", jobs::Queues().PublishEncryptedEmailRequest,
      [sync_services](std::stop_token, const jobs::EncryptedEmailRequestEvent& e) {
        FetchEncryptedMailForRequest(sync_services, e);
      });
}

void TakeUpRelayWorkAtStart() {
  jobs::ResumeInterruptedTasks({"SendQvxEncryptedEmailTask"}, "uploads");
  // Without an access token the sweep is left out.
  if (store::EnsureCurrentOauthAccessToken()) SweepRelayOutbox(store::CurrentQvxUserId());
}

}  // namespace qvx::relay
