#pragma once
// Synchronisation's sets as start-up builds them from the reading room: its interface events
// through the push helpers, and flags and removals the server reports applied for real. For
// tests that let the interface hear of what synchronisation does, or that need copies removed
// or flagged; a test changes the entries it records and passes the sets with
// sync::UseSyncServices / sync::UseSyncEvents.
#include <cstdint>
#include <functional>
#include <string>

#include "reading/copy_flags.hpp"
#include "reading/events.hpp"
#include "session/events.hpp"
#include "sync/services.hpp"

namespace qvx::test {

inline sync::SyncEvents ReadingSyncEvents() {
  sync::SyncEvents e;
  e.Folder = reading::BroadcastFolders;
  e.FolderUpdate = reading::BroadcastFolderUpdate;
  e.FolderWithConversationTotal = [](std::int64_t account_id, const store::EmailFolder& folder) {
    reading::BroadcastEmailFolderWithConversationTotal(account_id, folder);
  };
  e.AuthenticationFailed = session::BroadcastEmailAuthenticationFailed;
  e.Email = reading::BroadcastSingleEmail;
  e.Conversation = reading::BroadcastSingleConversation;
  e.EmailStatus = reading::BroadcastEmailStatusNotification;
  e.EmailRemoved = [](const store::QvxEmail& copy) { reading::BroadcastEmailRemove(copy.Identifier); };
  return e;
}

// `services` with the reading room's flag updates and copy removal; its other entries stay.
inline sync::SyncServices WithReading(sync::SyncServices services = {}) {
  services.ApplyServerFlags = [](std::int64_t account_id, std::int64_t folder_id, std::int64_t user, int read,
                                 int flagged, std::uint32_t uid) {
    reading::UpdateQvxEmailFlags(account_id, folder_id, user, read, flagged, uid);
  };
  services.RemoveCopy = [](const std::string& account_dir, const store::QvxEmail& copy,
                           const std::function<void()>& removed) {
    auto events = reading::PushHelpers();
    events.EmailRemove = [&removed](const std::string&) { removed(); };
    reading::DeleteSingleQvxEmail(account_dir, true, copy, events);
  };
  return services;
}

}  // namespace qvx::test
