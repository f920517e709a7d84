/*
 * Removes one copy of a message through the store and then reports the outcome through replaceable
 * callbacks. The store works first, and the result it returns decides which events are sent.
 */
#include "reading/copy_flags.hpp"

#include "base/log.hpp"
#include "reading/events.hpp"
#include "store/removal.hpp"

namespace qvx::reading {

namespace log = base::log;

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
  // At most one conversation event goes out, ahead of the one for the e-mail. The callback used
  // must be set, since calling an empty std::function throws.
  if (removal.conversation_updated) {
    events.ConversationUpdate(removal.conversation_id);
  } else if (removal.conversation_removed) {
    events.ConversationRemove(removal.conversation_key);
  }
  if (notify) events.EmailRemove(copy.Identifier);
}

}  // namespace qvx::reading
