/*
 * Gives the key handlers their shared steps: reading the caller and the parameters of a request,
 * writing JSON or empty answers, and querying or preparing key rows. The answer helpers end in
 * Json or NoBody, so the content type and the treatment of bad text are set in one place. Failed
 * reads collapse into neutral values such as user 0, number 0 or an empty list, which a caller
 * cannot tell from real absence. Only the passphrase memory outlives a request, as a task in a
 * process-wide group.
 */
#include "keys/api_support.hpp"

#include <charconv>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "keys/passphrase.hpp"
#include "keys/service_call.hpp"
#include "session/events.hpp"
#include "session/web_session.hpp"
#include "store/account_settings.hpp"
#include "store/current_signin.hpp"
#include "store/installation.hpp"
#include "web/hub.hpp"

namespace qvx::keys::api {

namespace log = base::log;

namespace {

base::TaskGroup& Remembering() {
  // Never deleted, so no destructor runs at exit while a task may still use the group.
  static auto* group = new base::TaskGroup("RememberKeyPassphrase");  // lives for the whole process
  return *group;
}

}  // namespace

Caller CurrentCaller() {
  // One snapshot: the user and the token pair belong to the same sign-in.
  auto token = store::GetCurrentSignin().token;
  // Signed out gives user 0, which callers can test before they use the tokens.
  if (!token) return {};
  return {token->ResourceOwnerId, {token->ServerToken, token->ServerRefreshToken}};
}

std::string Param(const web::Request& request, std::string_view name) {
  // The route wins, so a form or query value cannot override a name that the route carries.
  if (auto route = web::FindParam(request.route_params, name)) return *route;
  return request.Input(name);
}

std::int64_t Number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "42" gives 42, while "42a", " 42", "+42", an empty text and
  // a value beyond 64 bits give 0. A real "0" looks the same as a bad number.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

void NoBody(web::Response& response, int status) { response.Send(status, "", ""); }

void Json(web::Response& response, int status, const nlohmann::ordered_json& body) {
  // The replace handler turns invalid UTF-8 into the replacement character; the default one would
  // throw while the answer is being written.
  response.Send(status, "application/json; charset=utf-8",
                body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Error(web::Response& response, int status, std::string_view code, std::string_view description) {
  // The ordered type keeps insertion order, so "error" comes first in the text.
  nlohmann::ordered_json j;
  j["error"] = code;
  j["error_description"] = description;
  Json(response, status, j);
}

void Invalid(web::Response& response, const mime::ValidationError& error) {
  Error(response, 401, error.Error, error.ErrorDescription);
}

void PrivateKeyMissing(web::Response& response, int status, std::string_view description, bool no_private_key) {
  nlohmann::ordered_json j;
  j["error"] = "netpgp";
  j["error_description"] = description;
  j["no_privateKey"] = no_private_key;
  Json(response, status, j);
}

void ServiceError(web::Response& response, int status, const std::optional<service::CommonError>& error) {
  // HTTP allows no body with either status, so the error value is dropped. Other statuses get a
  // JSON body even when there is no error value, built from a default one.
  if (status == 204 || status == 304) return NoBody(response, status);
  Json(response, status, ErrorJson(error.value_or(service::CommonError{})));
}

std::string DeviceId(std::int64_t user) {
  auto installation = store::GetInstallationByQvxId(user);
  return installation ? installation->DeviceId : std::string();
}

std::vector<store::PgpKey> UserKeys(std::int64_t user, std::vector<std::pair<std::string, store::Value>> filters,
                                    std::int64_t limit) {
  store::ListQuery q;
  // The owner filter is set here, so a caller's filters can leave it out.
  q.query.emplace_back("PgpKeyQvxUserId", store::Value(user));
  for (auto& f : filters) q.query.push_back(std::move(f));
  q.limit = limit;
  auto rows = store::GetAllPgpKey(q);
  // To the caller a failed query looks like a user without keys; only the log tells them apart.
  if (!rows) {
    log::Error("pgp key list:", rows.error().message);
    return {};
  }
  return std::move(rows).value();
}

store::PgpKey NewRow(std::int64_t user, const std::string& key_type, const std::string& key_id,
                     const std::string& fingerprint, const std::string& content, std::int64_t active) {
  // The row is only built, not saved, and fields not set here, such as ServerKeyId and Uids, keep
  // their defaults.
  store::PgpKey row;
  row.PgpKeyQvxUserId = user;
  row.KeyType = key_type;
  row.KeyId = key_id;
  row.Fingerprint = fingerprint;
  row.Content = content;
  row.Purpose = store::kPurposeEmail;
  row.IsActive = active;
  return row;
}

void PublishGenerating(const std::string& step) {
  session::BroadcastPgpKeyGenerating(step);
}

void RememberKeyPassphrase(std::int64_t user, std::shared_ptr<web::Session> session, std::string passphrase) {
  // The task owns its data, because the caller may have returned before it runs; the shared
  // pointer keeps the session alive until then.
  Remembering().Run([user, session = std::move(session), passphrase = std::move(passphrase)] {
    try {
      auto settings = store::GetAccountSettingsByQvxUserId(user);
      // Without a settings row nothing is remembered, not even in the session.
      if (settings) {
        SetPassphraseValue(*settings, passphrase);
        if (!settings->NeverRemeberPassphrase()) session::SavePassphraseInSession(session, user, passphrase);
      }
    } catch (const std::exception& e) {
      log::Error("RememberKeyPassphrase:", e.what());
    }
  });
}

void WaitForRememberedPassphrases() { Remembering().Wait(); }

}  // namespace qvx::keys::api
