#pragma once
// Store work of the mailbox actions: rows read by identifier in batches, a copy moved to
// another folder, and read or flag marks written to every copy of a message.
#include <cstdint>
#include <string>
#include <vector>

#include "store/email.hpp"
#include "store/folder.hpp"

namespace qvx::store {

// The rows whose `identifier` is one of `identifiers`, read in a few IN lists (each well
// below SQLite's limit on bound values). Order is the database's; missing ones are absent.
Result<std::vector<QvxEmail>> GetQvxEmailsByIdentifiers(const std::vector<std::string>& identifiers);

// Re-points one copy to `folder` after its message was moved on the server; no new row is
// made. The copy takes a new identifier and the draft mark by the folder's role (kept into
// Gmail's "All Mail"), and its conversation is listed in the folder (or its latest send time
// raised there). Only the columns a move changes are written (identifier, folder, UID, draft
// mark). The UID is emptied, until synchronisation sees the copy there, or set to `new_uid`
// when the server told it. `row` holds the new values afterwards; the first error is returned.
Status CloneEmailToNewFolder(QvxEmail& row, const EmailFolder& folder, const std::string& new_uid = "");

// CloneEmailToNewFolder for many copies, in transactions of a bounded size; the first error
// ends it (the chunks before it stay). `new_uids` holds one UID per row ("" where unknown).
Status CloneEmailsToNewFolder(std::vector<QvxEmail*>& rows, const EmailFolder& folder,
                              const std::vector<std::string>* new_uids = nullptr);

// Marks the copies deleted (is_deleted only): lists, counts, searches and actions no longer
// see them; they keep folder and UID until the server expunges them and synchronisation
// removes them. A few statements in one transaction.
Status HideEmails(const std::vector<std::int64_t>& ids);
// Removes the conversation's folder rows of folders that hold no copy of it that is not
// marked deleted.
Status DeleteConversationFoldersWithoutVisibleCopies(std::int64_t conversation_id);

// Sets is_read (is_flagged) on every copy of each Message-ID of that account and user, a
// few statements in one transaction. A failure is logged, not returned; an empty
// Message-ID names no group.
void MarkEmailGroupsReadUnread(std::int64_t account_id, std::int64_t qvx_user_id,
                               const std::vector<std::string>& message_ids, int value);
void MarkEmailGroupsFlaggedUnflagged(std::int64_t account_id, std::int64_t qvx_user_id,
                                     const std::vector<std::string>& message_ids, int value);
// Writes only is_read (is_flagged) of one row, so a UID stored meanwhile survives.
Status SetEmailRead(std::int64_t id, int value);
Status SetEmailFlagged(std::int64_t id, int value);

// The UIDVALIDITY that synchronisation stored for the folder; 0 when none is known.
std::uint32_t StoredFolderUidValidity(std::int64_t folder_id);

}  // namespace qvx::store
