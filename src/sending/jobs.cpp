#include "sending/jobs.hpp"

#include "jobs/runs.hpp"
#include "sending/copy.hpp"
#include "sending/delivery.hpp"

namespace qvx::sending {

// Start-up and sign-in seed one empty job of each type, which completes without work.
// Their rows run with `sync_services`, which the seeded job carries.
void RegisterSendingJobs(jobs::JobRegistry& registry, const sync::SyncServices& sync_services) {
  registry.AddType<UploadedEmailsTask>(jobs::OnDemand(jobs::SeedEmptyWith<UploadedEmailsTask>(sync_services)));
  registry.AddType<CopyToImapFolderTask>(jobs::OnDemand(jobs::SeedEmptyWith<CopyToImapFolderTask>(sync_services)));
}

void ResumeInterruptedDeliveries() {
  jobs::ResumeInterruptedTasks({"UploadedEmailsTask", "CopyToImapFolderTask"}, "deliveries");
}

}  // namespace qvx::sending
