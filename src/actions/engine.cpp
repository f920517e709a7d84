// The shared steps of every mailbox action.
#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

#include "actions/internal.hpp"
#include "base/log.hpp"
#include "jobs/background.hpp"
#include "reading/events.hpp"
#include "store/conversation.hpp"
#include "store/current_signin.hpp"
#include "store/email_actions.hpp"
#include "sync/messages.hpp"

namespace qvx::actions {

namespace log = base::log;

namespace {

// The wait before a delayed reload or counter refresh.
constexpr std::chrono::seconds kDelayedWait{5};

// The newest messages of one folder, headers only, so copies just put there carry their UIDs.
base::Status SyncFolderHeaders(const sync::SyncServices& services, const store::EmailAccount& account,
                               const store::EmailSettings& settings, const store::EmailFolder& folder) {
  return sync::SyncEmails(services, account, settings, {folder}, {.fetch_headers_only = true});
}

}  // namespace

namespace detail {

// Reads the stored text as a decimal UID and accepts it only if the whole string is a number from
// 1 to 4294967295. So "42" gives 42, while "", "0", "42x", "-1" and "4294967296" give nothing. The
// other steps use this as their test for whether the server can be addressed about a row.
std::optional<std::uint32_t> RowUid(const store::QvxEmail& row) {
  const auto& s = row.UniqueIdentifier;
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), uid);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || uid == 0) return std::nullopt;
  return uid;
}

// A failed lookup and an account that is not signed in end in the same error, so callers cannot
// tell the two apart.
base::Result<store::EmailSettings> AuthenticatedSettings(const store::EmailAccount& account) {
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings || settings->IsAuthenticated != 1) return base::MakeError("Invalid Email Settings");
  return *settings;
}

// Checks the settings before borrowing, so an account that is not authenticated takes no
// connection. settings_out may be null; otherwise it is filled before the borrow and holds the
// settings even if that fails.
base::Result<sync::ImapConnection> Begin(const sync::SyncServices& services, const std::string& prefix,
                                         const store::EmailAccount& account, store::EmailSettings* settings_out) {
  auto settings = AuthenticatedSettings(account);
  if (!settings) return settings.error();
  if (settings_out) *settings_out = *settings;
  return sync::BorrowImapConnection(services, prefix, account.Id);
}

// For callers that have already passed AuthenticatedSettings: it does not check the settings
// again.
base::Result<sync::ImapConnection> Borrow(const sync::SyncServices& services, const std::string& prefix,
                                          const store::EmailAccount& account) {
  return sync::BorrowImapConnection(services, prefix, account.Id);
}

namespace {
// The row must belong to the acting account, and the row, the account and the session must all
// name the same user. Matching the account alone would not be enough.
bool Owned(const store::EmailAccount& account, const store::QvxEmail& row) {
  return row.EmailAccountId == account.Id && row.QvxUserId == store::CurrentQvxUserId() &&
         account.EmailAccountQvxUserId == row.QvxUserId;
}
}  // namespace

// Returns the rows in the order of the given identifiers, not in the store's order. Unknown,
// foreign and deleted ones are left out without an error, so the result may be shorter than the
// input or empty.
base::Result<std::vector<store::QvxEmail>> OwnedRows(const std::string& prefix, const store::EmailAccount& account,
                                                     const std::vector<std::string>& identifiers, bool log_missing) {
  auto found = store::GetQvxEmailsByIdentifiers(identifiers);
  if (!found) return found.error();
  // Points into *found, which must therefore not grow or shrink until the rows are copied out
  // below.
  std::unordered_map<std::string, store::QvxEmail*> by_id;
  for (auto& row : *found) {
    if (Owned(account, row) && row.IsDeleted == 0) by_id.emplace(row.Identifier, &row);
  }
  std::vector<store::QvxEmail> out;
  out.reserve(by_id.size());
  std::set<std::string> taken;
  for (const auto& id : identifiers) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      if (log_missing) log::Error(prefix, "Could not find the email in the db", id);
      continue;
    }
    // A repeated identifier yields its row once: a, b, a gives a, b.
    if (!taken.insert(id).second) continue;
    out.push_back(*it->second);
  }
  return out;
}

