#pragma once
// The OAuth clients of the mail and social providers: OAuth 2.0 for "google", "microsoft",
// "yahoo", "aol" and "linkedin" (authorization URL, code exchange, refresh, profile) and
// OAuth 1.0a (HMAC-SHA1) for the Twitter sign-in. Every provider endpoint is a setting so
// that tests can point them at a local provider.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace qvx::setup {

struct OauthProviderConfig {
  std::string ClientId;
  std::string ClientSecret;
  std::string RedirectUrl;
  std::string AuthUrl;
  std::string TokenUrl;
  std::vector<std::string> Scopes;
  // Client credentials as a Basic header first, then as form fields when that is refused.
  bool TryBasicFirst = false;
};

// Every endpoint the clients call: the QVX_... setting of each (read at each call), else the
// provider's real address.
struct OauthEndpoints {
  std::string GoogleAuthUrl, GoogleTokenUrl, GoogleCodeTokenUrl;
  std::string MicrosoftAuthUrl, MicrosoftTokenUrl;
  std::string YahooTokenUrl, YahooProfileUrl;
  std::string AolAuthUrl, AolTokenUrl, AolProfileUrl;
  std::string LinkedinAuthUrl, LinkedinTokenUrl, LinkedinProfileUrl;
  std::string TwitterRequestTokenUrl, TwitterAuthorizeUrl, TwitterAccessTokenUrl, TwitterVerifyCredentialsUrl;
};
OauthEndpoints Endpoints();
// The run-time key "YAHOO_AUTHURL" from its setting (start-up).
void InitYahooAuthUrl();

struct ProviderToken {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::optional<std::int64_t> Expiry;  // Unix seconds
  std::map<std::string, std::string> Extra;  // text fields of the answer ("id_token", ...)
  bool Valid() const;
  std::int64_t ExpiryUnix() const { return Expiry.value_or(0); }
};

struct MicrosoftOauthProfile {
  std::string Ver, Iss, Sub, Aud;
  std::int64_t Exp = 0, Iat = 0, Nbf = 0;
  std::string Name, PreferredUsername, Oid, Email, Tid, Aio;
};
struct YahooOauthProfile {
  std::string Sub, Name, GivenName, FamilyName, Email;
  bool EmailVerified = false;
  std::string Birthdate;
  std::map<std::string, std::string> ProfileImages;
  std::string PreferredUsername, PhoneNumber, Nickname, Picture;
};
struct LinkedinOauthProfile {
  std::string Id, PublicProfileUrl;
};
using OauthProfile = std::variant<std::monostate, MicrosoftOauthProfile, YahooOauthProfile, LinkedinOauthProfile>;

std::optional<OauthProviderConfig> GetConfig(const std::string& provider);
std::string GetAuthorizationURL(const std::string& provider);
base::Result<ProviderToken> GetClientAuthorizationTokenFromCode(const std::string& provider, const std::string& code);
base::Result<ProviderToken> GetClientAccessToken(const std::string& provider, const ProviderToken& token);
base::Result<ProviderToken> GetClientAccessTokenByRefreshToken(const std::string& provider,
                                                               const std::string& refresh_token);
struct ProfileByCode {
  OauthProfile profile;
  ProviderToken token;
};
base::Result<ProfileByCode> GetOauthUserProfileByCode(const std::string& provider, const std::string& code);
base::Result<OauthProfile> GetOauthProfile(const std::string& provider, const ProviderToken& token);
// (address, display name)
std::pair<std::string, std::string> GetOauthNormalizedProfile(const OauthProfile& profile);
base::Result<MicrosoftOauthProfile> GetMicrosoftOauthProfileFromIdToken(const std::string& id_token);
// The "email" claim of an ID token's payload (base64url), unverified; empty when none.
std::string EmailClaimOfIdToken(const std::string& id_token);

// Twitter: the authorization URL (empty on failure or without a consumer key) and the
// verify-credentials record (JSON text) of the user who approved it.
std::string GetTwitterAuthorizationURL();
base::Result<std::string> ParseTwitterAuthorizationURL(const std::string& request_token, const std::string& verifier);

// Social links. LinkedIn: the authorization code to the profile's public address (empty when
// the profile has none), or the error of the failed step. Twitter: the approved request token
// and verifier to the user's screen name (empty when the record names none).
base::Result<std::string> GetLinkedinPublicProfileUrl(const std::string& code);
base::Result<std::string> GetTwitterScreenName(const std::string& request_token, const std::string& verifier);

}  // namespace qvx::setup
