#pragma once
// Flag changes reported by the server and the local removal of one copy, with the interface
// events they cause.
#include <cstdint>
#include <functional>
#include <string>

#include "store/email.hpp"

namespace qvx::reading {

// Applies the flags the server reports for one UID of a folder to every copy of its message
// in the account, then tells the interface: one "CONVERSATION_UPDATE" per conversation after
// all copies (conversation view), else "EMAIL_UPDATE" per changed copy. Copies whose flags
// already match cause no write and no event.
void UpdateQvxEmailFlags(std::int64_t account_id, std::int64_t folder_id, std::int64_t qvx_user_id, std::int64_t read,
                         std::int64_t flagged, std::uint32_t uid);

// Where a removal's events go: the push helpers unless a caller routes them through a seam
// of its own (each still ends in the same helper).
struct RemovalEvents {
  std::function<void(std::int64_t conversation_id)> ConversationUpdate;
  std::function<void(const std::string& conversation_key)> ConversationRemove;
  std::function<void(const std::string& identifier)> EmailRemove;
};
RemovalEvents PushHelpers();

// Removes one copy locally (with the shared rows and files when it is the account's last copy
// of the message), then sends "CONVERSATION_UPDATE" or "CONVERSATION_REMOVE" for its
// conversation and, when `notify`, "EMAIL_REMOVE". Folder deletion and emptying the trash
// pass notify false. A removal that failed sends nothing; one whose conversation could not be
// tidied sends nothing more (the copy is gone, the next listing shows it).
void DeleteSingleQvxEmail(const std::string& account_dir, bool notify, const store::QvxEmail& copy,
                          const RemovalEvents& events = PushHelpers());

}  // namespace qvx::reading
