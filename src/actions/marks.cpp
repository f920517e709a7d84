// Read and flag marks: one UID STORE per folder (+FLAGS.SILENT or -FLAGS.SILENT), then the
// mark on every copy of each message in the store. No events, no reload.
#include "actions/internal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "store/email_actions.hpp"

namespace qvx::actions {

namespace log = base::log;
using namespace detail;

namespace {

// Decides the IMAP flag, the word that sets it and which store functions write the mark.
enum class Family { kRead, kFlag };
// Tells how Mark reads its ids: as identifiers of single rows, or as conversation keys that each
// expand to several rows.
enum class Source { kIdentifiers, kConversations };

// What differs between the operations that share Mark. The constants below fill it by position, so
// a new or moved field means changing every one of them.
struct MarkSpec {
  // Not just log text: Mark compares it with "ReadUnreadEmails" to choose extra logging and the
  // counter refresh, so renaming that one changes behaviour.
  std::string name;           // operation name, for the prefix
  Family family;
  Source source;
  bool group_write_local;     // a row without a UID marks every copy of its Message-ID
  std::string store_failure;
  bool select_names_folder;   // the select failure text names the folder
  // Takes precedence over select_names_folder when both are set.
  bool seq_select_failure;    // "Imap seq error "
};

// Spreads a mark to all copies sharing a Message-ID. For rows with ids "a", "" and "b", the second
// is written by its own row id and one group call then covers "a" and "b".
void WriteGroup(Family family, const store::EmailAccount& account, const std::vector<store::QvxEmail*>& rows,
                int value) {
  std::vector<std::string> message_ids;
  for (auto* r : rows) {
    if (r->MessageId.empty()) {
      // No Message-ID names no group: only this row.
      (void)(family == Family::kRead ? store::SetEmailRead(r->Id, value) : store::SetEmailFlagged(r->Id, value));
    } else {
      message_ids.push_back(r->MessageId);
    }
  }
  if (family == Family::kRead) {
    store::MarkEmailGroupsReadUnread(account.Id, account.EmailAccountQvxUserId, message_ids, value);
  } else {
    store::MarkEmailGroupsFlaggedUnflagged(account.Id, account.EmailAccountQvxUserId, message_ids, value);
  }
}

// Collects all rows first, marks those without a UID in the store, then handles the rest folder by
// folder, server before store. An error ends the run at once, and marks made up to then remain.
base::Status Mark(const sync::SyncServices& services, const MarkSpec& spec, const store::EmailAccount& account,
                  const std::vector<std::string>& ids, const std::string& action) {
  const std::string prefix = spec.name + ".Execute[" + account.EmailAccountEmail + "]";
  // Any other word clears the mark: "unread" gives value 0 and a flag removal.
  const bool set = spec.family == Family::kRead ? action == "read" : action == "add";
  const int value = set ? 1 : 0;
  log::Info(prefix, action, base::Join(ids, ","));
  auto conn = Begin(services, prefix, account);
  if (!conn) return conn.error();

  std::vector<store::QvxEmail> rows;
  if (spec.source == Source::kIdentifiers) {
    auto found = OwnedRows(prefix, account, ids, true);
    if (!found) return found.error();
    rows = std::move(*found);
  } else {
    // A key that fails returns before any mark is written, since writing starts only once all keys
    // are expanded.
    for (const auto& key : ids) {
      // One copy per Message-ID is enough here, as WriteGroup later carries the mark to the other
      // copies in the store.
      auto found = ConversationRows(prefix, account, key, 0, 0, true);
      if (!found) return found.error();
      for (auto& r : *found) rows.push_back(std::move(r));
    }
  }
  // Rows without a UID are marked in the store only; a single row writes only its column,
  // so a UID that synchronisation stored meanwhile survives.
  std::vector<store::QvxEmail*> local;
  // `local`, and later the groups, point into `rows`, so the vector must not grow or be reassigned
  // from here on.
  for (auto& r : rows) {
    if (!RowUid(r)) local.push_back(&r);
  }
  if (spec.group_write_local) {
    WriteGroup(spec.family, account, local, value);
  } else {
    for (auto* r : local) {
      (void)(spec.family == Family::kRead ? store::SetEmailRead(r->Id, value) : store::SetEmailFlagged(r->Id, value));
    }
  }

  // Takes only rows with a UID, so none of those handled as local is written a second time here.
  auto groups = GroupByFolder(prefix, account, rows);
  if (groups.empty() && spec.name == "ReadUnreadEmails") log::Info(prefix, "existing email list is empty");
  const std::string flag = spec.family == Family::kRead ? "\\Seen" : "\\Flagged";
  std::vector<std::string> refresh;
  // UIDs have meaning only within their mailbox, so each group needs its own SELECT before its
  // STORE.
  for (auto& g : groups) {
    log::Info(prefix, "Selecting folder ", g.folder.FullName);
    const std::string select_failure = spec.seq_select_failure    ? "Imap seq error "
                                       : spec.select_names_folder ? "Imap folder[" + g.folder.FullName + "] selection error "
                                                                  : "Imap folder selection error ";
    // Must precede the STORE: after a UIDVALIDITY change the stored UIDs could name different
    // messages.
    if (auto s = SelectChecked(*conn, prefix, select_failure, g.folder); !s) return s.error();
    // Adding or removing just this flag leaves the messages' other flags as they are.
    auto st = (*conn)->UidStore(g.uids, set ? net::imap::StoreMode::kAdd : net::imap::StoreMode::kRemove, true, {flag});
    if (!st) {
      log::Error(prefix, spec.store_failure, st.error());
      return st;
    }
    // Runs only after the server accepted the change, so a refused STORE does not write this
    // group's marks.
    WriteGroup(spec.family, account, g.rows, value);
    // Folders are only noted here; the refreshes are scheduled after the loop, once every group
    // has succeeded.
    if (spec.name == "ReadUnreadEmails" && g.folder.FolderType != "inbox") refresh.push_back(g.folder.Identifier);
  }
  for (const auto& identifier : refresh) ScheduleFolderStatus(services, account.Id, identifier);
  return {};
}

const MarkSpec kReadEmails{"ReadUnreadEmails", Family::kRead, Source::kIdentifiers, false, "Imap mark as read error ", false, false};
const MarkSpec kReadEncryptedEmails{"ReadUnreadEncryptedEmails", Family::kRead, Source::kIdentifiers, false,
                                    "Imap mark as read error ", false, false};
// Despite its name it reads the ids as row identifiers, so no conversation is expanded.
const MarkSpec kReadEncryptedConversations{"ReadUnreadEncryptedConversations", Family::kRead, Source::kIdentifiers,
                                           false, "Imap mark as read error ", false, false};
// Conversation keys go with group_write_local: rows without a UID also pass their mark to every
// copy of the message.
const MarkSpec kReadConversations{"ReadUnreadConversations", Family::kRead, Source::kConversations, true,
                                  "Imap mark as read error ", false, false};
const MarkSpec kFlagEmails{"FlagUnflagEmails", Family::kFlag, Source::kIdentifiers, false, "Imap mark as flagged error ", true, false};
const MarkSpec kFlagEncryptedEmails{"FlagUnflagEncryptedEmails", Family::kFlag, Source::kIdentifiers, false,
                                    "Imap mark as flagged error ", true, false};
// The last value selects the "Imap seq error " text, so a failed SELECT is logged without the
// folder name in that text.
const MarkSpec kFlagConversations{"FlagUnflagConversations", Family::kFlag, Source::kConversations, true,
                                  "Imap mark as flagged error ", false, true};

}  // namespace

// Setting needs the action "read"; the flag operations further down expect "add" instead.
base::Status ReadUnreadEmails(const sync::SyncServices& services, const store::EmailAccount& a,
                              const std::vector<std::string>& ids, const std::string& action) {
  return Mark(services, kReadEmails, a, ids, action);
}
base::Status ReadUnreadEncryptedEmails(const sync::SyncServices& services, const store::EmailAccount& a,
                                       const std::vector<std::string>& ids, const std::string& action) {
  return Mark(services, kReadEncryptedEmails, a, ids, action);
}
base::Status ReadUnreadEncryptedConversations(const sync::SyncServices& services, const store::EmailAccount& a,
                                              const std::vector<std::string>& ids, const std::string& action) {
  return Mark(services, kReadEncryptedConversations, a, ids, action);
}
base::Status ReadUnreadConversations(const sync::SyncServices& services, const store::EmailAccount& a,
                                     const std::vector<std::string>& keys, const std::string& action) {
  return Mark(services, kReadConversations, a, keys, action);
}
base::Status FlagUnflagEmails(const sync::SyncServices& services, const store::EmailAccount& a,
                              const std::vector<std::string>& ids, const std::string& action) {
  return Mark(services, kFlagEmails, a, ids, action);
}
base::Status FlagUnflagEncryptedEmails(const sync::SyncServices& services, const store::EmailAccount& a,
                                       const std::vector<std::string>& ids, const std::string& action) {
  return Mark(services, kFlagEncryptedEmails, a, ids, action);
}
base::Status FlagUnflagConversations(const sync::SyncServices& services, const store::EmailAccount& a,
                                     const std::vector<std::string>& keys, const std::string& action) {
  return Mark(services, kFlagConversations, a, keys, action);
}

}  // namespace qvx::actions
