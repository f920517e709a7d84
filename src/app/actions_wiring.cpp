#include "app/wiring.hpp"

#include "actions/services.hpp"
#include "reading/events.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireActions() {
  actions::ActionServices services;
  services.EmailRemove = reading::BroadcastEmailRemove;
  services.ConversationRemove = reading::BroadcastConversationRemove;
  services.SingleEmail = reading::BroadcastSingleEmail;
  services.SingleConversation = reading::BroadcastSingleConversation;
  services.ConversationUpdate = reading::BroadcastEmailConversationStatusNotification;
  // A mailbox action reloads the folder's first page a few seconds later.
  services.ReloadEmailbox = sync::ReloadEmailbox;
  // Copies just put into a folder take their UIDs from its newest headers.
  services.SyncFolder = [](const store::EmailAccount& account, const store::EmailSettings& settings,
                           const store::EmailFolder& folder) {
    return sync::SyncEmails(account, settings, {folder}, {.fetch_headers_only = true});
  };
  services.RefreshFolderStatus = sync::SyncFoldersStatusByImapSearch;
  actions::UseActionServices(std::move(services));
}

}  // namespace qvx::app
