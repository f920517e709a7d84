#pragma once
// Flag changes reported by the server and the local removal of one copy, with the interface
// events they cause.
#include <cstdint>
#include <string>

#include "store/email.hpp"

namespace qvx::reading {

// Applies the flags the server reports for one UID of a folder to every copy of its message
// in the account, then tells the interface: one "CONVERSATION_UPDATE" per conversation after
// all copies (conversation view), else "EMAIL_UPDATE" per changed copy. Copies whose flags
// already match cause no write and no event.
void UpdateQvxEmailFlags(std::int64_t account_id, std::int64_t folder_id, std::int64_t qvx_user_id, std::int64_t read,
                         std::int64_t flagged, std::uint32_t uid);

// Removes one copy locally (with the shared rows and files when it is the account's last copy
// of the message), then sends "CONVERSATION_UPDATE" or "CONVERSATION_REMOVE" for its
// conversation and, when `notify`, "EMAIL_REMOVE". Folder deletion and emptying the trash
// pass notify false. A removal that failed sends nothing.
void DeleteSingleQvxEmail(const std::string& account_dir, bool notify, const store::QvxEmail& copy);

}  // namespace qvx::reading
