#include "app/wiring.hpp"

#include "actions/actions.hpp"
#include "jobs/request_queues.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireSync() {
  // The secret and OAuth hooks of synchronisation are the setup room's (WireSetup).

  auto& m = sync::SyncMessageHooks();
  m.PublishEmailSyncRequest = [](std::int64_t user, std::int64_t account,
                                 const std::vector<store::EmailFolder>& folders) {
    (void)jobs::Queues().PublishEmailSyncRequest.Push(jobs::EmailSyncRequestEvent{user, account, folders});
  };
  m.PublishPendingEmailHeaderDownload = [](std::int64_t user, std::int64_t account, std::int64_t folder,
                                           const std::vector<std::int64_t>& ids) {
    (void)jobs::Queues().PublishPendingEmailHeaderDownloadProcess.Push(
        jobs::PendingEmailHeaderDownloadProcessRequestEvent{user, account, folder, ids});
  };
  m.PublishEncryptedEmailRequest = [](std::int64_t user, const std::string& triggered_by) {
    (void)jobs::Queues().PublishEncryptedEmailRequest.Push(jobs::EncryptedEmailRequestEvent{user, triggered_by});
  };
  // A mailbox action reloads the folder's first page a few seconds later.
  actions::ActionEvents().ReloadEmailbox = sync::ReloadEmailbox;
}

}  // namespace qvx::app
