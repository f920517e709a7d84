#pragma once
// Shared steps of the mailbox actions: the settings check, the borrowed connection, the
// rows of the acting account and user, folder groups and the checked SELECT.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions.hpp"
#include "base/result.hpp"
#include "net/imap_types.hpp"
#include "store/email_settings.hpp"
#include "sync/sync.hpp"

namespace qvx::actions::detail {

// The UID of a row, when it has one that a command may carry.
std::optional<std::uint32_t> RowUid(const store::QvxEmail& row);

base::Result<store::EmailSettings> AuthenticatedSettings(const store::EmailAccount& account);
// Settings check, then a borrowed connection (with the pool's log lines).
base::Result<sync::ImapConnection> Begin(const sync::SyncServices& services, const std::string& prefix,
                                         const store::EmailAccount& account, store::EmailSettings* settings = nullptr);

// A connection borrowed for the server work (with the pool's log lines).
base::Result<sync::ImapConnection> Borrow(const sync::SyncServices& services, const std::string& prefix,
                                          const store::EmailAccount& account);

// Rows named by identifier that belong to the account and the signed-in user, each once,
// in the given order; the others are skipped (logged when `log_missing`). Copies marked
// deleted are left out: their message has already left the folder on the server.
base::Result<std::vector<store::QvxEmail>> OwnedRows(const std::string& prefix, const store::EmailAccount& account,
                                                     const std::vector<std::string>& identifiers, bool log_missing);

// The not deleted rows of one conversation of the account and user; "conversation does not
// exists" or "retrieving conversation email failed". `folder_id` limits them to one folder;
// rows in `skip_folder_id` are left out before one copy per Message-ID is chosen (a copy
// with a UID preferred) when `one_per_message`.
base::Result<std::vector<store::QvxEmail>> ConversationRows(const std::string& prefix,
                                                            const store::EmailAccount& account,
                                                            const std::string& key, std::int64_t folder_id,
                                                            std::int64_t skip_folder_id, bool one_per_message);

struct Group {
  store::EmailFolder folder;
  std::vector<store::QvxEmail*> rows;  // rows with a UID
  net::imap::SeqSet uids;
};
// Groups of the rows with a UID, one per folder of the account, in the order the folders
// first appear. Rows whose folder is missing or another account's are left out.
std::vector<Group> GroupByFolder(const std::string& prefix, const store::EmailAccount& account,
                                 std::vector<store::QvxEmail>& rows);
std::vector<Group> GroupByFolder(const std::string& prefix, const store::EmailAccount& account,
                                 std::vector<store::QvxEmail*>& rows);

// SELECT read-write; fails (untouched) when the server's UIDVALIDITY differs from the one
// synchronisation stored for the folder.
base::Result<net::imap::MailboxStatus> SelectChecked(sync::ImapConnection& conn, const std::string& prefix,
                                                     const std::string& failure_text,
                                                     const store::EmailFolder& folder);

// The one way every move reaches the server (move, report spam and not spam, delete to the
// trash, archive), on the selected mailbox: UID MOVE where the server offers MOVE; else UID
// COPY, \Deleted and a UID EXPUNGE of exactly these UIDs where it offers UIDPLUS; else UID
// COPY and \Deleted only, the messages staying marked in the source (with
// `force_expunge`, for the hosts that need it, an EXPUNGE after). A failed MOVE or COPY is
// logged with `copy_failure`, a failed STORE with `store_failure`; a failed expunge only
// logged. The new UIDs as far as the server told them.
base::Result<net::imap::CopyResult> MoveOnServer(sync::ImapConnection& conn, const std::string& prefix,
                                                 const net::imap::SeqSet& uids, const std::string& destination,
                                                 const std::string& copy_failure, const std::string& store_failure,
                                                 bool force_expunge = false);
// The UID each row's copy got in `destination` (as text, "" where unknown), from what a move
// reported; nothing is known when the destination's stored UIDVALIDITY is another.
std::vector<std::string> NewUids(const net::imap::CopyResult& copied, const std::vector<store::QvxEmail*>& rows,
                                 const store::EmailFolder& destination);
base::Status MarkDeleted(sync::ImapConnection& conn, const std::string& prefix, const net::imap::SeqSet& uids,
                         const std::string& failure);

bool IsDirectDeleteFolder(const store::EmailFolder& folder);
// The server part of deleting one folder group: in trash, drafts and junk \Deleted and an
// expunge of the group's own UIDs; elsewhere a copy to the trash (an expunge only where the
// host needs it). `moved` tells which.
// `copied` (when given) receives the new UIDs in the trash.
base::Status DeleteOnServer(sync::ImapConnection& conn, const std::string& prefix, const store::EmailSettings& settings,
                            const Group& g, const store::EmailFolder& trash, bool* moved,
                            net::imap::CopyResult* copied = nullptr);

// A row without a UID whose message is on the server is never changed in the store alone:
// the folders of such rows (all but local copies that were never on the server) are
// synchronised first and the rows read again. Rows that went meanwhile are dropped; when one
// still has no UID the answer is "email UID isn't synced yet" and nothing has changed.
// Call it before borrowing a connection: synchronisation borrows its own.
base::Status SyncMissingUids(const sync::SyncServices& services, const std::string& prefix,
                             const store::EmailAccount& account, const store::EmailSettings& settings,
                             std::vector<store::QvxEmail>& rows);

// Synchronises the newest messages of one folder now (headers; bodies follow when opened or
// by the background download), so that copies just put there show with their UIDs. A
// failure is logged: the server work it follows is done either way. Call it after giving
// the connection back.
void SyncFolderNow(const sync::SyncServices& services, const std::string& prefix, const store::EmailAccount& account,
                   const store::EmailSettings& settings, const store::EmailFolder& folder);

// Background work after the call: the 5 s reload of a folder, the counter refresh.
void ScheduleReload(const sync::SyncServices& services, std::int64_t account_id, const std::string& full_name);
void ScheduleFolderStatus(const sync::SyncServices& services, std::int64_t account_id,
                          const std::string& folder_identifier);
void ScheduleConversationUpdates(std::vector<std::int64_t> conversation_ids);

}  // namespace qvx::actions::detail
