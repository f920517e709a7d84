#pragma once
// Mailbox actions: move (also report spam and not spam), delete, empty trash, archive, and
// read and flag marks, on messages and on conversations of one mail account. Each works on
// the account's IMAP server first, over one borrowed pooled connection, then in the store,
// then tells the interface.
//
// Every action acts only on rows of the acting account and the signed-in user, groups them
// by their own folder and sends each folder only its own UIDs, after checking that the
// folder's UIDVALIDITY is still the one synchronisation stored. A move is always UID COPY
// of the whole set, then UID STORE +FLAGS.SILENT (\Deleted): a cut-off move leaves a
// duplicate, never a loss. Copies already in the destination are left out.
#include <cstdint>
#include <string>
#include <vector>

#include "actions/remove_email.hpp"
#include "base/result.hpp"
#include "sync/services.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"

namespace qvx::actions {

// The interface events they cause are sent with the reading room's builders; the folder runs
// they need (the destination's new UIDs, the reload 5 s later, a counter refresh) are
// synchronisation's.

// ---- Operations (an empty error on success) ----

base::Status MoveEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                        const std::vector<std::string>& identifiers, const store::EmailFolder& source,
                        const store::EmailFolder& destination);
base::Status MoveConversations(const sync::SyncServices& services, const store::EmailAccount& account,
                               const std::vector<std::string>& keys, const store::EmailFolder& source,
                               const store::EmailFolder& destination);

struct RemoveResult {
  base::Status status;
  std::vector<std::string> trashed;  // the identifiers the messages now have in the trash
};
RemoveResult RemoveEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                          const std::vector<std::string>& identifiers);
base::Status RemoveConversations(const sync::SyncServices& services, const store::EmailAccount& account,
                                 const std::string& folder_identifier, const std::vector<std::string>& keys);
base::Status RemoveEncryptedEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                                   const std::vector<std::string>& identifiers);
base::Status EmptyTrashFolder(const sync::SyncServices& services, const store::EmailAccount& account,
                              const store::EmailFolder& trash, const std::vector<std::string>& identifiers);

base::Status ArchiveEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                           const std::vector<std::string>& identifiers);
base::Status ArchiveConversations(const sync::SyncServices& services, const store::EmailAccount& account,
                                  const std::vector<std::string>& keys);

// Only "read" sets the read mark and only "add" sets the flag (exact case); any other text
// clears it.
base::Status ReadUnreadEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                              const std::vector<std::string>& identifiers, const std::string& action);
base::Status ReadUnreadEncryptedEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                                       const std::vector<std::string>& identifiers, const std::string& action);
base::Status ReadUnreadEncryptedConversations(const sync::SyncServices& services, const store::EmailAccount& account,
                                              const std::vector<std::string>& identifiers, const std::string& action);
base::Status ReadUnreadConversations(const sync::SyncServices& services, const store::EmailAccount& account,
                                     const std::vector<std::string>& keys, const std::string& action);
base::Status FlagUnflagEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                              const std::vector<std::string>& identifiers, const std::string& action);
base::Status FlagUnflagEncryptedEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                                       const std::vector<std::string>& identifiers, const std::string& action);
base::Status FlagUnflagConversations(const sync::SyncServices& services, const store::EmailAccount& account,
                                     const std::vector<std::string>& keys, const std::string& action);

}  // namespace qvx::actions
