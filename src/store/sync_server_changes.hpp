#pragma once
// What synchronisation writes to stored copies when the server reports a change: flags set
// elsewhere, and copies the server no longer has. Each write announces itself on the change
// feed.
#include <cstdint>
#include <string>

#include "store/email.hpp"

namespace qvx::store {

// Applies the flags the server reports for one UID of a folder to every copy of its message
// in the account, then announces: one ConversationChanged per conversation after all copies
// (conversation view), else EmailStatusChanged per changed copy. Copies whose flags already
// match cause no write and no announcement.
void ApplyServerFlags(std::int64_t account_id, std::int64_t folder_id, std::int64_t qvx_user_id, std::int64_t read,
                      std::int64_t flagged, std::uint32_t uid);

// Removes one copy locally (DeleteSingleQvxEmailData), then announces ConversationChanged or
// ConversationRemoved for its conversation and EmailRemoved. A removal that failed announces
// nothing; one whose conversation could not be tidied announces nothing more.
void RemoveCopyAnnounced(const std::string& account_dir, const QvxEmail& copy);

}  // namespace qvx::store
