/*
 * Sets or clears \Seen on the server for the named copies, then writes is_read for the same
 * messages in the store. The copies' UIDs are grouped by folder first, because a UID means
 * something only inside its selected folder and one STORE can then serve a whole group. The server
 * goes first: an error there returns before the UPDATE, while folders already handled keep their
 * new mark.
 */
#include "actions/read_unread.hpp"

#include <charconv>
#include <map>

#include "base/log.hpp"
#include "net/imap_client.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "sync/sync.hpp"

namespace qvx::actions {

namespace log = base::log;

base::Status ReadUnreadEmails(const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                              const std::string& action) {
  if (action != "read" && action != "unread") return base::MakeError("unknown action " + action, base::ErrorKind::kInvalid);
  const std::string prefix = "ReadUnreadEmails[email_account: " + account.EmailAccountEmail + "]";
  std::map<std::int64_t, std::vector<std::uint32_t>> uids_by_folder;
  std::vector<std::string> message_ids;
  for (const auto& id : identifiers) {
    auto copy = store::GetQvxEmailByIdentifier(id);
    if (!copy || copy->EmailAccountId != account.Id) continue;
    // Recorded before the UID is looked at, so a copy without a usable UID still gets its flag in
    // the store.
    message_ids.push_back(copy->MessageId);
    std::uint32_t uid = 0;
    const auto& u = copy->UniqueIdentifier;
    // The whole text must be one number above 0: "12a" stops before its end, "" does not parse and
    // "4294967296" overflows 32 bits, so none of them reaches the server.
    auto [end, ec] = std::from_chars(u.data(), u.data() + u.size(), uid);
    if (ec == std::errc() && end == u.data() + u.size() && uid > 0) uids_by_folder[copy->FolderId].push_back(uid);
  }
  if (!uids_by_folder.empty()) {
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings || settings->IsAuthenticated != 1) {
      return base::MakeError("Invalid Email Settings", base::ErrorKind::kInvalid);
    }
    auto conn = sync::BorrowImapConnection(prefix, account.Id);
    if (!conn) return conn.error();
    for (const auto& [folder_id, uids] : uids_by_folder) {
      auto folder = store::GetEmailFolderById(folder_id);
      if (!folder) continue;
      if (auto selected = (*conn)->Select(folder->FullName, false); !selected) return selected.error();
      const auto mode = action == "read" ? net::imap::StoreMode::kAdd : net::imap::StoreMode::kRemove;
      if (auto st = (*conn)->UidStore(net::imap::SeqSet::Of(uids), mode, true, {"\\Seen"}); !st) {
        log::Error(prefix, "flag update failed", folder->FullName, st.error());
        return st.error();
      }
    }
  }
  if (message_ids.empty()) return {};
  // The values follow the order of the placeholders: flag, account, then one per message id, so
  // three messages give five values.
  store::Values args{store::Value(std::int64_t{action == "read" ? 1 : 0}), store::Value(account.Id)};
  for (const auto& m : message_ids) args.emplace_back(m);
  auto done = store::Exec("UPDATE email SET is_read = ? WHERE email_account_id = ? AND message_id IN (" +
                              store::Placeholders(message_ids.size()) + ")",
                          args);
  if (!done) return done.error();
  return {};
}

}  // namespace qvx::actions
