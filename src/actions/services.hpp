#pragma once
// What the mailbox actions ask of the rooms below them: the reading room's interface events
// and synchronisation's folder runs. Start-up passes them in (app/actions_wiring.cpp); tests
// pass their own. An empty entry is skipped, except the folder synchronisation, which then
// fails (the copies it would have brought stay without their UIDs).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "sync/services.hpp"

namespace qvx::actions {

struct ActionServices {
  // "EMAIL_REMOVE" with the identifier as text.
  std::function<void(const std::string& identifier)> EmailRemove;
  // "CONVERSATION_REMOVE" with the conversation's text key.
  std::function<void(const std::string& key)> ConversationRemove;
  // "EMAIL" with the copy as a list item of its folder.
  std::function<void(std::int64_t email_id)> SingleEmail;
  // "CONVERSATION": the conversation as a list item of the folder.
  std::function<void(std::int64_t conversation_id, std::int64_t folder_id)> SingleConversation;
  // "CONVERSATION_UPDATE": the conversation's status.
  std::function<void(std::int64_t conversation_id)> ConversationUpdate;
  // Synchronises the first page of one folder again.
  std::function<void(std::int64_t account_id, const std::string& full_name)> ReloadEmailbox;
  // Synchronises the newest messages of one folder now, headers only, so copies just put
  // there carry their UIDs.
  std::function<base::Status(const store::EmailAccount& account, const store::EmailSettings& settings,
                             const store::EmailFolder& folder)>
      SyncFolder;
  // Counts one folder again on the server (after marking read outside an inbox).
  std::function<base::Status(const store::EmailAccount& account, const store::EmailSettings& settings,
                             const std::string& folder_identifier)>
      RefreshFolderStatus;
  // Synchronisation's services, for the connections of the account pools.
  sync::SyncServices sync_services;
};

// From now on the actions read `services`; each step reads the set once and keeps it, also
// for the background work it leaves behind.
void UseActionServices(ActionServices services);
std::shared_ptr<const ActionServices> ActionServicesInUse();

}  // namespace qvx::actions
