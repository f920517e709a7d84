#pragma once
// The send request of the plain, signed and regular encrypted send, and the recipient
// information of the choice of protection that it carries.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvx::sending {

// What is known of one recipient's key.
struct EmailRecipientInfo {
  bool Verified = false;
  std::string PublicKey;
  std::string PublicKeySource;
};

struct SendEmailRequest {
  std::string To;
  std::string Cc;
  std::string Bcc;
  std::string Subject;
  std::string Content;
  std::int64_t IsEncrypted = 0;
  std::int64_t IsSigned = 0;
  std::string Passphrase;
  std::string Attachments;
  std::string SignatureAttachments;
  bool IsDraft = false;
  std::string DraftEmailIdentifier;
  std::optional<std::map<std::string, EmailRecipientInfo>> RecipientsWithPublicKey;
  std::string ReplyToMessageId;
  std::string EncryptedEmailMessageType;
};

// The request as the outbox keeps it beside the copy: keyed by the field names, with the
// passphrase and the body always empty.
nlohmann::ordered_json StoredRequestJson(const SendEmailRequest& request);

}  // namespace qvx::sending
