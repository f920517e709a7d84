#pragma once
// Threading of incoming mail: which conversation an arriving message belongs to.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "store/email.hpp"

namespace qvx::store {

// Header fields by name: "Message-ID", "In-Reply-To", "References", "Date", "Received",
// "From", "To", "Reply-To".
using MailHeaders = std::map<std::string, std::string>;

// Header decoding, address parsing and send-time extraction live with the MIME code; start-up
// installs them here. The defaults: no decoding, the address inside the last "<...>" (or the
// trimmed text), and the RFC 5322 "Date" (0 when unreadable).
struct ThreadingHelpers {
  std::function<std::string(std::string_view)> decode_header;
  std::function<std::string(std::string_view)> bare_address;
  std::function<std::int64_t(std::string_view date, std::string_view received)> time_sent;
};
void SetThreadingHelpers(ThreadingHelpers helpers);

// The conversation's local id, created if need be, in one transaction; an error only when
// inserting a new conversation (or the commit) fails. A caller that stores the copy in the
// same InTransaction makes threading and storing one step, so two threads storing the same
// message agree on its conversation.
Result<std::int64_t> getConversationID(std::int64_t account_id, std::int64_t folder_id, const MailHeaders& headers,
                                       const std::string& subject);

bool CheckHasSameRecipients(const std::string& message_id, const std::string& from, const std::string& to,
                            const std::string& reply_to);
// One copy of the account whose subject equals `subject` up to letter case (any script) and
// one "fwd: ", "r: " or "re: " prefix.
Result<QvxEmail> GetQvxEmailBySubject(std::int64_t account_id, const std::string& subject);
Result<QvxEmail> GetQvxEmailByUidOrQvxMessageId(std::int64_t account_id, const std::string& uid,
                                                const std::string& qvx_message_id, const std::string& message_id,
                                                std::int64_t folder_id);

}  // namespace qvx::store
