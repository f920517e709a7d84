#include "reading/copy_flags.hpp"

#include <set>

#include "base/log.hpp"
#include "reading/events.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/group_flags.hpp"
#include "store/reading_lookups.hpp"
#include "store/removal.hpp"

namespace qvx::reading {

namespace log = base::log;

void UpdateQvxEmailFlags(std::int64_t account_id, std::int64_t folder_id, std::int64_t qvx_user_id, std::int64_t read,
                         std::int64_t flagged, std::uint32_t uid) {
  auto account = store::GetEmailAccountById(account_id);
  if (!account) {
    log::Error("emailAccount is empty on UpdateQvxEmailFlags");
    return;
  }
  auto copies = store::GetUserCopiesByUid(account_id, folder_id, qvx_user_id, uid);
  if (!copies) {
    log::Error("UpdateQvxEmailFlags", copies.error().message);
    return;
  }
  std::set<std::int64_t> conversations;
  for (auto& copy : *copies) {
    if (copy.IsRead == read && copy.IsFlagged == flagged) continue;
    copy.IsRead = read;
    copy.IsFlagged = flagged;
    store::UpdateEmailGroupFlags(copy);
    auto content = store::GetQvxEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
    if (!content) continue;
    if (account->ConversationViewEnabled) {
      conversations.insert(copy.ConversationID);
    } else {
      BroadcastEmailStatusNotification(copy, *content);
    }
  }
  for (auto id : conversations) BroadcastEmailConversationStatusNotification(id);
}

RemovalEvents PushHelpers() {
  return {BroadcastEmailConversationStatusNotification, session::BroadcastConversationRemove,
          session::BroadcastEmailRemove};
}

void DeleteSingleQvxEmail(const std::string& account_dir, bool notify, const store::QvxEmail& copy,
                          const RemovalEvents& events) {
  const std::string prefix = "DeleteSingleQvxEmail[" + copy.MessageId + "]";
  const auto removal = store::DeleteSingleQvxEmailData(account_dir, copy);
  if (!removal.status) {
    log::Error(prefix, removal.status.error().message);
    return;
  }
  if (removal.stopped) return;  // the store logged why; the interface learns on the next listing
  if (removal.conversation_updated) {
    events.ConversationUpdate(removal.conversation_id);
  } else if (removal.conversation_removed) {
    events.ConversationRemove(removal.conversation_key);
  }
  if (notify) events.EmailRemove(copy.Identifier);
}

}  // namespace qvx::reading
