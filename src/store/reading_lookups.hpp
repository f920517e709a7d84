#pragma once
// Reads the message views and list pages make beyond a record by its id: a thread's copies,
// the copies of a server UID, the senders among the user's contacts, and the content and
// attachment records of a page's messages.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/email.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/value.hpp"

namespace qvx::store {

// The user's undeleted copies of the thread, in `folder_id` alone when one is given.
Result<std::vector<QvxEmail>> GetUserThreadCopies(std::int64_t user_id, std::int64_t thread_id,
                                                  std::optional<std::int64_t> folder_id);
// The user's copies of the server UID in the account's folder.
Result<std::vector<QvxEmail>> GetUserCopiesByUid(std::int64_t account_id, std::int64_t folder_id,
                                                 std::int64_t user_id, std::uint32_t uid);
// The service users behind `addresses` that the user (local id) has a friendship with: the
// user's columns, then the friendship's (user_id, friend_user_id, server_friend_user_id,
// invited_at, friendship_expires_at, accepted_at, ended_at, trust_level, blocked_at,
// requested_at, friendship_status, num_mutual_contacts), then "sender_address".
Result<QueryResult> GetSenderFriendshipRows(std::int64_t user_id, const std::vector<std::string>& addresses);
// One row per message of each thread (through its oldest copy), newest first: conversation_id,
// unique_identifier, is_read, is_flagged, is_draft, folder_type, has_attachments,
// encrypted_data_file_name, is_verified, is_signed, first_copy.
Result<QueryResult> GetThreadMessageMarkRows(std::int64_t account_id, const std::vector<std::int64_t>& thread_ids);
// The account's content records of the messages, by id.
Result<std::vector<QvxEmailData>> GetEmailDataByMessageIds(std::int64_t account_id,
                                                           const std::vector<std::string>& message_ids);
// The attachments of the messages (any account), by id.
Result<std::vector<EmailAttachment>> GetAttachmentsByMessageIds(const std::vector<std::string>& message_ids);
// Whether a send (not a draft save) of the draft waits in the outbox with `status`.
Result<bool> HasWaitingSendOfDraft(const std::string& draft_identifier, const std::string& status);

}  // namespace qvx::store
