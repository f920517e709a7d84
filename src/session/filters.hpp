#pragma once
// The request filters of the local API: cache headers, CORS for the two loopback origins,
// the application signature, the access token, and the request failure handler.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/oauth_access_token.hpp"
#include "web/http.hpp"
#include "web/router.hpp"
#include "web/session.hpp"

namespace qvx::session {

// The web-session key of the accepted sign-in.
inline constexpr const char* kCurrentAccessTokenKey = "CurrentAccessToken";

// What a web session keeps under "CurrentAccessToken": a copy of the accepted sign-in and
// the sign-in generation it belonged to (a copy of an older generation is never accepted).
struct SessionSignin {
  store::OauthAccessToken token;
  std::uint64_t generation = 0;
};

// Stores a copy of the current sign-in in the session (sign-in and the token filter).
void StoreCurrentSigninInSession(web::Session& session);

// The secret of an application id; empty when there is none.
using SecretLookup = std::string (*)(std::string_view appid);

// The configured application secret when appid is the configured application id, else "".
std::string getAppSecret(std::string_view appid);
// Base64 (padded) of HMAC-SHA256 keyed with the application id over the secret.
std::string Signature(std::string_view appid, std::string_view secret);

void NoCacheFilter(web::Request& request, web::Response& response);
void CorsFilter(web::Request& request, web::Response& response);
// "http://localhost:<port>" and "http://127.0.0.1:<port>".
bool IsAllowedOrigin(std::string_view origin, int port);

web::Handler APISecretAuth(SecretLookup lookup);
web::Handler APISecretOrAccessTokenAuth(SecretLookup lookup);
web::Handler APIAccessTokenAuth();

// The session half of the token check.
bool CheckOauthAccessTokenFromSession(web::Request& request, std::string_view authorization);
// The check of the event socket and the download and preview routes: the web session holds
// a live sign-in, or the request carries a valid client access token (Authorization header
// or "access_token" parameter). An accepted sign-in becomes current.
bool CheckSessionOrToken(web::Request& request);
// 401 {"error": "invalid_access_token", ...} indented with two blanks.
void RefuseAccessToken(web::Response& response);

// The main routine's filter chain, in its order.
void InstallFilters(web::FilterChain& chain);

// The request failure handler: logs the path, the failure and the stack, and sends one crash
// report.
void recoverPanic(const web::Request& request, const std::string& failure, const std::vector<std::string>& stack);

}  // namespace qvx::session
