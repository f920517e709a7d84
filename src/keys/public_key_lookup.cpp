#include "keys/public_key_lookup.hpp"

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "crypto/pgp.hpp"
#include "keys/service_call.hpp"
#include "service/contacts_api.hpp"
#include "service/json_codec.hpp"
#include "service/signin_tokens.hpp"
#include "store/pgp_key.hpp"

namespace qvx::keys {

namespace {

// A stored key counts only while the OpenPGP layer can still encrypt to it: a revoked or
// expired key (or one without an encryption key) must not decide how mail is protected.
bool CanEncryptTo(const std::string& armored) {
  if (armored.empty()) return false;
  nlohmann::json list = nlohmann::json::array({base::Base64Encode(armored)});
  return crypto::EncryptString("k", list.dump()).ok();
}

}  // namespace

std::string UsableStoredKey(const store::QvxUser* user, const std::string& address) {
  if (!user) return "";
  auto owner = store::LookupQvxUserByEmail(*user, address);
  if (!owner || !owner->has_value() || (*owner)->ActivePublicKeyId == 0) return "";
  auto key = store::GetPgpKeyById((*owner)->ActivePublicKeyId);
  if (!key || !CanEncryptTo(key->Content)) return "";
  return key->Content;
}

PublicKeyAnswer GetPublicKeyByEmail(const store::QvxUser* user, const std::string& address) {
  PublicKeyAnswer answer;
  if (auto key = UsableStoredKey(user, address); !key.empty()) {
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
  base::log::LogApiResponse("error", "GET", path, reply.Error ? ErrorJson(*reply.Error).dump() : std::string(), status);
  answer.error = reply.Error ? reply.Error->ErrorDescription : std::string();
  answer.retry = status != 404;
  return answer;
}

}  // namespace qvx::keys
