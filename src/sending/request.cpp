/*
 * Builds the stored JSON form of a send request as one object literal, whose written order is the
 * key order. The recipient map is converted first, since it is optional and nests one object per
 * address.
 */
#include "sending/request.hpp"

namespace qvx::sending {

nlohmann::ordered_json StoredRequestJson(const SendEmailRequest& r) {
  // Stays null when the request carries no map, which keeps that case apart from an empty map,
  // stored as {}.
  nlohmann::ordered_json recipients = nullptr;
  if (r.RecipientsWithPublicKey) {
    recipients = nlohmann::ordered_json::object();
    for (const auto& [address, info] : *r.RecipientsWithPublicKey) {
      recipients[address] = {{"Verified", info.Verified}, {"PublicKey", info.PublicKey},
                             {"PublicKeySource", info.PublicKeySource}};
    }
  }
  return {{"To", r.To},
          {"Cc", r.Cc},
          {"Bcc", r.Bcc},
          {"Subject", r.Subject},
          {"Content", ""},  // the body lives in the part files
          {"IsEncrypted", r.IsEncrypted},
          {"IsSigned", r.IsSigned},
          {"Passphrase", ""},  // never kept on disk
          {"Attachments", r.Attachments},
          {"SignatureAttachments", r.SignatureAttachments},
          {"IsDraft", r.IsDraft},
          {"DraftEmailIdentifier", r.DraftEmailIdentifier},
          {"RecipientsWithPublicKey", recipients},
          {"ReplyToMessageId", r.ReplyToMessageId},
          {"EncryptedEmailMessageType", r.EncryptedEmailMessageType}};
}

}  // namespace qvx::sending
