/*
 * Carries changes reported by the mail server into the stored copies and tells the change feed
 * about them. Both functions write first and announce afterwards, so a listener that reads the
 * store finds the new state. Neither returns a result: an error that ends one early goes to the
 * log.
 */
#include "store/sync_server_changes.hpp"

#include <set>

#include "base/log.hpp"
#include "store/changes.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/group_flags.hpp"
#include "store/reading_lookups.hpp"
#include "store/removal.hpp"

namespace qvx::store {

namespace log = base::log;

void ApplyServerFlags(std::int64_t account_id, std::int64_t folder_id, std::int64_t qvx_user_id, std::int64_t read,
                      std::int64_t flagged, std::uint32_t uid) {
  // Loaded before anything is written, because its conversation setting decides which announcement
  // is sent.
  auto account = GetEmailAccountById(account_id);
  if (!account) {
    log::Error("emailAccount is empty on UpdateQvxEmailFlags");
    return;
  }
  auto copies = GetUserCopiesByUid(account_id, folder_id, qvx_user_id, uid);
  if (!copies) {
    log::Error("UpdateQvxEmailFlags", copies.error().message);
    return;
  }
  // A set, so three changed copies in conversation 7 lead to one announcement.
  std::set<std::int64_t> conversations;
  for (auto& copy : *copies) {
    if (copy.IsRead == read && copy.IsFlagged == flagged) continue;
    copy.IsRead = read;
    copy.IsFlagged = flagged;
    UpdateEmailGroupFlags(copy);
    auto content = GetQvxEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
    if (!content) continue;
    if (account->ConversationViewEnabled) {
      conversations.insert(copy.ConversationID);
    } else {
      Announce(EmailStatusChanged{copy, *content});
    }
  }
  for (auto id : conversations) Announce(ConversationChanged{id});
}

void RemoveCopyAnnounced(const std::string& account_dir, const QvxEmail& copy) {
  const auto removal = DeleteSingleQvxEmailData(account_dir, copy);
  if (!removal.status) {
    log::Error("DeleteSingleQvxEmail[" + copy.MessageId + "]", removal.status.error().message);
    return;
  }
  if (removal.stopped) return;  // logged by the removal; the interface learns on the next listing
  if (removal.conversation_updated) {
    Announce(ConversationChanged{removal.conversation_id});
  } else if (removal.conversation_removed) {
    // A removed conversation is announced by its key, a surviving one by its id.
    Announce(ConversationRemoved{removal.conversation_key});
  }
  // Also sent when neither conversation flag is set; the identifier comes from the caller's
  // record, which outlives the deleted copy.
  Announce(EmailRemoved{copy.Identifier});
}

}  // namespace qvx::store
