/*
 * Turns account requests from the interface into service calls and writes the web answers.
 * Handlers with required inputs gather them in a small record, and Invalid ends the request when a
 * rule fails. Authenticated calls take their pair from CurrentTokens and pass a renewal to
 * KeepRenewed before the status is looked at. Registration, the email check and the password reset
 * send no tokens. An account that the service reports as deleted, or deletes on request, is also
 * removed here through DeleteLocally.
 */
#include "session/account_api.hpp"

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "mime/validation.hpp"
#include "service/account_api.hpp"
#include "service/signin_tokens.hpp"
#include "session/account_summary.hpp"
#include "session/answers.hpp"
#include "session/events.hpp"
#include "session/filters.hpp"
#include "session/session_end.hpp"
#include "session/user_sync.hpp"
#include "store/current_signin.hpp"
#include "store/qvx_user.hpp"

namespace qvx::session {

namespace log = base::log;
using Json = nlohmann::ordered_json;

namespace {

struct AccountRegisterRequest {
  std::string FirstName, LastName, Email, Password;
  // Each entry is field name, rule list and value; several rules are joined by ";". The password
  // is checked in plain text here, because its hash has a fixed length and would pass MinSize(8)
  // whatever was typed.
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"FirstName", "Required", FirstName},
            {"LastName", "Required", LastName},
            {"Email", "Email;Required", Email},
            {"Password", "Required;MinSize(8)", Password}};
  }
};
struct ChangePasswordRequest {
  std::string OldPassword, NewPassword;
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"OldPassword", "Required", OldPassword}, {"NewPassword", "Required", NewPassword}};
  }
};
struct VerifyAccountRequest {
  std::string Code;
  std::vector<mime::ValidatedField> ValidationFields() const { return {{"Code", "Required", Code}}; }
};
struct CheckEmailRequest {
  std::string Email;
  std::vector<mime::ValidatedField> ValidationFields() const { return {{"Email", "Email;Required", Email}}; }
};
struct TwoFAUpdateRequest {
  // Enabled stays text so that Required can tell an omitted value from "false", which a bool could
  // not.
  std::string Otp, Enabled;
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"Otp", "Required", Otp}, {"Enabled", "Required", Enabled}};
  }
};

// Answers 401 with the validation error; false when the record is valid.
template <class R>
bool Invalid(const R& record, web::Response& response) {
  auto e = mime::IsValid(record);
  if (!e) return false;
  // A true result means the answer is already written, so the handler has to return at once
  // without asking the service.
  SendOrdered(response, 401, ErrorBody(e->Error, e->ErrorDescription));
  return true;
}

void Log(bool ok, const char* method, const std::string& path, const std::string& result, int status) {
  log::LogApiResponse(ok ? "success" : "error", method, path, result, status);
}

// The account as the service answered it was deleted there: the local data goes, every
// web session loses the sign-in, and the interface hears of it.
void DeleteLocally(const Services& services, std::int64_t user) {
  // The session ends even when the user was never stored here.
  if (!store::GetQvxUserByQvxId(user)) EndUserSession(user, services.on_change);
  ProcessAccountDeletion(user, services.on_change);
}

void AccountGone(const Services& services, web::Request& request, web::Response& response, std::int64_t user) {
  DeleteLocally(services, user);
  // Both paths answer 401 with an empty body; without a session only the broadcast is skipped. The
  // local deletion has already run by then.
  if (!request.session) {
    log::Error("Session start error");
    return response.Send(401, "", "");
  }
  BroadcastAccountDeleted();
  response.Send(401, "", "");
}

}  // namespace

void AccountPost(web::Request& request, web::Response& response) {
  AccountRegisterRequest form{request.Input("first_name"), request.Input("last_name"), request.Input("email"),
                              request.Input("password")};
  if (Invalid(form, response)) return;
  int status = 0;
  auto reply = service::CreateNewUser(form.Email, form.FirstName, form.LastName, base::Sha256Hex(form.Password), status);
  // Registration succeeds with 201; the log counts any other status, 200 included, as an error,
  // while PassThrough gets status and reply either way.
  Log(status == 201, "POST", "/account", ResultText(reply), status);
  PassThrough(response, status, reply);
}

