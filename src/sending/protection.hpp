#pragma once
// The choice of protection of an encrypted send, from the recipients' keys and the relayed
// message replied to, and the relayed delivery that carries out the relayed kinds. Both are
// what sending asks of the rooms above it (contacts and relay), passed in at start-up.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sending/request.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"

namespace qvx::mime {
struct Message;
}  // namespace qvx::mime

namespace qvx::sending {

inline constexpr const char* kRegularEncryption = "regular_encryption";
inline constexpr const char* kEncryptedReplies = "encrypted_replies";
inline constexpr const char* kSymmetricEncryptedReplies = "symmetric_encrypted_replies";
inline constexpr const char* kEncryptedEmails = "encrypted_emails";

struct Protection {
  std::string type;
  std::map<std::string, EmailRecipientInfo> recipients;
};

// The batch lookup of the recipients' keys (address -> armored key). It may return keys with
// an error; the keys found are still used.
struct KeyLookup {
  std::map<std::string, std::string> keys;
  std::optional<base::Error> error;
};
using PublicKeysFn = std::function<KeyLookup(std::int64_t user_id, const std::vector<std::string>& addresses)>;
// What is known of one recipient's key, from the batch's keys and the relayed message replied to.
using RecipientInfoFn = std::function<EmailRecipientInfo(const std::optional<store::QvxEmail>& parent,
                                                         const std::string& address,
                                                         const std::map<std::string, std::string>& keys)>;

// What the choice of protection asks of the rooms that know the recipients: the contacts room
// looks their keys up in one batch (stored keys first, the service for the rest); the relay
// room tells what is known of one recipient's key (the batch's key, else the one stored with
// the participant row of the relayed message replied to). Start-up passes it in; without it
// no recipient has a key.
struct RecipientKeys {
  PublicKeysFn PublicKeys;
  RecipientInfoFn RecipientInfo;
};
// From now on the choice reads `keys`; a choice under way keeps the set it read.
void UseRecipientKeys(RecipientKeys keys);
std::shared_ptr<const RecipientKeys> RecipientKeysInUse();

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

// What the relayed kinds ask of the relay room. Start-up passes it in; without it the send
// route answers that relayed sending is not available, and a relayed copy rebuilt from the
// outbox stays as rebuilt.
struct RelayedDelivery {
  std::function<base::Status(const RelayedSendForm& form)> SendRelayed;
  // Completes a relayed copy rebuilt from the outbox (recipients, envelope, password file)
  // from its stored service request.
  std::function<base::Status(const store::QvxEmailMeta& meta, const store::QvxEmailData& data, mime::Message& message,
                             std::vector<std::string>& envelope)>
      CompleteRelayedMessage;
};
// From now on the relayed kinds and the outbox rebuilds read `delivery`; a send under way keeps
// the set it read.
void UseRelayedDelivery(RelayedDelivery delivery);
std::shared_ptr<const RelayedDelivery> RelayedDeliveryInUse();

}  // namespace qvx::sending
