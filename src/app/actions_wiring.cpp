/*
 * Connects the mailbox actions to the reading room's broadcasts and to synchronisation's folder
 * runs. The broadcasts are plain functions, while the synchronisation entries are lambdas that add
 * the services those runs need. The finished set is handed to the actions in one step at the end.
 */
#include "app/wiring.hpp"

#include "actions/services.hpp"
#include "reading/events.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireActions(const sync::SyncServices& sync_services) {
  // The lambdas below copy sync_services, because they outlive this call and the reference it was
  // given.
  actions::ActionServices services;
  services.EmailRemove = reading::BroadcastEmailRemove;
  services.ConversationRemove = reading::BroadcastConversationRemove;
  services.SingleEmail = reading::BroadcastSingleEmail;
  services.SingleConversation = reading::BroadcastSingleConversation;
  services.ConversationUpdate = reading::BroadcastEmailConversationStatusNotification;
  // A mailbox action reloads the folder's first page a few seconds later.
  services.ReloadEmailbox = [sync_services](std::int64_t account_id, const std::string& full_name) {
    sync::ReloadEmailbox(sync_services, account_id, full_name); };
  // Copies just put into a folder take their UIDs from its newest headers.
  services.SyncFolder = [sync_services](const store::EmailAccount& account, const store::EmailSettings& settings,
                                        const store::EmailFolder& folder) {
    // A list of just this folder keeps the run from touching the account's other folders.
    return sync::SyncEmails(sync_services, account, settings, {folder}, {.fetch_headers_only = true});
  };
  services.RefreshFolderStatus = [sync_services](const store::EmailAccount& account, const store::EmailSettings& settings,
                                    const std::string& folder_identifier) {
    return sync::SyncFoldersStatusByImapSearch(sync_services, account, settings, folder_identifier);
  };
  services.sync_services = sync_services;
  // Comes last: an entry set after the move would not reach the actions.
  actions::UseActionServices(std::move(services));
}

}  // namespace qvx::app
