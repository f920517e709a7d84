/*
 * Finds the recipients' public keys and says how far each can be relied on. The batch lookup takes
 * usable stored keys first, asks the service for the remaining addresses in one call and merges
 * both into one map. The per-recipient step then reads that map, and for a reply falls back to the
 * key stored with the parent message's participant.
 */
#include "sending/recipient_keys.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "keys/public_key_lookup.hpp"
#include "keys/service_call.hpp"
#include "service/contacts_api.hpp"
#include "service/json_codec.hpp"
#include "service/signin_tokens.hpp"
#include "store/recipient.hpp"

namespace qvx::sending {

PublicKeysAnswer GetPublicKeysByEmails(const store::QvxUser* user, const std::vector<std::string>& addresses) {
  PublicKeysAnswer answer;
  std::vector<std::string> remaining;
  for (const auto& address : addresses) {
    if (auto key = keys::UsableStoredKey(user, address); !key.empty()) {
      answer.keys[address] = std::move(key);
    } else {
      remaining.push_back(address);
    }
  }
  const std::string joined = base::Join(remaining, ",");
  auto tokens = service::CurrentTokens();
  int status = 0;
  // Asked even when nothing remains: the service answers an empty map.
  auto reply = service::GetPublicKeysByEmails(tokens, joined, status);
  const std::string path = "/contacts/public_keys?emails=" + joined;
  // Done before the result is checked, so renewed tokens are kept even when the call itself
  // failed.
  service::KeepRenewed(reply.Renewed);
  if (!reply.ok()) {
    base::log::LogApiResponse("error", "GET", path, reply.Error ? keys::ErrorJson(*reply.Error).dump() : std::string(), status);
    // The text can be empty on a failure, so callers must test ok and not the error string.
    answer.error = reply.Error ? reply.Error->ErrorDescription : std::string();
    return answer;
  }
  base::log::Info("len(publicKeysHashFromAPI)", reply.Value->size());
  for (const auto& [address, record] : *reply.Value) {
    // A usable key of the user's own contacts outranks what the service says.
    answer.keys.try_emplace(address, record.Content);
  }
  base::log::LogApiResponse("success", "GET", path, service::ToJson(*reply.Value).dump(), status);
  answer.ok = true;
  return answer;
}

KeyLookup LookUpRecipientKeys(std::int64_t user_id, const std::vector<std::string>& addresses) {
  auto user = store::GetQvxUserByQvxId(user_id);
  // The user pointer is null when no row is found for the id; the lookup still runs.
  auto answer = GetPublicKeysByEmails(user.ok() ? &*user : nullptr, addresses);
  KeyLookup found;
  found.keys = std::move(answer.keys);
  if (!answer.ok) found.error = base::MakeError(answer.error);
  return found;
}

EmailRecipientInfo GetEmailRecipientInfoFromEmailsPublicKeyHash(const std::optional<store::QvxEmail>& parent,
                                                                const std::string& address,
                                                                const std::map<std::string, std::string>& keys) {
  // The map does not record where a key came from, so one from the local store is also marked
  // verified and "api". An empty key counts as none and falls through to the parent's row.
  if (auto it = keys.find(address); it != keys.end() && !it->second.empty()) return {true, it->second, "api"};
  if (parent) {
    if (auto user = store::GetEmailUserByEmail(address); user.ok()) {
      auto row = store::GetRecipientEmailByMessageIdForPublicKey(parent->MessageId, user->Id);
      // Returned as unverified: GetEncryptionTypeFromRecipients counts it as keyed, which can
      // allow encrypted_replies but never regular_encryption.
      if (row.ok() && !row->PublicKeyContent.empty()) return {false, row->PublicKeyContent, "local"};
    }
  }
  return {};
}

}  // namespace qvx::sending