// Collects the undeleted rows of one conversation. A folder_id of 0 means every folder and a
// skip_folder_id of 0 means none is skipped. With one_per_message false, all copies are returned
// in the store's order.
base::Result<std::vector<store::QvxEmail>> ConversationRows(const std::string& prefix,
                                                            const store::EmailAccount& account,
                                                            const std::string& key, std::int64_t folder_id,
                                                            std::int64_t skip_folder_id, bool one_per_message) {
  auto conversation = store::GetQvxEmailConversationByConversationId(key);
  // A conversation of another account gets the same error as one that does not exist.
  if (!conversation || conversation->EmailAccountId != account.Id) {
    log::Error(prefix, "Could not find the email conversation in the db", key);
    return base::MakeError("conversation does not exists");
  }
  store::ListQuery q;
  q.query = {{"QvxUserId", store::Value(store::CurrentQvxUserId())},
             {"EmailAccountId", store::Value(account.Id)},
             {"IsDeleted", store::Value(std::int64_t{0})},
             {"ConversationID", store::Value(conversation->Id)}};
  if (folder_id) q.query.emplace_back("FolderId", store::Value(folder_id));
  q.limit = -1;
  auto rows = store::GetAllQvxEmail(q);
  if (!rows) {
    log::Error(prefix, "GetAllQvxEmail error", rows.error());
    return base::MakeError("retrieving conversation email failed");
  }
  std::vector<store::QvxEmail> kept;
  for (auto& r : *rows) {
    if (skip_folder_id && r.FolderId == skip_folder_id) continue;
    // The query already limits rows to the signed-in user; this also requires that user to own the
    // account.
    if (account.EmailAccountQvxUserId != r.QvxUserId) continue;
    kept.push_back(std::move(r));
  }
  if (!one_per_message) return kept;
  // One copy per Message-ID, one with a UID preferred, the lowest id among equals.
  std::stable_sort(kept.begin(), kept.end(), [](const store::QvxEmail& a, const store::QvxEmail& b) {
    // Puts rows with a UID first, so that the pass below keeps the best copy. Take three copies of
    // one message: id 5 without a UID, ids 7 and 9 with one. They sort as 7, 9, 5, and 7 is kept.
    const bool ua = RowUid(a).has_value(), ub = RowUid(b).has_value();
    if (ua != ub) return ua;
    return a.Id < b.Id;
  });
  std::vector<store::QvxEmail> out;
  std::set<std::string> seen;
  for (auto& r : kept) {
    // Rows without a Message-ID cannot be recognised as copies of each other, so all of them stay.
    if (!r.MessageId.empty() && !seen.insert(r.MessageId).second) continue;
    out.push_back(std::move(r));
  }
  // Back to id order, since the sort above had put rows with a UID ahead of older ones without.
  std::sort(out.begin(), out.end(), [](const store::QvxEmail& a, const store::QvxEmail& b) { return a.Id < b.Id; });
  return out;
}

// Splits rows into one group per folder, in the order the folders first appear, because a UID
// means something only within its own folder. Rows without a UID, or whose folder is missing or
// belongs to another account, are in no group. The groups keep the caller's pointers, so the rows
// must outlive them.
std::vector<Group> GroupByFolder(const std::string& prefix, const store::EmailAccount& account,
                                 std::vector<store::QvxEmail*>& rows) {
  std::vector<Group> groups;
  // Maps a folder id to its position in groups. Positions stay valid when the vector grows, which
  // pointers would not. An empty value remembers a rejected folder, so it is looked up and logged
  // once, not once per row.
  std::unordered_map<std::int64_t, std::optional<std::size_t>> index;
  for (auto* row : rows) {
    auto uid = RowUid(*row);
    if (!uid) continue;
    auto it = index.find(row->FolderId);
    if (it == index.end()) {
      auto folder = store::GetEmailFolderById(row->FolderId);
      std::optional<std::size_t> at;
      if (folder && folder->FolderEmailAccountId == account.Id) {
        at = groups.size();
        groups.push_back(Group{*folder, {}, {}});
      } else {
        log::Error(prefix, "folder of the email not found", row->FolderId);
      }
      it = index.emplace(row->FolderId, at).first;
    }
    if (!it->second) continue;
    auto& g = groups[*it->second];
    g.rows.push_back(row);
    g.uids.Add(*uid);
  }
  return groups;
}

// The groups point at the elements of rows, so the caller must not resize or destroy that vector
// while using them.
std::vector<Group> GroupByFolder(const std::string& prefix, const store::EmailAccount& account,
                                 std::vector<store::QvxEmail>& rows) {
  std::vector<store::QvxEmail*> ptrs;
  ptrs.reserve(rows.size());
  for (auto& r : rows) ptrs.push_back(&r);
  return GroupByFolder(prefix, account, ptrs);
}

