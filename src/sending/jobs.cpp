#include "sending/jobs.hpp"

#include "jobs/runs.hpp"
#include "sending/copy.hpp"
#include "sending/delivery.hpp"

namespace qvx::sending {

// Start-up and sign-in seed one empty job of each type, which completes without work.
// Their rows run with `sync_services`, which the seeded job carries.
void RegisterSendingJobs(jobs::JobRegistry& registry, const sync::SyncServices& sync_services) {
  registry.AddType<UploadedEmailsTask>(
      jobs::OnDemand([sync_services](const jobs::SeedContext&) -> std::unique_ptr<jobs::MsgQ> {
        auto job = std::make_unique<UploadedEmailsTask>();
        job->services = sync_services;
        return job;
      }));
  registry.AddType<CopyToImapFolderTask>(
      jobs::OnDemand([sync_services](const jobs::SeedContext&) -> std::unique_ptr<jobs::MsgQ> {
        auto job = std::make_unique<CopyToImapFolderTask>();
        job->services = sync_services;
        return job;
      }));
}

void ResumeInterruptedDeliveries() {
  jobs::ResumeInterruptedTasks({"UploadedEmailsTask", "CopyToImapFolderTask"}, "deliveries");
}

}  // namespace qvx::sending
