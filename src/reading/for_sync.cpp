/*
 * Wires synchronisation to the reading code through two sets of callbacks. One set forwards what a
 * sync learns to the broadcast functions; the other overwrites two entries of a services set, so
 * that flags and removals reported by the server go through this namespace's own update and delete
 * functions.
 */
#include "reading/for_sync.hpp"

#include <cstdint>
#include <functional>
#include <string>

#include "reading/copy_flags.hpp"
#include "reading/events.hpp"
#include "session/events.hpp"

namespace qvx::reading {

sync::SyncEvents SyncEventsThroughReading() {
  sync::SyncEvents e;
  e.Folder = BroadcastFolders;
  e.FolderUpdate = BroadcastFolderUpdate;
  e.FolderWithConversationTotal = [](std::int64_t account_id, const store::EmailFolder& folder) {
    BroadcastEmailFolderWithConversationTotal(account_id, folder);
  };
  e.AuthenticationFailed = session::BroadcastEmailAuthenticationFailed;
  e.Email = BroadcastSingleEmail;
  e.Conversation = BroadcastSingleConversation;
  e.EmailStatus = BroadcastEmailStatusNotification;
  e.EmailRemoved = [](const store::QvxEmail& copy) { BroadcastEmailRemove(copy.Identifier); };
  return e;
}

sync::SyncServices ApplyingServerChanges(sync::SyncServices services) {
  services.ApplyServerFlags = [](std::int64_t account_id, std::int64_t folder_id, std::int64_t user, int read,
                                 int flagged, std::uint32_t uid) {
    UpdateQvxEmailFlags(account_id, folder_id, user, read, flagged, uid);
  };
  // A removal's "EMAIL_REMOVE" goes out as synchronisation's own event.
  services.RemoveCopy = [](const std::string& account_dir, const store::QvxEmail& copy,
                           const std::function<void()>& removed) {
    // `auto` makes a local copy of the helpers, so replacing EmailRemove below affects this one
    // removal and leaves the other events as PushHelpers gave them.
    auto events = PushHelpers();
    events.EmailRemove = [&removed](const std::string&) { removed(); };
    DeleteSingleQvxEmail(account_dir, true, copy, events);
  };
  return services;
}

}  // namespace qvx::reading