void AccountGetAll(const Services& services, web::Request& request, web::Response& response) {
  int status = 0;
  auto reply = service::GetAccountInfo(service::CurrentTokens(), status);
  // Comes before the status check because a failed call can still bring a renewed pair, and the
  // early returns below would lose it.
  service::KeepRenewed(reply.Renewed);
  if (status != 200 || !reply.Value) {
    Log(false, "GET", "/account", ResultText(reply), status);
    return PassThrough(response, status, reply);
  }
  service::QvxUser record = *reply.Value;
  if (record.Id <= 0) {
    // An answer without a user is no account: treated like a service that did not answer.
    Log(false, "GET", "/account", "no user in the answer", status);
    return SendOrdered(response, 503, ErrorBody("Api Error", "Service Unavailable"));
  }
  Log(true, "GET", "/account", "", status);
  // Has to precede SyncQvxUser, or an account just reported as deleted would be synced as a user
  // again.
  if (record.Status == "deleted") return AccountGone(services, request, response, record.Id);
  if (record.Status == "verified") record.IsQvxUser = true;
  SyncQvxUser(record, services.user_sync);
  std::map<std::string, std::string> filter;
  for (const char* key : {"order_by", "order_dir", "limitstart", "limit", "q"}) filter[key] = request.Input(key);
  Json body;
  body["account"] = BuildAccountSummary(services, record, SummaryForm::kAccount, filter);
  SendOrdered(response, 200, body);
}

void AccountPut(web::Request& request, web::Response& response) {
  std::map<std::string, std::string> fields;
  for (const char* key : {"email", "first_name", "last_name"}) {
    // An empty input counts as not sent: a request with first_name "Ann" and an empty email
    // updates the first name alone, and these fields cannot be blanked this way.
    if (auto v = request.Input(key); !v.empty()) fields[key] = v;
  }
  const web::UploadedFile* avatar = nullptr;
  for (const auto& f : request.files) {
    if (f.field == "avatar") {
      avatar = &f;
      break;
    }
  }
  if (avatar) {
    std::string name = avatar->filename;
    // Cuts a client-side path of either style before the extension is looked up: "C:\pics\Me.PNG"
    // becomes "Me.PNG" and gives ".png". Without the cut, a dot in a folder name could pass for
    // the start of the extension.
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : base::ToLower(name.substr(dot));
    // Compared in lower case with the dot included; a name without a dot yields an empty extension
    // and is refused.
    if (ext != ".jpg" && ext != ".png" && ext != ".gif" && ext != ".jpeg") {
      return SendOrdered(response, 401, ErrorBody("upload", "Invalid extension. " + ext));
    }
    auto data = avatar->Read();
    if (!data) return SendOrdered(response, 401, ErrorBody("upload", "the uploaded file cannot be read"));
    fields["avatar"] = base::Base64Encode(*data);
    fields["avatar_filename"] = base::SafeBaseName(name);
  } else {
    log::Info("No avatar file was uploaded");
  }
  if (fields.empty()) return SendOrdered(response, 401, ErrorBody("validation_error", "No Update field found"));
  int status = 0;
  auto reply = service::UpdateUser(service::CurrentTokens(), fields, status);
  service::KeepRenewed(reply.Renewed);
  Log(status == 200, "PUT", "/account", ResultText(reply), status);
  PassThrough(response, status, reply);
}

void AccountDelete(const Services& services, web::Request& request, web::Response& response) {
  // Read before the service call, so that the cleanup concerns the account signed in at the start,
  // even if the sign-in changes while the call runs.
  const std::int64_t user = store::CurrentQvxUserId();
  log::Info("Deleteing account Delete", user);
  int status = 0;
  auto reply = service::DeleteQvxAccount(service::CurrentTokens(), status);
  service::KeepRenewed(reply.Renewed);
  // Only 204 confirms the deletion. With another status, such as 503 for no answer, DeleteLocally
  // is not run and the local data stays.
  if (status == 204) {
    Log(true, "DELETE", "account/", "", status);
    DeleteLocally(services, user);
    if (!request.session) log::Error("Session start error");
  } else {
    Log(false, "DELETE", "account/", "", status);
  }
  response.Send(status, "", "");
}

void AccountChangePassword(web::Request& request, web::Response& response) {
  ChangePasswordRequest form{request.Input("old_password"), request.Input("new_password")};
  if (Invalid(form, response)) return;
  int status = 0;
  // Hashed only after Invalid has passed: the digest of an empty text is not empty, so Required
  // must see the typed value.
  auto reply = service::ChangePassword(service::CurrentTokens(), base::Sha256Hex(form.OldPassword),
                                       base::Sha256Hex(form.NewPassword), status);
  service::KeepRenewed(reply.Renewed);
  Log(status == 204, "PUT", "account/password", "", status);
  if (status == 204) return response.Send(204, "", "");
  // A failure answers the bare JSON boolean from the reply, not an error record, as BoolReply
  // carries no text.
  SendOrdered(response, status, Json(reply.Ok));
}

