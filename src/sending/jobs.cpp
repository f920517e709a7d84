#include "sending/jobs.hpp"

#include "sending/copy.hpp"
#include "sending/delivery.hpp"
#include "base/log.hpp"
#include "store/db.hpp"

namespace qvx::sending {

namespace {
// Start-up and sign-in seed one empty job of each type, which completes without work.
template <class T>
jobs::JobTypeOptions SeedEmpty() {
  jobs::JobTypeOptions options;
  options.seed = [](const jobs::SeedContext&) -> std::unique_ptr<jobs::MsgQ> { return std::make_unique<T>(); };
  return options;
}
}  // namespace

void RegisterSendingJobs(jobs::JobRegistry& registry) {
  registry.AddType<UploadedEmailsTask>(SeedEmpty<UploadedEmailsTask>());
  registry.AddType<CopyToImapFolderTask>(SeedEmpty<CopyToImapFolderTask>());
}

void ResumeInterruptedDeliveries() {
  auto changed = store::Exec(
      "UPDATE task SET status = 'pending', worker_id = 0 WHERE status = 'running' AND topic IN (?, ?)",
      {store::Value(std::string("UploadedEmailsTask")), store::Value(std::string("CopyToImapFolderTask"))});
  if (!changed) {
    base::log::Error("resuming interrupted deliveries failed", changed.error().message);
  } else if (*changed > 0) {
    base::log::Info("interrupted deliveries waiting again", *changed);
  }
}

}  // namespace qvx::sending
