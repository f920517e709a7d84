#include "sending/jobs.hpp"

#include "jobs/runs.hpp"
#include "sending/copy.hpp"
#include "sending/delivery.hpp"

namespace qvx::sending {

// Start-up and sign-in seed one empty job of each type, which completes without work.
void RegisterSendingJobs(jobs::JobRegistry& registry) {
  registry.AddType<UploadedEmailsTask>(jobs::OnDemand(jobs::SeedEmpty<UploadedEmailsTask>));
  registry.AddType<CopyToImapFolderTask>(jobs::OnDemand(jobs::SeedEmpty<CopyToImapFolderTask>));
}

void ResumeInterruptedDeliveries() {
  jobs::ResumeInterruptedTasks({"UploadedEmailsTask", "CopyToImapFolderTask"}, "deliveries");
}

}  // namespace qvx::sending