void AccountVerify(web::Request& request, web::Response& response) {
  VerifyAccountRequest form{request.Input("code")};
  if (Invalid(form, response)) return;
  // The route is signed, not token-guarded: without a live sign-in of this browser the
  // service is not asked with whatever sign-in happens to be current.
  if (!CheckSessionOrToken(request)) return RefuseAccessToken(response);
  int status = 0;
  auto reply = service::VerifyAccount(service::CurrentTokens(), form.Code, status);
  service::KeepRenewed(reply.Renewed);
  if (status == 204) return response.Send(204, "", "");
  SendOrdered(response, status, Json(reply.Ok));
}

void AccountOneTimeToken(web::Request&, web::Response& response) {
  int status = 0;
  auto reply = service::GetAccountDashboardOneTimeToken(service::CurrentTokens(), status);
  service::KeepRenewed(reply.Renewed);
  if (status == 200 && reply.Value) {
    // The result text stays empty so that the one-time token is not handed to the log.
    Log(true, "POST", "account/one-time-token", "", status);
    Json body;
    // An Id of 7 and the Token "abc" give the configured prefix followed by
    // "account/dashboard/?id=7&token=abc".
    body["account_dashboard_url"] = base::Config().WebDashboardUrlPrefix + "account/dashboard/?id=" +
                                    std::to_string(reply.Value->Id) + "&token=" + reply.Value->Token;
    return SendOrdered(response, 200, body);
  }
  Log(false, "POST", "account/one-time-token", ResultText(reply), status);
  PassThrough(response, status, reply);
}

void AccountLogout(const Services& services, web::Request&, web::Response& response) {
  const std::int64_t user = store::CurrentQvxUserId();
  log::Info("Logout for ", user);
  // The handler looks at no outcome of this step, so 204 follows whoever the current user was.
  EndUserSession(user, services.on_change);
  response.Send(204, "", "");
}

void AccountEmailCheck(web::Request& request, web::Response& response) {
  CheckEmailRequest form{request.Input("email")};
  if (Invalid(form, response)) return;
  int status = 0;
  auto reply = service::EmailCheck(form.Email, status);
  Log(status == 201, "POST", "/email_check", ResultText(reply), status);
  PassThrough(response, status, reply);
}

void AccountTwoFAQR(web::Request& request, web::Response& response) {
  const std::string size = request.Input("size");
  int status = 0;
  auto reply = service::GetAccount2FAQR(service::CurrentTokens(), size, status);
  service::KeepRenewed(reply.Renewed);
  const std::string path = "account/2fa/qr?size=" + size;
  if (status == 200 && reply.Value) {
    Log(true, "GET", path, "", status);
    Json body;
    // Value holds the image's raw bytes; Base64 turns them into text that fits in a JSON string as
    // a data URL.
    body["base64_qr_image"] = "data:image/png;base64, " + base::Base64Encode(*reply.Value);
    return SendOrdered(response, 200, body);
  }
  Log(false, "GET", path, ResultText(reply), status);
  PassThrough(response, status, reply);
}

void AccountUpdate2FASettings(web::Request& request, web::Response& response) {
  TwoFAUpdateRequest form{request.Input("otp"), request.Input("enabled")};
  if (Invalid(form, response)) return;
  int status = 0;
  auto reply = service::UpdateAccountOTP(service::CurrentTokens(), form.Otp, form.Enabled, status);
  service::KeepRenewed(reply.Renewed);
  // Refused is a separate field beside Value and Error, so it is handled first and its list of
  // texts goes out with the service's status.
  if (reply.Refused) return SendOrdered(response, status, service::ToJson(*reply.Refused));
  PassThrough(response, status, reply);
}

void UserResetPassword(web::Request& request, web::Response& response) {
  CheckEmailRequest form{request.Input("email")};
  if (Invalid(form, response)) return;
  int status = 0;
  auto reply = service::ForgotPassword(form.Email, status);
  // Unlike the email check, success here is 200. The reply is dropped, and the interface learns
  // the outcome from the status alone.
  Log(status == 200, "POST", "users/password", "", status);
  (void)reply;
  response.Send(status, "", "");
}

}  // namespace qvx::session
