/*
 * Finds one recipient's key: a non-empty key from the batch lookup wins and counts as verified,
 * otherwise the key stored with the parent message is returned as unverified. If neither exists,
 * the result is empty.
 */
#include "relay/recipient_info.hpp"

#include "store/recipient.hpp"

namespace qvx::relay {

sending::EmailRecipientInfo GetEmailRecipientInfoFromEmailsPublicKeyHash(
    const std::optional<store::QvxEmail>& parent, const std::string& address,
    const std::map<std::string, std::string>& keys) {
  if (auto it = keys.find(address); it != keys.end() && !it->second.empty()) return {true, it->second, "api"};
  if (parent) {
    if (auto user = store::GetEmailUserByEmail(address); user.ok()) {
      auto row = store::GetRecipientEmailByMessageIdForPublicKey(parent->MessageId, user->Id);
      if (row.ok() && !row->PublicKeyContent.empty()) return {false, row->PublicKeyContent, "local"};
    }
  }
  return {};
}

}  // namespace qvx::relay