// Selects the folder and compares its UIDVALIDITY with the stored one. If they differ, the server
// has renumbered the folder and a stored UID may now name a different message, so the action must
// stop before sending any.
base::Result<net::imap::MailboxStatus> SelectChecked(sync::ImapConnection& conn, const std::string& prefix,
                                                     const std::string& failure_text,
                                                     const store::EmailFolder& folder) {
  auto status = conn->Select(folder.FullName, false);
  if (!status) {
    log::Error(prefix, failure_text, status.error());
    return status.error();
  }
  const std::uint32_t stored = store::StoredFolderUidValidity(folder.Id);
  // A stored 0 means there is no value to compare with, and the folder is accepted. With 17
  // stored, a server answer of 18 is refused.
  if (stored != 0 && status->UidValidity != stored) {
    auto error = base::MakeError("UIDVALIDITY of " + folder.FullName +
                                 " changed; the folder must be synchronised before acting on it");
    log::Error(prefix, failure_text, error);
    return error;
  }
  return *status;
}

// Moves UIDs of the currently selected folder, so SelectChecked must come first. A server with the
// MOVE capability gets one UID MOVE; otherwise the steps are copy, mark \Deleted, expunge. The
// result maps old UIDs to new ones where the server reports them, which NewUids reads.
// force_expunge asks for the expunge even without UIDPLUS.
base::Result<net::imap::CopyResult> MoveOnServer(sync::ImapConnection& conn, const std::string& prefix,
                                                 const net::imap::SeqSet& uids, const std::string& destination,
                                                 const std::string& copy_failure, const std::string& store_failure,
                                                 bool force_expunge) {
  // An empty set is a success with an empty result and sends nothing to the server.
  if (uids.Empty()) return net::imap::CopyResult{};
  auto caps = conn->Capabilities();
  if (!caps) {
    log::Error(prefix, copy_failure, caps.error());
    return caps.error();
  }
  // UID MOVE also removes the messages from the source folder, so no marking or expunge follows.
  if (caps->Move) {
    auto moved = conn->UidMove(uids, destination);
    if (!moved) log::Error(prefix, copy_failure, moved.error());
    return moved;
  }
  // Every piece of the COPY is done before any \Deleted is set.
  auto copied = conn->UidCopy(uids, destination);
  // Nothing has been marked yet, so after a failed copy the source messages are still in place.
  if (!copied) {
    log::Error(prefix, copy_failure, copied.error());
    return copied.error();
  }
  // If marking fails, the copies already exist in the destination while the originals remain: the
  // caller gets an error, and messages may be there twice, but none is lost.
  if (auto st = MarkDeleted(conn, prefix, uids, store_failure); !st) return st.error();
  // UID EXPUNGE removes these messages only: those another session marked \Deleted stay.
  // Without UIDPLUS an EXPUNGE would take those too, so the messages stay marked.
  if (caps->UidPlus || force_expunge) {
    // A failed expunge is only logged. The messages are already copied and marked \Deleted, so the
    // move still counts as done.
    if (auto st = conn->Expunge(uids); !st) log::Error(prefix, "expunge error", st.error());
  }
  return copied;
}

// Gives the destination UID of each row as text, at the same index as the row. An empty string
// means the new UID is unknown, and a later synchronisation has to supply it.
std::vector<std::string> NewUids(const net::imap::CopyResult& copied, const std::vector<store::QvxEmail*>& rows,
                                 const store::EmailFolder& destination) {
  std::vector<std::string> out(rows.size());
  // A server need not report the new UIDs; then every entry stays empty.
  if (copied.UidValidity == 0 || copied.Uids.empty()) return out;
  const std::uint32_t stored = store::StoredFolderUidValidity(destination.Id);
  // UIDs given under another UIDVALIDITY than the stored one would not fit the destination's other
  // stored rows, so none is used.
  if (stored != 0 && stored != copied.UidValidity) return out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto uid = RowUid(*rows[i]);
    if (!uid) continue;
    // For a row with UID 12 and a reported pair 12 to 340, the entry becomes "340".
    if (auto it = copied.Uids.find(*uid); it != copied.Uids.end()) out[i] = std::to_string(it->second);
  }
  return out;
}

// Adds the flag to those the messages already have instead of replacing them. The messages stay in
// the folder until an expunge.
base::Status MarkDeleted(sync::ImapConnection& conn, const std::string& prefix, const net::imap::SeqSet& uids,
                         const std::string& failure) {
  if (auto st = conn->UidStore(uids, net::imap::StoreMode::kAdd, true, {"\\Deleted"}); !st) {
    log::Error(prefix, failure, st.error());
    return st;
  }
  return {};
}

// The comparison is exact, and every other type, "inbox" and "archive" included, gives false.
bool IsDirectDeleteFolder(const store::EmailFolder& folder) {
  return folder.FolderType == "trash" || folder.FolderType == "drafts" || folder.FolderType == "junk";
}

namespace {
// A local row is expected to have no UID, so it must not trigger a synchronisation or fail the
// action.
bool NeedsUid(const store::QvxEmail& row) { return !row.IsLocal && !RowUid(row); }
}  // namespace

