/*
 * Guards the local API: marks answers as not to be cached, grants cross-origin access to two
 * loopback origins, and checks the application signature or the access token of a request.
 * InstallFilters binds these checks to path patterns. The token checks try the web session's copy
 * of the sign-in first and turn to the token store when that fails; a success there writes a new
 * copy, so that later requests can pass on the session. A filter refuses by writing the response,
 * since the handlers return nothing to the chain.
 */
#include "session/filters.hpp"

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "net/crash_report.hpp"
#include "session/download_links.hpp"
#include "store/current_signin.hpp"

namespace qvx::session {

namespace log = base::log;
using web::Request;
using web::Response;

namespace {

constexpr std::string_view kAllowMethods[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
constexpr std::string_view kAllowHeaders[] = {"Origin", "Authorization", "Access-Control-Allow-Origin"};
constexpr std::string_view kExposeHeaders[] = {"Content-Length", "Access-Control-Allow-Origin"};

// Joins with commas and no blanks, so kExposeHeaders becomes
// "Content-Length,Access-Control-Allow-Origin".
template <std::size_t N>
std::string JoinList(const std::string_view (&list)[N]) {
  std::string out;
  for (auto item : list) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

// The signature check; false when it answered.
bool SignatureCheck(SecretLookup lookup, Request& request, Response& response, std::string_view missing_signature) {
  // The order of the steps decides which 403 text a request gets: id, then secret, then signature.
  // An empty value counts as missing, and an empty secret from the lookup means that the id is
  // unknown.
  const std::string appid = request.Input("appid");
  if (appid.empty()) {
    response.SendText(403, "miss query param: appid");
    return false;
  }
  const std::string secret = lookup(appid);
  if (secret.empty()) {
    response.SendText(403, "not exist this appid");
    return false;
  }
  const std::string signature = request.Input("signature");
  if (signature.empty()) {
    // The two handlers that use this check word the message differently ("miss" and "missing"), so
    // the caller supplies it.
    response.SendText(403, std::string(missing_signature));
    return false;
  }
  if (!base::ConstantTimeEquals(signature, Signature(appid, secret))) {
    response.SendText(403, "auth failed");
    return false;
  }
  return true;
}

// The session is tried first because it needs no token lookup in the store. A request without a
// session can still pass by the store, which is why the session is tested again before the copy is
// written.
void TokenCheck(Request& request, Response& response) {
  const std::string authorization = request.Header("Authorization");
  if (CheckOauthAccessTokenFromSession(request, authorization)) return;
  if (store::CheckOauthAccessToken(authorization)) {
    if (request.session) StoreCurrentSigninInSession(*request.session);
    return;
  }
  RefuseAccessToken(response);
}

// A session copy that is of the live generation, unexpired and (when given) for this token.
bool AcceptSessionCopy(web::Session& session, const std::string* token) {
  auto copy = session.GetAs<SessionSignin>(kCurrentAccessTokenKey);
  if (!copy) return false;
  // The session copy holds a digest in ClientToken, so the presented token is digested before the
  // comparison. A null token skips this step and lets the session alone vouch for the request.
  if (token && !base::ConstantTimeEquals(store::ClientTokenDigest(*token), copy->token.ClientToken)) return false;
  if (!copy->token.ValidAt(base::NowUnix())) return false;
  // This is the last test because it also makes the copied sign-in current, which must not happen
  // for a wrong or expired token. It is the only failure that removes the copy; the earlier ones
  // leave the session as it was.
  if (!store::RestoreCurrentOauthAccessToken(copy->token, copy->generation)) {
    session.Delete(kCurrentAccessTokenKey);  // revoked by a logout or a newer sign-in
    return false;
  }
  return true;
}

}  // namespace

void StoreCurrentSigninInSession(web::Session& session) {
  // Token and generation come from one call, so the stored pair belongs together. With nobody
  // signed in, the session keeps whatever it held.
  auto current = store::GetCurrentSignin();
  if (!current.token) return;
  session.Set(kCurrentAccessTokenKey, SessionSignin{*current.token, current.generation});
}

std::string getAppSecret(std::string_view appid) {
  const auto& api = base::Config().RestApi;
  // Without the test for an empty ClientId, an unconfigured program would match an empty appid.
  if (api.ClientId.empty() || !base::ConstantTimeEquals(appid, api.ClientId)) return {};
  return api.ClientSecret;
}

std::string Signature(std::string_view appid, std::string_view secret) {
  return base::Base64Encode(base::HmacSha256(appid, secret));
}

void NoCacheFilter(Request&, Response& response) {
  response.SetHeader("Cache-Control", "no-cache, no-store");
  response.SetHeader("Pragma", "no-cache");
  response.SetHeader("Expires", "Mon, 01 Jan 1990 00:00:00 GMT");
}

bool IsAllowedOrigin(std::string_view origin, int port) {
  const std::string p = std::to_string(port);
  return origin == "http://localhost:" + p || origin == "http://127.0.0.1:" + p;
}

void CorsFilter(Request& request, Response& response) {
  const std::string origin = request.Header("Origin");
  const std::string want_method = request.Header("Access-Control-Request-Method");
  const std::string want_headers = request.Header("Access-Control-Request-Headers");
  // Never "*": a page of any other site must not read the answers of the local API.
  const bool allowed = IsAllowedOrigin(origin, request.local_port);
  // A preflight is an OPTIONS request that names a wanted method or wanted headers; a plain
  // OPTIONS request goes on to the ordinary branch below.
  if (request.method == "OPTIONS" && (!want_method.empty() || !want_headers.empty())) {
    if (allowed) {
      response.SetHeader("Access-Control-Allow-Credentials", "true");
      response.SetHeader("Access-Control-Allow-Origin", origin);
      response.SetHeader("Vary", "Origin");
      for (auto m : kAllowMethods) {
        // The match is exact and case-sensitive. A listed method is answered with the full list;
        // for an unlisted one the header is left out, which tells the browser that it is not
        // granted.
        if (m == want_method) {
          response.SetHeader("Access-Control-Allow-Methods", JoinList(kAllowMethods));
          break;
        }
      }
      std::vector<std::string> granted;
      for (const auto& h : base::Split(want_headers, ",")) {
        // Names are compared without regard to case and returned in the browser's own spelling:
        // "authorization, x-test" grants just "authorization".
        std::string_view name = base::TrimSpace(h);
        for (auto allowed_header : kAllowHeaders)
          if (base::EqualsFold(name, allowed_header)) granted.emplace_back(name);
      }
      if (!granted.empty()) response.SetHeader("Access-Control-Allow-Headers", base::Join(granted, ","));
      response.SetHeader("Access-Control-Expose-Headers", JoinList(kExposeHeaders));
    }
    // A preflight is answered here even when the origin is refused. The browser then blocks the
    // real request because the Allow headers are missing, not because of the status.
    response.Send(200, "", "");
    return;
  }
  if (!allowed) return;
  response.SetHeader("Access-Control-Allow-Origin", origin);
  response.SetHeader("Access-Control-Allow-Credentials", "true");
  response.SetHeader("Access-Control-Allow-Methods", JoinList(kAllowMethods));
  response.SetHeader("Access-Control-Allow-Headers", JoinList(kAllowHeaders));
  response.SetHeader("Access-Control-Expose-Headers", JoinList(kExposeHeaders));
  response.SetHeader("Vary", "Origin");
}

web::Handler APISecretAuth(SecretLookup lookup) {
  return [lookup](Request& request, Response& response) {
    SignatureCheck(lookup, request, response, "miss query param: signature");
  };
}

web::Handler APISecretOrAccessTokenAuth(SecretLookup lookup) {
  return [lookup](Request& request, Response& response) {
    // Trailing slashes are dropped so that "/api/account/" is treated like "/api/account". Method
    // and path must both match: POST /api/account needs the signature, GET /api/account the token.
    std::string path = request.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    const bool signed_route = (request.method == "POST" && path == "/api/account") ||
                              (request.method == "PUT" && path == "/api/account/verify") ||
                              (request.method == "POST" && path == "/api/account/email_check");
    if (signed_route) {
      SignatureCheck(lookup, request, response, "missing query param: signature");
    } else {
      TokenCheck(request, response);
    }
  };
}

web::Handler APIAccessTokenAuth() { return TokenCheck; }

bool CheckOauthAccessTokenFromSession(Request& request, std::string_view authorization) {
  if (!request.session) {
    log::Error("Session start error");
    return false;
  }
  auto token = store::BearerToken(authorization);
  if (!token) return false;
  return AcceptSessionCopy(*request.session, &*token);
}

bool CheckSessionOrToken(Request& request) {
  if (request.session && AcceptSessionCopy(*request.session, nullptr)) return true;
  std::string authorization = request.Header("Authorization");
  // A header that is present wins: if it is refused, the access_token parameter is not tried. The
  // parameter is given the "Bearer " prefix so that both sources reach the store check in the same
  // form.
  if (authorization.empty()) {
    std::string token = request.Input("access_token");
    if (token.empty()) return false;
    authorization = "Bearer " + token;
  }
  if (!store::CheckOauthAccessToken(authorization)) return false;
  if (request.session) StoreCurrentSigninInSession(*request.session);
  return true;
}

void RefuseAccessToken(Response& response) {
  nlohmann::ordered_json body;
  body["error"] = "invalid_access_token";
  body["error_description"] = "The access token is invalid";
  response.Send(401, "application/json; charset=utf-8", body.dump(2));
}

void InstallFilters(web::FilterChain& chain) {
  using web::FilterPosition;
  chain.Insert(FilterPosition::kBeforeStatic, "*", NoCacheFilter);
  // CORS goes in ahead of the credential filters: a browser sends its preflight without the
  // Authorization header, and a page can read a 401 or 403 only if the answer carries the CORS
  // headers.
  chain.Insert(FilterPosition::kBeforeRouter, "*", CorsFilter);
  chain.Insert(FilterPosition::kBeforeRouter, "*", NoCacheFilter);
  for (const char* p : {"api/oauth/*", "api/users/*"}) chain.Insert(FilterPosition::kBeforeRouter, p, APISecretAuth(getAppSecret));
  // Three routes under these patterns take a signature in place of a token, so the choice is made
  // per request inside the handler.
  for (const char* p : {"api/account/*", "api/accounts/*"})
    chain.Insert(FilterPosition::kBeforeRouter, p, APISecretOrAccessTokenAuth(getAppSecret));
  for (const char* p : {"api/contacts/*", "api/invitations/*", "api/keys/*", "api/email_servers/*", "api/email_addresses/*",
                        "api/emails/*", "api/conversations/*", "api/sites/*", "api/folders/*", "api/google/*",
                        "api/email_attachment/*", "api/signature_attachment/*", "api/notifications/*", "api/version/*",
                        "api/log/*"})
    chain.Insert(FilterPosition::kBeforeRouter, p, APIAccessTokenAuth());
  // The download and preview routes serve the user's files: the same sign-in is required
  // (the browser reaches them through its session cookie or an access_token parameter).
  for (const std::string& p : UserFilePatterns())
    chain.Insert(FilterPosition::kBeforeRouter, p, [](Request& request, Response& response) {
      if (!CheckSessionOrToken(request)) RefuseAccessToken(response);
    });
}

void recoverPanic(const Request& request, const std::string& failure, const std::vector<std::string>& stack) {
  log::Critical("the request url is", request.path);
  log::Critical("Handler crashed with error", failure);
  std::string stack_text;
  for (const auto& frame : stack) {
    log::Critical(frame);
    stack_text += frame + "\n";
  }
  // The request dump goes to the log in "dev" mode only. The report below is built from the path,
  // the failure and the stack, without the dump.
  if (base::Config().RunMode == "dev") log::Error(failure, web::DumpRequestForLog(request), stack_text);
  const std::string report = "the request url is " + request.path + "\r\nHandler crashed with error: " + failure +
                             "\r\nstack trace: \r\n" + stack_text;
  log::Error("sentry event", net::CrashReporter::Global().CaptureMessage(report));
}

}  // namespace qvx::session
