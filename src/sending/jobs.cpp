#include "sending/jobs.hpp"

#include "sending/copy.hpp"
#include "sending/delivery.hpp"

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

}  // namespace qvx::sending
