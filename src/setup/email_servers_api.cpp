// The service's records of the user's mail servers, passed through, and the OAuth sign-in
// URLs of the interface.
#include <nlohmann/json.hpp>

#include "mime/validation.hpp"
#include "service/json_codec.hpp"
#include "service/mail_api.hpp"
#include "service/signin_tokens.hpp"
#include "session/filters.hpp"
#include "setup/handlers.hpp"
#include "setup/internal.hpp"
#include "setup/oauth.hpp"
#include "setup/api_support.hpp"
#include "web/form.hpp"

namespace qvx::setup::api {
namespace {

// The form fields shared by create and update. SslLevel is left out of the validation list, so an
// empty one goes on to the service.
struct EmailServerRequest {
  std::string Email, ServerType, Hostname, SslLevel, Username;
  std::int64_t Port = 0;
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"Email", "Email;Required", Email},       {"ServerType", "Required", ServerType},
            {"Hostname", "Required", Hostname},       {"Port", "Required", Port},
            {"Username", "Required", Username}};
  }
};

EmailServerRequest ReadServerRequest(const Request& req) {
  EmailServerRequest r;
  r.Email = req.Input("email");
  r.ServerType = req.Input("server_type");
  r.Hostname = req.Input("hostname");
  r.SslLevel = req.Input("ssl_level");
  r.Port = web::FormIntegerOrZero(req.Input("port"));
  r.Username = req.Input("username");
  return r;
}

}  // namespace

// The handlers for server records share this order: call the service, keep a renewed token pair,
// then choose the answer. Keeping comes before the status check because each path after it
// returns, and a pair that came with a failed call would be lost.
void EmailServersGetAll(Request&, Response& res) {
  int status = 0;
  auto reply = service::GetEmailServers(service::CurrentTokens(), status);
  service::KeepRenewed(reply.Renewed);
  // Both the status and a decoded list are needed; otherwise the service's own status and reply go
  // to PassThrough.
  if (status == 200 && reply.Value) {
    nlohmann::ordered_json body;
    body["email_servers"] = service::ToJsonList(*reply.Value);
    return SendOrdered(res, 200, body);
  }
  PassThrough(res, status, reply);
}

// Validation comes before the service call, so a rejected form answers 401 without a remote
// request.
void EmailServersPost(Request& req, Response& res) {
  const EmailServerRequest r = ReadServerRequest(req);
  if (auto invalid = mime::IsValid(r)) return SendValidation(res, 401, *invalid);
  int status = 0;
  auto reply = service::AddEmailServer(service::CurrentTokens(), r.Email, r.ServerType, r.Hostname, r.SslLevel, r.Port,
                                       r.Username, status);
  service::KeepRenewed(reply.Renewed);
  if (status == 201 && reply.Value) {
    nlohmann::ordered_json body;
    body["email_server"] = service::ToJson(*reply.Value);
    return SendOrdered(res, 201, body);
  }
  PassThrough(res, status, reply);
}

void EmailServersGetOne(Request& req, Response& res) {
  int status = 0;
  auto reply = service::GetEmailServer(service::CurrentTokens(), web::FormIntegerOrZero(req.Param("id")), status);
  service::KeepRenewed(reply.Renewed);
  if (status == 200 && reply.Value) {
    nlohmann::ordered_json body;
    body["email_server"] = service::ToJson(*reply.Value);
    return SendOrdered(res, 200, body);
  }
  PassThrough(res, status, reply);
}

void EmailServersPut(Request& req, Response& res) {
  const EmailServerRequest r = ReadServerRequest(req);
  if (auto invalid = mime::IsValid(r)) return SendValidation(res, 401, *invalid);
  int status = 0;
  auto reply = service::UpdateEmailServer(service::CurrentTokens(), web::FormIntegerOrZero(req.Param("id")), r.Email, r.ServerType,
                                          r.Hostname, r.SslLevel, r.Port, r.Username, status);
  service::KeepRenewed(reply.Renewed);
  // Success here is a 204 without a body, so unlike the other handlers this one does not need
  // reply.Value.
  if (status == 204) return res.Send(204, "", "");
  PassThrough(res, status, reply);
}

void EmailServersDelete(Request& req, Response& res) {
  int status = 0;
  auto reply = service::DeleteEmailServer(service::CurrentTokens(), web::FormIntegerOrZero(req.Param("id")), status);
  service::KeepRenewed(reply.Renewed);
  // The service's status is sent on for success and failure alike with an empty body; error
  // details in the reply are not forwarded.
  res.Send(status, "", "");
}

// A request without an Origin header passes, since browsers leave it off plain same-origin GETs.
// One that has it must match what IsAllowedOrigin accepts for the port the request came in on, or
// it gets 403 before a URL is built.
void OauthUrls(Request& req, Response& res) {
  // The URLs start a sign-in at the providers (Twitter's costs a request token): only the
  // local interface may ask for them.
  if (const std::string origin = req.Header("Origin");
      !origin.empty() && !session::IsAllowedOrigin(origin, req.local_port)) {
    return res.Send(403, "", "");
  }
  nlohmann::ordered_json urls;
  urls["google"] = GetAuthorizationURL("google");
  // The interface's key is "outlook", but GetConfig knows this provider as "microsoft".
  urls["outlook"] = GetAuthorizationURL("microsoft");
  urls["yahoo"] = GetAuthorizationURL("yahoo");
  urls["linkedin"] = GetAuthorizationURL("linkedin");
  // Unlike the others, this one makes a network request and so can hold the answer up. If it fails
  // it gives an empty string, and the remaining URLs are still sent.
  urls["twitter"] = GetTwitterAuthorizationURL();
  nlohmann::ordered_json body;
  body["urls"] = urls;
  SendOrdered(res, 200, body);
}

}  // namespace qvx::setup::api
