#pragma once
// Synchronisation's interface events, and the flags and removals it learns from the server,
// through the reading room as start-up wires them: for tests that let the interface hear of
// what synchronisation does, or that need copies removed or flagged for real.
#include <cstdint>
#include <string>

#include "reading/copy_flags.hpp"
#include "reading/events.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::test {

inline void WireSyncToReading() {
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
  m.ApplyServerFlags = [](std::int64_t account_id, std::int64_t folder_id, std::int64_t user, int read,
                          int flagged, std::uint32_t uid) {
    reading::UpdateQvxEmailFlags(account_id, folder_id, user, read, flagged, uid);
  };
  m.RemoveCopy = [](const std::string& account_dir, const store::QvxEmail& copy) {
    auto events = reading::PushHelpers();
    events.EmailRemove = [&copy](const std::string&) { sync::SyncMessageEvents().EmailRemoved(copy); };
    reading::DeleteSingleQvxEmail(account_dir, true, copy, events);
  };
}

}  // namespace qvx::test
