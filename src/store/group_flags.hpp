#pragma once
// Flags that belong to a message rather than to one copy of it: the read, flagged and draft
// flags set on every copy of a Message-ID in one account, and the copy-level helpers that
// synchronisation and moves use. Each group update is one bound statement; a failure is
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
// Re-points the copy to the target folder after a move on the server: a new identifier, no
// UID until synchronisation sees it there, the draft flag by the target's role.
Status CloneEmailToNewFolder(QvxEmail& copy, const EmailFolder& target);

}  // namespace qvx::store
