#pragma once
// The store's change feed: what a write changed that the interface must hear of, as one typed
// set of kinds. A room announces a change where it writes; the change reaches the database's
// listener once the outermost transaction of the thread has committed (at once outside a
// transaction), and is dropped when that transaction rolls back. The listener is given when
// the database is opened (start-up passes the reading room's, which turns each kind into its
// interface event); a new kind is one alternative here, one case in that listener (its visitor
// has no default), and the place that announces it.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"

namespace qvx::store {

// Folders of one account were created or deleted ("FOLDER").
struct FoldersChanged {
  std::vector<EmailFolder> added;
  std::vector<EmailFolder> deleted;
};
// A folder's counters were refreshed ("FOLDER_UPDATE"): with the account's conversation view
// "mail_count" is the folder's number of conversations, else its stored message count.
struct FolderCountsChanged {
  EmailAccount account;
  EmailFolder folder;
};
// A folder's messages were synchronised ("FOLDER_UPDATE"): "mail_count" is its number of
// conversations in either view.
struct FolderConversationTotalChanged {
  std::int64_t account_id = 0;
  EmailFolder folder;
};
// A new copy for the list view ("EMAIL").
struct EmailAdded {
  std::int64_t copy_id = 0;
};
// A conversation of the conversation view, in one folder ("CONVERSATION").
struct ConversationAdded {
  std::int64_t conversation_id = 0;
  std::int64_t folder_id = 0;
};
// A copy's flags or state changed ("EMAIL_UPDATE", or "EMAIL_REMOVE" for a copy marked deleted).
struct EmailStatusChanged {
  QvxEmail copy;
  QvxEmailData data;
};
// A copy is gone ("EMAIL_REMOVE" with its identifier).
struct EmailRemoved {
  std::string identifier;
};
// A conversation's flags or counts changed ("CONVERSATION_UPDATE").
struct ConversationChanged {
  std::int64_t conversation_id = 0;
};
// A conversation is gone ("CONVERSATION_REMOVE" with its text key).
struct ConversationRemoved {
  std::string key;
};

struct Change {
  std::variant<FoldersChanged, FolderCountsChanged, FolderConversationTotalChanged, EmailAdded, ConversationAdded,
               EmailStatusChanged, EmailRemoved, ConversationChanged, ConversationRemoved>
      kind;
};

// Announces `change` to the open database's listener after the current outermost transaction
// of this thread commits, at once outside a transaction. Nothing happens while no database
// is open.
void AnnounceChange(Change change);
template <class Kind>
void Announce(Kind kind) {
  AnnounceChange(Change{std::move(kind)});
}

}  // namespace qvx::store
