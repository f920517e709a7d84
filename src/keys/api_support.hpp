#pragma once
// What every handler of the key API shares: the signed-in user and the service token pair
// of one request, parameters, the error bodies, the device id of an upload, the progress
// events and the passphrase memory that runs after the answer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mime/validation.hpp"
#include "service/reply.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "web/http.hpp"

namespace qvx::keys::api {

// The user of a request and the token pair its service calls use (renewals replace it).
struct Caller {
  std::int64_t user = 0;
  service::TokenPair tokens;
};
Caller CurrentCaller();

// A parameter from the route, else from the form body or the query.
std::string Param(const web::Request& request, std::string_view name);
// A decimal integer; a missing or malformed number is 0.
std::int64_t Number(std::string_view text);

// Answers.
void NoBody(web::Response& response, int status);
void Json(web::Response& response, int status, const nlohmann::ordered_json& body);
void Error(web::Response& response, int status, std::string_view code, std::string_view description);
void Invalid(web::Response& response, const mime::ValidationError& error);  // 401
void PrivateKeyMissing(web::Response& response, int status, std::string_view description, bool no_private_key);
// The service's status with its error value; no body with a 204.
void ServiceError(web::Response& response, int status, const std::optional<service::CommonError>& error);

// Request records, each rule Required.
struct PgpKeyGenerateRequest {
  std::string Passphrase;
  std::vector<mime::ValidatedField> ValidationFields() const { return {{"Passphrase", "Required", Passphrase}}; }
};
struct PgpKeyUpdateRequest {
  std::string Content;
  std::int64_t TimeToLive = 0;
  std::vector<mime::ValidatedField> ValidationFields() const { return {{"Content", "Required", Content}}; }
};
struct UploadPublicKeyRequest {
  std::string SecretKey;
  std::vector<mime::ValidatedField> ValidationFields() const { return {{"SecretKey", "Required", SecretKey}}; }
};
struct StoreSecretKeyRequest {
  std::string Passphrase;
  std::string KeyId;
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"Passphrase", "Required", Passphrase}, {"KeyId", "Required", KeyId}};
  }
};
struct PgpKeyChangePassphraseRequest {
  std::string OldPassphrase;
  std::string NewPassphrase;
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"OldPassphrase", "Required", OldPassphrase}, {"NewPassphrase", "Required", NewPassphrase}};
  }
};

// The device id of this installation for the user, empty when none.
std::string DeviceId(std::int64_t user);

// The user's rows matching the equality filters, in the store's order, at most `limit`.
std::vector<store::PgpKey> UserKeys(std::int64_t user, std::vector<std::pair<std::string, store::Value>> filters,
                                    std::int64_t limit);

// A new key row of the user (purpose "email").
store::PgpKey NewRow(std::int64_t user, const std::string& key_type, const std::string& key_id,
                     const std::string& fingerprint, const std::string& content, std::int64_t active);

// "PGPKEY_GENERATING" {"success": true, "step"} on the hub's queue.
void PublishGenerating(const std::string& step);

// Remembers a passphrase the handler has just used, on a thread of its own, in the user's
// settings and (unless they say "never") in the web session the handler took.
void RememberKeyPassphrase(std::int64_t user, std::shared_ptr<web::Session> session, std::string passphrase);
// Tests: waits until no passphrase memory is running.
void WaitForRememberedPassphrases();

}  // namespace qvx::keys::api
