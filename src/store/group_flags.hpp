#pragma once
// Flags that belong to a message rather than to one copy of it: the read, flagged and draft
// flags set on every copy of a Message-ID in one account, and the copy-level helpers that
// synchronisation uses (a move's store work is in email_actions.hpp). Each group update is one bound statement; a failure is
// logged, not returned (a flag missed now is set again by the next synchronisation).
#include <cstdint>
#include <string>
#include <vector>

#include "store/email.hpp"
#include "store/folder.hpp"

namespace qvx::store {

void MarkEmailGroupReadUnread(std::int64_t account_id, std::int64_t qvx_user_id, const std::string& message_id,
                              std::int64_t value);
void MarkEmailGroupFlaggedUnflagged(std::int64_t account_id, std::int64_t qvx_user_id, const std::string& message_id,
                                    std::int64_t value);
void MarkEmailGroupAsDraft(std::int64_t account_id, std::int64_t qvx_user_id, const std::string& message_id,
                           std::int64_t value);
// The copy's is_read and is_flagged, written to every copy of its Message-ID, account and user.
void UpdateEmailGroupFlags(const QvxEmail& copy);
// is_verified = 1 on the content record of that account, user and Message-ID.
void MarkEmailGroupIsVerified(std::int64_t account_id, std::int64_t qvx_user_id, const std::string& message_id);

// Every copy of the user in the folder; empty when there is none or the query fails.
std::vector<QvxEmail> GetFolderEmails(std::int64_t qvx_user_id, std::int64_t folder_id);
// Deletes the attachment rows of the Message-ID that belong to that account and user; the
// rows of other accounts holding the same message stay.
Status DeleteQvxEmailAttachmentsByMessageId(std::int64_t account_id, std::int64_t qvx_user_id,
                                            const std::string& message_id);

}  // namespace qvx::store
