#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "contacts/contacts.hpp"
#include "contacts/recipient_keys.hpp"
#include "contacts/service_calls.hpp"
#include "crypto/pgp.hpp"
#include "service/contacts_api.hpp"
#include "service/json_codec.hpp"
#include "service/signin_tokens.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"

namespace qvx::contacts {

namespace {

// A stored key counts only while the OpenPGP layer can still encrypt to it: a revoked or
// expired key (or one without an encryption key) must not decide how mail is protected.
bool CanEncryptTo(const std::string& armored) {
  if (armored.empty()) return false;
  nlohmann::json list = nlohmann::json::array({base::Base64Encode(armored)});
  return crypto::EncryptString("k", list.dump()).ok();
}

// The key the store holds for the address, or "" when the service must be asked.
std::string LocalKey(const store::QvxUser* user, const std::string& address) {
  if (!user) return "";
  auto owner = store::LookupQvxUserByEmail(*user, address);
  if (!owner || !owner->has_value() || (*owner)->ActivePublicKeyId == 0) return "";
  auto key = store::GetPgpKeyById((*owner)->ActivePublicKeyId);
  if (!key || !CanEncryptTo(key->Content)) return "";
  return key->Content;
}

}  // namespace

PublicKeyAnswer GetPublicKeyByEmail(const store::QvxUser* user, const std::string& address) {
  PublicKeyAnswer answer;
  if (auto key = LocalKey(user, address); !key.empty()) {
    answer.ok = true;
    answer.key = std::move(key);
    return answer;
  }
  auto tokens = service::CurrentTokens();
  int status = 0;
  auto reply = service::GetPublicKeyByEmail(tokens, address, status);
  const std::string path = "/contacts/base64(" + address + ")/public_key";
  if (reply.ok()) {
    service::KeepRenewed(reply.Renewed);
    base::log::LogApiResponse("success", "GET", path, service::ToJson(*reply.Value).dump(), status);
    answer.ok = true;
    answer.key = reply.Value->Content;
    return answer;
  }
  // The refresh retired the old pair, so a renewal is kept even when the call failed.
  service::KeepRenewed(reply.Renewed);
  base::log::LogApiResponse("error", "GET", path, ErrorText(reply.Error), status);
  answer.error = reply.Error ? reply.Error->ErrorDescription : std::string();
  answer.retry = status != 404;
  return answer;
}

PublicKeysAnswer GetPublicKeysByEmails(const store::QvxUser* user, const std::vector<std::string>& addresses) {
  PublicKeysAnswer answer;
  std::vector<std::string> remaining;
  for (const auto& address : addresses) {
    if (auto key = LocalKey(user, address); !key.empty()) {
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
  service::KeepRenewed(reply.Renewed);
  if (!reply.ok()) {
    base::log::LogApiResponse("error", "GET", path, ErrorText(reply.Error), status);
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

sending::KeyLookup LookUpRecipientKeys(std::int64_t user_id, const std::vector<std::string>& addresses) {
  auto user = store::GetQvxUserByQvxId(user_id);
  auto answer = GetPublicKeysByEmails(user.ok() ? &*user : nullptr, addresses);
  sending::KeyLookup found;
  found.keys = std::move(answer.keys);
  if (!answer.ok) found.error = base::MakeError(answer.error);
  return found;
}

}  // namespace qvx::contacts
