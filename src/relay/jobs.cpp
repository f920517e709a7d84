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

jobs::RoomWork<RelayWork>& RelayWorkInUse() {
  static auto* work = new jobs::RoomWork<RelayWork>(RelayWork{});  // lives as long as the process
  return *work;
}

void FetchEncryptedMailForRequest(std::stop_token, const jobs::EncryptedEmailRequestEvent& e) {
  log::Info("encryptedEmailRequestEvent := <-PublishEncryptedEmailRequest:");
  if (e.UserId > 0) {
    log::Info("Polling encrypted emails for user ", e.UserId, "triggered by", e.TriggeredBy, base::NowUnix());
    if (const auto work = RelayWorkInUse().Get(); work->SynchEncryptedEmailsWithImap) {
      work->SynchEncryptedEmailsWithImap(e.UserId);
    }
  }
}

}  // namespace

RelayWork RoomRelayWork(const sync::SyncServices& services) {
  RelayWork work;
  work.SynchEncryptedEmailsWithImap = [services](std::int64_t requested_by) {
    relay::SynchEncryptedEmailsWithImap(services, requested_by);
  };
  return work;
}

std::string EncryptedEmailsTask::TaskSpec() const { return jobs::EveryMinutes(FetchInterval); }

// Puts its request when signed in and always queues its successor.
base::Status EncryptedEmailsTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = jobs::RunTag(Topic());
  log::Info(tag, "execution started");
  if (std::int64_t user = jobs::TakeSignIn(); user > 0) {
    jobs::Queues().PublishEncryptedEmailRequest.Push({user, "EncryptedEmailsTask"}, stop);
  }
  log::Info(tag, "execution completed");
  jobs::QueueSuccessor(EncryptedEmailsTask{}, 60s);
  return {};
}

void RegisterRelayJobs(jobs::JobRegistry& registry, RelayWork work) {
  RelayWorkInUse().Use(std::move(work));
  registry.AddType<EncryptedEmailsTask>(jobs::Periodic([](const jobs::SeedContext& c) -> std::unique_ptr<jobs::MsgQ> {
    if (c.mail_interval <= 0) return nullptr;
    auto job = std::make_unique<EncryptedEmailsTask>();
    job->Name = "Encrypted Emails Task";
    job->FetchInterval = c.mail_interval;
    return job;
  }));
  // Start-up and sign-in seed one empty upload job, which completes without work.
  registry.AddType<SendQvxEncryptedEmailTask>(jobs::OnDemand(jobs::SeedEmpty<SendQvxEncryptedEmailTask>));
}

void AddEncryptedMailConsumer(jobs::JobRegistry& registry) {
  registry.AddConsumer<jobs::EncryptedEmailRequestEvent>(
      "InitEncryptedEmailFetchChannel", jobs::Queues().PublishEncryptedEmailRequest, FetchEncryptedMailForRequest);
}

void TakeUpRelayWorkAtStart() {
  jobs::ResumeInterruptedTasks({"SendQvxEncryptedEmailTask"}, "uploads");
  if (store::EnsureCurrentOauthAccessToken()) SweepRelayOutbox(store::CurrentQvxUserId());
}

}  // namespace qvx::relay
