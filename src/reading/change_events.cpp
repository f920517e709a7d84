/*
 * Turns a change announced by the store into a broadcast to the interface. PublishChange visits
 * the variant in the change, and the EventOfChange overload for the type it holds passes the
 * needed fields to one Broadcast function. No state is kept between calls, and the broadcast
 * function is called on the thread that published the change.
 */
#include "reading/change_events.hpp"

#include <variant>

#include "reading/events.hpp"

namespace qvx::reading {

namespace {

// One overload per kind and no default, so a new kind does not compile until it has its event.
struct EventOfChange {
  void operator()(const store::FoldersChanged& c) const { BroadcastFolders(c.added, c.deleted); }
  void operator()(const store::FolderCountsChanged& c) const { BroadcastFolderUpdate(c.account, c.folder); }
  void operator()(const store::FolderConversationTotalChanged& c) const {
    BroadcastEmailFolderWithConversationTotal(c.account_id, c.folder);
  }
  void operator()(const store::EmailAdded& c) const { BroadcastSingleEmail(c.copy_id); }
  void operator()(const store::ConversationAdded& c) const {
    BroadcastSingleConversation(c.conversation_id, c.folder_id);
  }
  void operator()(const store::EmailStatusChanged& c) const { BroadcastEmailStatusNotification(c.copy, c.data); }
  void operator()(const store::EmailRemoved& c) const { BroadcastEmailRemove(c.identifier); }
  void operator()(const store::ConversationChanged& c) const {
    BroadcastEmailConversationStatusNotification(c.conversation_id);
  }
  void operator()(const store::ConversationRemoved& c) const { BroadcastConversationRemove(c.key); }
};

}  // namespace

// The overload is chosen by the exact type held, so adding an alternative to the variant means
// adding an overload above.
void PublishChange(const store::Change& change) { std::visit(EventOfChange{}, change.kind); }

}  // namespace qvx::reading
