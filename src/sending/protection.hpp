#pragma once
// The choice of protection of an encrypted send, from the recipients' keys and the relayed
// message replied to, and what the relayed kinds ask of the relay room that carries them out.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sending/request.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"

namespace qvx::sending {

inline constexpr const char* kRegularEncryption = "regular_encryption";
inline constexpr const char* kEncryptedReplies = "encrypted_replies";
inline constexpr const char* kSymmetricEncryptedReplies = "symmetric_encrypted_replies";
inline constexpr const char* kEncryptedEmails = "encrypted_emails";

struct Protection {
  std::string type;
  std::map<std::string, EmailRecipientInfo> recipients;
};

// `to`, `cc`, `bcc` as typed (comma-separated).
Protection GetEncryptionTypeFromRecipients(std::int64_t user_id, const std::optional<store::QvxEmail>& parent,
                                           const std::string& to, const std::string& cc, const std::string& bcc);

// A send the relay room serves: a relayed message or reply, or the resend of an outbox copy
// whose upload the service accepted already.
struct RelayedSendForm {
  std::string type;  // "encrypted_emails", "encrypted_replies", "symmetric_encrypted_replies" or "resume"
  store::EmailAccount account;
  std::int64_t user_id = 0;
  SendEmailRequest request;
  std::string message_type;
  std::string message_passphrase;
  std::string password_hint;
  std::string expiration_time;
  std::string qvx_message_id;  // replies: the service's serial number of the message answered
  std::int64_t resume_copy_id = 0;
};

// What the send route asks of the relay room, which serves the relayed kinds: start-up builds
// it and passes it to the route's registration.
struct RelayedSending {
  std::function<base::Status(const RelayedSendForm& form)> SendRelayed;
  // Names the empty members.
  base::Status Check() const;
};

}  // namespace qvx::sending