// Gives rows without a UID a chance to get one: synchronise their folders, then read those rows
// again. On success rows holds the refreshed list, which may be shorter. On an error its elements
// may already have been moved from, so the caller must not use them.
base::Status SyncMissingUids(const sync::SyncServices& services, const std::string& prefix,
                             const store::EmailAccount& account, const store::EmailSettings& settings,
                             std::vector<store::QvxEmail>& rows) {
  std::vector<std::int64_t> folder_ids;
  for (const auto& r : rows) {
    // Keeps each folder once: five such rows in one folder cause one synchronisation, not five.
    if (NeedsUid(r) && std::find(folder_ids.begin(), folder_ids.end(), r.FolderId) == folder_ids.end()) {
      folder_ids.push_back(r.FolderId);
    }
  }
  if (folder_ids.empty()) return {};
  for (auto id : folder_ids) {
    auto folder = store::GetEmailFolderById(id);
    if (!folder || folder->FolderEmailAccountId != account.Id) continue;
    log::Info(prefix, "synchronising before acting on copies without a UID in", folder->FullName);
    // Not fatal here, because the second read of each row below decides whether its UID arrived.
    if (auto st = SyncFolderHeaders(services, account, settings, *folder); !st) {
      log::Error(prefix, "SyncEmails error", folder->FullName, st.error());
    }
  }
  std::vector<store::QvxEmail> kept;
  kept.reserve(rows.size());
  bool missing = false;
  for (auto& r : rows) {
    if (!NeedsUid(r)) {
      kept.push_back(std::move(r));
      continue;
    }
    // The copy in memory predates the synchronisation, so only a new read can show the UID.
    auto now = store::GetQvxEmailById(r.Id);
    if (!now) {
      // A row that is gone no longer needs the action and is dropped; any other store error ends
      // it.
      if (now.error().kind != base::ErrorKind::kNotFound) return now.error();
      continue;
    }
    if (now->IsDeleted != 0) continue;
    if (NeedsUid(*now)) {
      log::Error(prefix, "email UID isn't synced yet", now->Identifier, now->MessageId);
      // The loop goes on, so that every row still lacking a UID is logged before the call fails.
      missing = true;
    }
    kept.push_back(std::move(*now));
  }
  // One row without a UID fails the whole set, so the caller does not act on part of the
  // selection.
  if (missing) return base::MakeError("email UID isn't synced yet");
  rows = std::move(kept);
  return {};
}

// Waits for the synchronisation but only logs a failure, since the action on the server is already
// done and must not be reported as failed.
void SyncFolderNow(const sync::SyncServices& services, const std::string& prefix, const store::EmailAccount& account,
                   const store::EmailSettings& settings, const store::EmailFolder& folder) {
  log::Info(prefix, "synchronising", folder.FullName);
  if (auto st = SyncFolderHeaders(services, account, settings, folder); !st) {
    log::Error(prefix, "SyncEmails error", folder.FullName, st.error());
  }
}

// Returns at once. The job captures copies of its arguments because it runs after the caller has
// returned.
void ScheduleReload(const sync::SyncServices& services, std::int64_t account_id, const std::string& full_name) {
  jobs::RunInBackground("ReloadEmailbox", [services, account_id, full_name](std::stop_token stop) {
    // A stop request during the wait makes SleepFor return false, and the reload is skipped.
    if (jobs::SleepFor(stop, kDelayedWait)) sync::ReloadEmailbox(services, account_id, full_name);
  });
}

// Refreshes the folder's counters later by a search on the server. Only the account's id is
// captured, so that the job reads the account again after the wait.
void ScheduleFolderStatus(const sync::SyncServices& services, std::int64_t account_id,
                          const std::string& folder_identifier) {
  jobs::RunInBackground("SyncFoldersStatusByImapSearch",
                        [services, account_id, folder_identifier](std::stop_token stop) {
                          if (!jobs::SleepFor(stop, kDelayedWait)) return;
                          // The account and its settings as they are by then: one gone or signed out is not counted.
                          auto account = store::GetEmailAccountById(account_id);
                          if (!account) return;
                          auto settings = store::GetEmailSettingsByEmailAccountId(account_id);
                          if (!settings || settings->IsAuthenticated != 1) return;
                          (void)sync::SyncFoldersStatusByImapSearch(services, *account, *settings, folder_identifier);
                        });
}

// Runs without a delay and takes over the list. Each id gets its own notification, so a repeated
// id is announced twice; callers wanting one must pass distinct ids.
void ScheduleConversationUpdates(std::vector<std::int64_t> conversation_ids) {
  jobs::RunInBackground("ConversationUpdate", [ids = std::move(conversation_ids)](std::stop_token) {
    for (auto id : ids) reading::BroadcastEmailConversationStatusNotification(id);
  });
}

}  // namespace detail

}  // namespace qvx::actions
