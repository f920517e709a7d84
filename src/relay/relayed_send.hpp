#pragma once
// The sends through the service: a relayed message ("passwordless", "encrypted_plus"), a
// password-protected one ("symmetric"), and the replies to relayed and to password-protected
// messages. Each builds the service request and the encrypted copy for the recipients with
// keys, stores both as one outbox copy and queues its upload; nothing reaches the service or
// a recipient on the caller's thread.
#include <cstdint>
#include <map>
#include <string>

#include "base/result.hpp"
#include "sending/protection.hpp"
#include "sending/request.hpp"
#include "store/email_account.hpp"
#include "sync/services.hpp"

namespace qvx::relay {

// The compose form of a relayed send or reply.
struct SendQvxEncryptedEmailRequest {
  std::string To;  // comma-separated, as typed
  std::string Cc;
  std::string Bcc;
  std::string Subject;
  std::string Content;               // HTML body
  std::string Attachments;           // ids of compose uploads
  std::string SignatureAttachments;  // ids of signature images
  std::string DraftEmailIdentifier;  // the saved draft this send replaces
  std::int64_t IsSigned = 0;
  std::string Passphrase;            // of the user's private key
  std::string MessagePassphrase;     // the message password ("encrypted_plus", "symmetric")
  std::string PasswordHint;
  std::string ExpirationTime;        // passed to the service unchanged
  std::string MessageType;           // "passwordless", "encrypted_plus" or "symmetric"
  std::string ReplyToMessageId;      // Message-ID of the message answered
  std::string QvxMessageId;          // replies: the service's serial number of the message answered
  std::map<std::string, sending::EmailRecipientInfo> RecipientsWithPublicKey;
};
using SendQvxEncryptedEmailReplyRequest = SendQvxEncryptedEmailRequest;

// Each returns an error whose kind is the answer's "error" ("netpgp", "db", "smtp",
// "attachment", "mail", "max_upload_limit"); `user_id` is the signed-in service user. A draft
// the send replaces is removed on its server through `sync_services`.
base::Status SendQvxEncryptedEmail(const sync::SyncServices& sync_services, const store::EmailAccount& account,
                                   std::int64_t user_id, const SendQvxEncryptedEmailRequest& request);
base::Status SendQvxSymmetricEncryptedEmail(const sync::SyncServices& sync_services,
                                            const store::EmailAccount& account, std::int64_t user_id,
                                            const SendQvxEncryptedEmailRequest& request);
base::Status SendQvxEncryptedEmailReply(const sync::SyncServices& sync_services, const store::EmailAccount& account,
                                        std::int64_t user_id, const SendQvxEncryptedEmailReplyRequest& request);
base::Status SendQvxSymmetricEncryptedEmailReply(const sync::SyncServices& sync_services,
                                                 const store::EmailAccount& account, std::int64_t user_id,
                                                 const SendQvxEncryptedEmailReplyRequest& request);

// The send route's relayed kinds: picks the send by the form's type and message type; a
// "resume" queues again the step after an accepted upload of the user's copy.
base::Status SendRelayed(const sync::SyncServices& sync_services, const sending::RelayedSendForm& form);

}  // namespace qvx::relay
