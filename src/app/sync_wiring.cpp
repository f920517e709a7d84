#include "app/wiring.hpp"

#include "actions/actions.hpp"
#include "jobs/request_queues.hpp"
#include "reading/copy_flags.hpp"
#include "reading/events.hpp"
#include "session/hooks.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireSync() {
  // The secret and OAuth hooks of synchronisation are the setup room's (WireSetup).
  session::Hooks().DeleteAllImapConnectionPools = sync::DeleteAllImapConnectionPools;
  session::Hooks().DeleteAllEmailAccountImapIdleConnection = sync::DeleteAllEmailAccountImapIdleConnection;

  // The interface hears of folders and messages through the reading room's push helpers.
  auto& e = sync::SyncEvents();
  e.Folder = reading::BroadcastFolders;
  e.FolderUpdate = reading::BroadcastFolderUpdate;
  e.FolderWithConversationTotal = [](std::int64_t account_id, const store::EmailFolder& folder) {
    reading::BroadcastEmailFolderWithConversationTotal(account_id, folder);
  };
  auto& me = sync::SyncMessageEvents();
  me.Email = reading::BroadcastSingleEmail;
  me.Conversation = reading::BroadcastSingleConversation;
  me.EmailStatus = reading::BroadcastEmailStatusNotification;
  me.EmailRemoved = [](const store::QvxEmail& copy) { reading::BroadcastEmailRemove(copy.Identifier); };

  auto& m = sync::SyncMessageHooks();
  // Flags and removals that the server reports go through the reading room's operations; a
  // removal's "EMAIL_REMOVE" goes out as synchronisation's own event.
  m.ApplyServerFlags = [](std::int64_t account_id, std::int64_t folder_id, std::int64_t user, int read,
                          int flagged, std::uint32_t uid) {
    reading::UpdateQvxEmailFlags(account_id, folder_id, user, read, flagged, uid);
  };
  m.RemoveCopy = [](const std::string& account_dir, const store::QvxEmail& copy) {
    auto events = reading::PushHelpers();
    events.EmailRemove = [&copy](const std::string&) { sync::SyncMessageEvents().EmailRemoved(copy); };
    reading::DeleteSingleQvxEmail(account_dir, true, copy, events);
  };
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
