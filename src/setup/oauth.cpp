/*
 * Runs OAuth 2.0 sign-ins for Google, Microsoft, Yahoo, AOL and LinkedIn, and OAuth 1.0a for
 * Twitter. In the first, a provider name selects a config, an authorization URL starts the
 * sign-in, the returned code is exchanged for a token, and the token, refreshed if it has expired,
 * leads to a profile. In the second, the request token's secret waits in memory between building
 * the URL and the exchange. Two process-wide maps, each under its own mutex, hold those secrets
 * and the endpoints that want form credentials; neither lock is held during a network call.
 */
#include "setup/oauth.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "net/http_client.hpp"
#include "setup/internal.hpp"

namespace qvx::setup {
namespace {

using Json = nlohmann::json;
// Applies to each HTTP request separately, so a code exchange followed by a refresh and a profile
// fetch can take several times this long.
constexpr auto kProviderTimeout = std::chrono::seconds(30);

// Which token endpoints refused the Basic header: the form fields are used there from then on.
std::mutex g_auth_style_mu;  // guards g_form_only
// Keyed by token URL and held only in memory, so after a restart the Basic header is tried again.
std::map<std::string, bool> g_form_only;

// Twitter request-token secrets by request token, kept 15 minutes to sign the exchange.
std::mutex g_twitter_mu;  // guards g_twitter_secrets
struct PendingSecret {
  std::string secret;
  std::int64_t stored_at = 0;
};
// An entry leaves when its token is exchanged or, for an abandoned sign-in, when a later
// authorization URL is built and finds it too old.
std::map<std::string, PendingSecret> g_twitter_secrets;
constexpr std::int64_t kTwitterSecretLifetime = 15 * 60;

// The map puts the fields in key order: code=7 and a=1 come out as a=1&code=7.
std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += "&";
    out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return out;
}

// Gives an empty string for a missing key, a value that is not a string, or a document that is not
// an object. A failed parse is also not an object, so callers can pass its result without checking
// it first.
std::string Text(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Accepts the forms in which a number may arrive: 3600, 3600.0 and "3600" all give 3600.
// std::stoll throws on text without leading digits or out of range, and that gives 0, the same as
// a missing key.
std::int64_t Int(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// A token answer: JSON, or form-encoded as some providers send it.
base::Result<ProviderToken> ParseTokenAnswer(const net::HttpResponse& r) {
  // With exceptions turned off, a body that is not JSON yields a discarded value, which fails the
  // object test and leads to the form-encoded reading.
  Json j = Json::parse(r.body, nullptr, false);
  if (!j.is_object()) {
    j = Json::object();
    for (const auto& pair : base::Split(r.body, "&")) {
      const auto eq = pair.find('=');
      if (eq == std::string::npos) continue;
      // For example access_token=abc&expires_in=3600 becomes an object with two strings. The
      // number stays text here, which is one reason Int also reads strings.
      j[base::UrlUnescape(pair.substr(0, eq), true).value_or("")] = base::UrlUnescape(pair.substr(eq + 1), true).value_or("");
    }
  }
  ProviderToken t;
  t.AccessToken = Text(j, "access_token");
  t.TokenType = Text(j, "token_type");
  t.RefreshToken = Text(j, "refresh_token");
  // The lifetime is turned into an absolute time: 3600 received at 1000 gives 4600. Without a
  // positive lifetime Expiry stays unset, and Valid then treats the token as one that does not
  // expire.
  if (const std::int64_t in = Int(j, "expires_in"); in > 0) t.Expiry = base::NowUnix() + in;
  // String members are kept a second time by name, because GetOauthProfile later looks up id_token
  // and xoauth_yahoo_guid here.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_string()) t.Extra[it.key()] = it->get<std::string>();
  }
  // Checked last so that a 2xx answer that carries no token, such as an error object, still
  // becomes a failure.
  if (t.AccessToken.empty()) return base::MakeError("oauth2: server response missing access_token");
  return t;
}

// Sends the form and returns whatever answer arrives; the HTTP status is judged by the caller.
// With `basic` set, the client credentials travel in the header instead of the fields.
base::Result<net::HttpResponse> PostForm(const std::string& url, const std::map<std::string, std::string>& values,
                                         const std::optional<std::pair<std::string, std::string>>& basic) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.timeout = kProviderTimeout;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.headers.push_back({"Accept", "application/json"});
  if (basic) {
    // Both parts are escaped before they are joined, so a colon inside one cannot be taken for the
    // separator: id a:b with secret c becomes a%3Ab:c before Base64.
    req.headers.push_back({"Authorization", "Basic " + base::Base64Encode(base::QueryEscape(basic->first) + ":" +
                                                                         base::QueryEscape(basic->second))});
  }
  req.body = FormEncode(values);
  return net::Perform(req);
}

// One token request with the client credentials in the form the endpoint takes.
base::Result<ProviderToken> RequestToken(const OauthProviderConfig& c, const std::string& token_url,
                                         std::map<std::string, std::string> values) {
  bool form_only = !c.TryBasicFirst;
  if (!form_only) {
    std::lock_guard lock(g_auth_style_mu);
    // operator[] adds a false entry for a URL not seen before, so the Basic header is tried there
    // first.
    form_only = g_form_only[token_url];
  }
  auto attempt = [&](bool basic) -> base::Result<ProviderToken> {
    // Each attempt works on its own copy, so credentials added as form fields stay out of the
    // shared values.
    auto v = values;
    std::optional<std::pair<std::string, std::string>> header;
    if (basic) {
      header = std::make_pair(c.ClientId, c.ClientSecret);
    } else {
      v["client_id"] = c.ClientId;
      if (!c.ClientSecret.empty()) v["client_secret"] = c.ClientSecret;
    }
    auto r = PostForm(token_url, v, header);
    if (!r) return r.error();
    if (r->status < 200 || r->status > 299) {
      return base::MakeError("oauth2: cannot fetch token: " + std::to_string(r->status) + "\nResponse: " + r->body);
    }
    return ParseTokenAnswer(*r);
  };
  if (form_only) return attempt(false);
  // Any failure of the Basic attempt, a transport error included, leads to the form attempt. The
  // endpoint is remembered as form-only just when that second attempt succeeds, so an outage that
  // fails both changes nothing. If both fail, the caller sees the second error.
  auto first = attempt(true);
  if (first) return first;
  auto second = attempt(false);
  if (second) {
    std::lock_guard lock(g_auth_style_mu);
    g_form_only[token_url] = true;
  }
  return second;
}

base::Result<ProviderToken> Refresh(const OauthProviderConfig& c, const std::string& refresh_token) {
  auto t = RequestToken(c, c.TokenUrl, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  // A provider may leave the refresh token out when it has not changed. The old one is carried
  // over, or the next expiry would end in the "refresh token is not set" error of
  // GetClientAccessToken.
  if (t && t->RefreshToken.empty()) t->RefreshToken = refresh_token;
  return t;
}

// Makes sure of a usable token first, which may cost a refresh. The refreshed token serves this
// request only and is not handed back, so a caller that wants to keep it must call
// GetClientAccessToken itself beforehand, as GetOauthUserProfileByCode does.
base::Result<std::string> FetchProfile(const std::string& provider, const std::string& url, const ProviderToken& token) {
  auto valid = GetClientAccessToken(provider, token);
  if (!valid) return valid.error();
  net::HttpRequest req;
  req.url = url;
  req.timeout = kProviderTimeout;
  req.headers.push_back({"Authorization", "Bearer " + valid->AccessToken});
  auto r = net::Perform(req);
  if (!r) {
    log::Error("oauth erro", r.error());
    return r.error();
  }
  // The profile holds personal data: its size is enough for the log.
  log::Info("oauthProfileLink = ", url);
  log::Info("oauthProfileLink Content length = ", r->body.size());
  return r->body;
}

// Also decodes AOL profiles. Each field is read leniently, so a body that is not a JSON object
// gives a profile with its defaults rather than an error.
YahooOauthProfile DecodeYahoo(const std::string& body) {
  const Json j = Json::parse(body, nullptr, false);
  YahooOauthProfile p;
  p.Sub = Text(j, "sub");
  p.Name = Text(j, "name");
  p.GivenName = Text(j, "givenName");
  p.FamilyName = Text(j, "familyName");
  p.Email = Text(j, "email");
  // The key is tested first because operator[] on a const object requires it to exist, and the
  // type because get<bool> throws on anything else. A string "true" therefore leaves the default
  // in place.
  if (j.is_object() && j.contains("email_verified") && j["email_verified"].is_boolean()) {
    p.EmailVerified = j["email_verified"].get<bool>();
  }
  p.Birthdate = Text(j, "birthdate");
  if (j.is_object() && j.contains("profile_images") && j["profile_images"].is_object()) {
    for (auto it = j["profile_images"].begin(); it != j["profile_images"].end(); ++it) {
      if (it->is_string()) p.ProfileImages[it.key()] = it->get<std::string>();
    }
  }
  p.PreferredUsername = Text(j, "preferred_username");
  p.PhoneNumber = Text(j, "phone_number");
  p.Nickname = Text(j, "nickname");
  p.Picture = Text(j, "picture");
  return p;
}

std::string SettingOr(const char* name, const std::string& fallback) { return base::Setting(name, fallback); }

// RFC 3986 percent-encoding, as OAuth 1.0a signatures need.
std::string Rfc3986(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would be out of range for std::isalnum and give a
  // negative index into hex. A space (0x20) becomes %20, and the UTF-8 bytes C3 A9 become %C3%A9.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

// One OAuth 1.0a request signed with HMAC-SHA1. `params` are the request's own parameters
// (sent in the query for GET, in the form body for POST).
base::Result<net::HttpResponse> SignedRequest(const std::string& method, const std::string& url,
                                              const std::map<std::string, std::string>& params,
                                              const std::map<std::string, std::string>& oauth_extra,
                                              const std::string& token_secret) {
  const auto& tw = base::Config().Oauth.Twitter;
  // The oauth fields stay apart from params because they are sent in the Authorization header,
  // while params go in the query or body. Only the signature brings the two together.
  std::map<std::string, std::string> oauth = oauth_extra;
  oauth["oauth_consumer_key"] = tw.ConsumerKey;
  oauth["oauth_nonce"] = base::HexEncode(base::SecureRandomBytes(16));
  oauth["oauth_signature_method"] = "HMAC-SHA1";
  oauth["oauth_timestamp"] = std::to_string(base::NowUnix());
  oauth["oauth_version"] = "1.0";
  // The signature needs both sets in one list sorted by key, which std::map provides. For the
  // credentials check, include_email comes first, then the oauth fields, then skip_status.
  std::map<std::string, std::string> all = params;
  for (const auto& [k, v] : oauth) all[k] = v;
  std::string normalized;
  for (const auto& [k, v] : all) {
    if (!normalized.empty()) normalized += "&";
    normalized += Rfc3986(k) + "=" + Rfc3986(v);
  }
  // The list is encoded a second time as a whole, so a space in a value is %20 in `normalized` and
  // %2520 here.
  const std::string base_string = method + "&" + Rfc3986(url) + "&" + Rfc3986(normalized);
  // The separator stays even when the token secret is empty, as in the request-token step, where
  // no secret exists yet.
  const std::string key = Rfc3986(tw.ConsumerSecret) + "&" + Rfc3986(token_secret);
  // Added after the base string is complete, since the signature cannot cover itself. The fields
  // and params must not change from here on, or the provider would compute a different value.
  oauth["oauth_signature"] = base::Base64Encode(base::HmacSha1(key, base_string));
  std::string header = "OAuth ";
  bool first = true;
  for (const auto& [k, v] : oauth) {
    if (!first) header += ", ";
    first = false;
    header += Rfc3986(k) + "=\"" + Rfc3986(v) + "\"";
  }
  // Uses the same encoder as the signature, so that what is sent and what was signed agree.
  std::string encoded;
  for (const auto& [k, v] : params) {
    if (!encoded.empty()) encoded += "&";
    encoded += Rfc3986(k) + "=" + Rfc3986(v);
  }
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = kProviderTimeout;
  req.headers.push_back({"Authorization", header});
  if (method == "GET") {
    if (!encoded.empty()) req.url += (url.find('?') == std::string::npos ? "?" : "&") + encoded;
  } else {
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    req.body = encoded;
  }
  auto r = net::Perform(req);
  if (!r) return r.error();
  // A status outside 2xx becomes an error with the body in its text, so callers parse only
  // successful answers.
  if (r->status < 200 || r->status > 299) {
    return base::MakeError("OAuth1 request failed: " + std::to_string(r->status) + " " + r->body);
  }
  return r;
}

// Pieces without an equals sign are skipped, and a repeated key keeps its last value. Callers read
// the result with operator[], so a field the provider left out comes back as an empty string.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const auto& pair : base::Split(body, "&")) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    out[base::UrlUnescape(pair.substr(0, eq), true).value_or("")] = base::UrlUnescape(pair.substr(eq + 1), true).value_or("");
  }
  return out;
}

}  // namespace

// Each address can be replaced by a setting. The defaults are constants here, except for the Yahoo
// and AOL addresses and the LinkedIn profile, which come from the configuration. Yahoo's
// authorization URL is not among them: it is the runtime key set by InitYahooAuthUrl.
OauthEndpoints Endpoints() {
  const auto& o = base::Config().Oauth;
  OauthEndpoints e;
  e.GoogleAuthUrl = SettingOr("QVX_GOOGLE_AUTH_URL", "https://accounts.google.com/o/oauth2/auth");
  e.GoogleTokenUrl = SettingOr("QVX_GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token");
  e.GoogleCodeTokenUrl = SettingOr("QVX_GOOGLE_CODE_TOKEN_URL", "https://www.googleapis.com/oauth2/v4/token");
  e.MicrosoftAuthUrl =
      SettingOr("QVX_MICROSOFT_AUTH_URL", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
  e.MicrosoftTokenUrl = SettingOr("QVX_MICROSOFT_TOKEN_URL", "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  e.YahooTokenUrl = SettingOr("QVX_YAHOO_TOKEN_URL", o.Yahoo.TokenUrl);
  e.YahooProfileUrl = SettingOr("QVX_YAHOO_PROFILE_URL", o.Yahoo.ProfileUrl);
  e.AolAuthUrl = SettingOr("QVX_AOL_AUTH_URL", o.Aol.RequestAuthUrl);
  e.AolTokenUrl = SettingOr("QVX_AOL_TOKEN_URL", o.Aol.TokenUrl);
  e.AolProfileUrl = SettingOr("QVX_AOL_PROFILE_URL", o.Aol.ProfileUrl);
  e.LinkedinAuthUrl = SettingOr("QVX_LINKEDIN_AUTH_URL", "https://www.linkedin.com/oauth/v2/authorization");
  e.LinkedinTokenUrl = SettingOr("QVX_LINKEDIN_TOKEN_URL", "https://www.linkedin.com/oauth/v2/accessToken");
  e.LinkedinProfileUrl = SettingOr("QVX_LINKEDIN_PROFILE_URL", o.Linkedin.ProfileUrl);
  e.TwitterRequestTokenUrl = SettingOr("QVX_TWITTER_REQUEST_TOKEN_URL", "https://api.twitter.com/oauth/request_token");
  e.TwitterAuthorizeUrl = SettingOr("QVX_TWITTER_AUTHORIZE_URL", "https://api.twitter.com/oauth/authorize");
  e.TwitterAccessTokenUrl = SettingOr("QVX_TWITTER_ACCESS_TOKEN_URL", "https://api.twitter.com/oauth/access_token");
  e.TwitterVerifyCredentialsUrl = SettingOr("QVX_TWITTER_VERIFY_CREDENTIALS_URL",
                                            "https://api.twitter.com/1.1/account/verify_credentials.json");
  return e;
}

// Must run before a Yahoo authorization URL is asked for, because GetConfig takes that address
// from this runtime key.
void InitYahooAuthUrl() {
  base::SetRuntimeKey("YAHOO_AUTHURL", base::Setting("QVX_YAHOO_AUTH_URL", "https://api.login.yahoo.com/oauth2/request_auth"));
}

// Chains code, token and profile, and returns the first error met. The code is spent by the
// exchange, so a later failure needs a new sign-in.
base::Result<std::string> GetLinkedinPublicProfileUrl(const std::string& code) {
  auto token = GetClientAuthorizationTokenFromCode("linkedin", code);
  if (!token) return token.error();
  auto access = GetClientAccessToken("linkedin", *token);
  if (!access) return access.error();
  auto profile = GetOauthProfile("linkedin", *access);
  if (!profile) return profile.error();
  if (const auto* linkedin = std::get_if<LinkedinOauthProfile>(&*profile)) return linkedin->PublicProfileUrl;
  return base::MakeError("LinkedIn gave no profile");
}

// An exchange that fails is an error, but an answer without a string screen_name is a success with
// an empty string, so a caller has to look at both.
base::Result<std::string> GetTwitterScreenName(const std::string& request_token, const std::string& verifier) {
  auto record = ParseTwitterAuthorizationURL(request_token, verifier);
  if (!record) return record.error();
  const auto json = nlohmann::json::parse(*record, nullptr, false);
  if (!json.is_object() || !json.contains("screen_name") || !json["screen_name"].is_string()) return std::string();
  return json["screen_name"].get<std::string>();
}

// A token counts as expired 10 seconds early, so that it does not run out on its way to the
// provider: with Expiry 1000 it is valid at 989 and no longer at 990.
bool ProviderToken::Valid() const {
  return !AccessToken.empty() && (!Expiry || *Expiry - 10 > base::NowUnix());
}

// Builds the config anew on each call. The last value is TryBasicFirst: Google and LinkedIn get
// the credentials as form fields at once, the others try the Basic header first. Twitter has no
// entry, since it signs its requests instead, so its name gives nullopt like an unknown one.
std::optional<OauthProviderConfig> GetConfig(const std::string& provider) {
  const auto& o = base::Config().Oauth;
  const OauthEndpoints e = Endpoints();
  OauthProviderConfig c;
  if (provider == "google") {
    c = {o.Google.ClientId, o.Google.ClientSecret, o.Google.AuthorizedCallbackUrl, e.GoogleAuthUrl, e.GoogleTokenUrl,
         {"https://mail.google.com/", "openid", "profile", "email"}, false};
  } else if (provider == "microsoft") {
    // openid brings the id_token from which the Microsoft profile is read, and offline_access
    // brings the refresh token; without them the profile step or later renewals would fail.
    c = {o.Microsoft.ClientId, o.Microsoft.ClientSecret, o.Microsoft.AuthorizedCallbackUrl, e.MicrosoftAuthUrl,
         e.MicrosoftTokenUrl,
         {"openid", "email", "profile", "offline_access", "https://outlook.office.com/IMAP.AccessAsUser.All",
          "https://outlook.office.com/SMTP.Send"},
         true};
  } else if (provider == "yahoo") {
    c = {o.Yahoo.ClientId, o.Yahoo.ClientSecret, o.Yahoo.AuthorizedCallbackUrl, base::GetRuntimeKey("YAHOO_AUTHURL"),
         e.YahooTokenUrl, {"sdct-w", "msgr-w", "sdpp-w"}, true};
  } else if (provider == "aol") {
    c = {o.Aol.ClientId, o.Aol.ClientSecret, o.Aol.AuthorizedCallbackUrl, e.AolAuthUrl, e.AolTokenUrl, {}, true};
  } else if (provider == "linkedin") {
    c = {o.Linkedin.ClientId, o.Linkedin.ClientSecret, o.Linkedin.AuthorizedCallbackUrl, e.LinkedinAuthUrl,
         e.LinkedinTokenUrl, {"r_basicprofile"}, false};
  } else {
    return std::nullopt;
  }
  return c;
}

std::string GetAuthorizationURL(const std::string& provider) {
  auto c = GetConfig(provider);
  if (!c) return "";
  // access_type=offline with prompt=consent is what makes Google hand out a refresh token on
  // repeated sign-ins too. The same fields are sent to the other providers.
  std::map<std::string, std::string> v{{"access_type", "offline"}, {"client_id", c->ClientId},   {"prompt", "consent"},
                                       {"response_type", "code"},  {"state", "state"}};
  if (!c->RedirectUrl.empty()) v["redirect_uri"] = c->RedirectUrl;
  // AOL has an empty scope list, so its URL carries no scope field at all.
  if (!c->Scopes.empty()) v["scope"] = base::Join(c->Scopes, " ");
  // A configured address may already have a query, in which case the fields are appended to it
  // with an ampersand.
  return c->AuthUrl + (c->AuthUrl.find('?') == std::string::npos ? "?" : "&") + FormEncode(v);
}

base::Result<ProviderToken> GetClientAuthorizationTokenFromCode(const std::string& provider, const std::string& code) {
  auto c = GetConfig(provider);
  if (!c) return base::MakeError("Not valid service provider");
  // Google's codes are exchanged at their own endpoint, while its refreshes go to TokenUrl; the
  // other providers use TokenUrl for both.
  const std::string url = provider == "google" ? Endpoints().GoogleCodeTokenUrl : c->TokenUrl;
  std::map<std::string, std::string> v{{"grant_type", "authorization_code"}, {"code", code}};
  // Providers compare this with the redirect_uri of the authorization URL, so it is set under the
  // same condition and from the same config as in GetAuthorizationURL.
  if (!c->RedirectUrl.empty()) v["redirect_uri"] = c->RedirectUrl;
  return RequestToken(*c, url, v);
}

// Returns the token unchanged while it is valid, without looking at the provider name. After a
// refresh, Extra holds only what the refresh answer contained, so an id_token or Yahoo guid from
// the first answer is not carried over.
base::Result<ProviderToken> GetClientAccessToken(const std::string& provider, const ProviderToken& token) {
  if (token.Valid()) return token;
  auto c = GetConfig(provider);
  if (!c) return base::MakeError("Not valid service provider");
  if (token.RefreshToken.empty()) return base::MakeError("oauth2: token expired and refresh token is not set");
  return Refresh(*c, token.RefreshToken);
}

// Refreshes without a validity check, for callers that hold only the refresh token.
base::Result<ProviderToken> GetClientAccessTokenByRefreshToken(const std::string& provider,
                                                               const std::string& refresh_token) {
  auto c = GetConfig(provider);
  if (!c) return base::MakeError("Not valid service provider");
  return Refresh(*c, refresh_token);
}

base::Result<ProfileByCode> GetOauthUserProfileByCode(const std::string& provider, const std::string& code) {
  auto token = GetClientAuthorizationTokenFromCode(provider, code);
  if (!token) {
    log::Info("GetOauthUserProfileByCodeError", token.error());
    return token.error();
  }
  auto valid = GetClientAccessToken(provider, *token);
  if (!valid) return valid.error();
  auto profile = GetOauthProfile(provider, *valid);
  if (!profile) return profile.error();
  // The token comes back with the profile, so the caller gets the one that was really used,
  // refreshed or not.
  return ProfileByCode{std::move(*profile), std::move(*valid)};
}

base::Result<OauthProfile> GetOauthProfile(const std::string& provider, const ProviderToken& token) {
  log::Info("GetOauthProfile service =  ", provider);
  const OauthEndpoints e = Endpoints();
  // Google causes no request here: the result is a default-constructed profile and counts as
  // success.
  if (provider == "google") return OauthProfile{};
  // Microsoft needs no request either, since the profile is read from the id_token that came with
  // the token answer.
  if (provider == "microsoft") {
    auto it = token.Extra.find("id_token");
    if (it == token.Extra.end()) return base::MakeError("Microsoft oauth token has no id_token");
    auto p = GetMicrosoftOauthProfileFromIdToken(it->second);
    if (!p) return p.error();
    return OauthProfile{*p};
  }
  std::string url;
  if (provider == "aol") {
    url = e.AolProfileUrl;
  } else if (provider == "yahoo") {
    auto it = token.Extra.find("xoauth_yahoo_guid");
    if (it == token.Extra.end()) return base::MakeError("Yahoo oauth token has no xoauth_yahoo_guid");
    url = e.YahooProfileUrl;
    // 6 is the length of {guid}. A profile address without the placeholder is used as it stands.
    if (auto pos = url.find("{guid}"); pos != std::string::npos) url.replace(pos, 6, it->second);
  } else if (provider == "linkedin") {
    url = e.LinkedinProfileUrl;
  } else {
    return base::MakeError("Invalid Service");
  }
  // Only AOL, Yahoo and LinkedIn get this far, each with its URL chosen above.
  auto body = FetchProfile(provider, url, token);
  if (!body) return body.error();
  if (provider == "linkedin") {
    const Json j = Json::parse(*body, nullptr, false);
    return OauthProfile{LinkedinOauthProfile{Text(j, "id"), Text(j, "publicProfileUrl")}};
  }
  return OauthProfile{DecodeYahoo(*body)};
}

// Returns the address first and the name second. Only the Microsoft and Yahoo types are known, the
// latter also covering AOL; another type, such as LinkedIn's, is logged by its variant index and
// gives two empty strings.
std::pair<std::string, std::string> GetOauthNormalizedProfile(const OauthProfile& profile) {
  if (const auto* m = std::get_if<MicrosoftOauthProfile>(&profile)) {
    log::Info("MicrosoftOauthProfile");
    return {m->Email, m->Name};
  }
  if (const auto* y = std::get_if<YahooOauthProfile>(&profile)) {
    log::Info("YahooOauthProfile");
    return {y->Email, y->Name};
  }
  log::Error("I don't know about oauthProfile type ", profile.index());
  return {"", ""};
}

namespace {
// The payload of a JWT, decoded as base64url (with or without padding).
base::Result<Json> IdTokenPayload(const std::string& id_token) {
  // A JWT is header.payload.signature, so the claims are in the second part; a text without a dot
  // is refused here.
  const auto parts = base::Split(id_token, ".");
  if (parts.size() < 2) return base::MakeError("ID token has no payload part");
  auto bytes = base::Base64UrlDecode(parts[1]);
  if (!bytes) return base::MakeError("ID token payload is not base64url");
  Json j = Json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::MakeError("ID token payload is not a JSON object");
  return j;
}
}  // namespace

// Fails only when the token is empty or its payload cannot be decoded. A claim that is missing or
// of the wrong type becomes an empty string or 0, so callers must check the fields they rely on.
base::Result<MicrosoftOauthProfile> GetMicrosoftOauthProfileFromIdToken(const std::string& id_token) {
  log::Info("Getting microsoft user profile from id token");
  if (id_token.empty()) return base::MakeError("Microsoft oauth ID token is empty");
  auto j = IdTokenPayload(id_token);
  if (!j) return j.error();
  MicrosoftOauthProfile p;
  p.Ver = Text(*j, "ver");
  p.Iss = Text(*j, "iss");
  p.Sub = Text(*j, "sub");
  p.Aud = Text(*j, "aud");
  p.Exp = Int(*j, "exp");
  p.Iat = Int(*j, "iat");
  p.Nbf = Int(*j, "nbf");
  p.Name = Text(*j, "name");
  p.PreferredUsername = Text(*j, "preferred_username");
  p.Oid = Text(*j, "oid");
  p.Email = Text(*j, "email");
  p.Tid = Text(*j, "tid");
  p.Aio = Text(*j, "aio");
  return p;
}

// A token that cannot be decoded and one without an email claim both give an empty string; the
// caller cannot tell them apart.
std::string EmailClaimOfIdToken(const std::string& id_token) {
  auto j = IdTokenPayload(id_token);
  return j ? Text(*j, "email") : std::string();
}

// Gets a request token from Twitter and builds the URL from it. A missing consumer key, a failed
// request and an answer without a token all give an empty string, the last two with a log entry.
std::string GetTwitterAuthorizationURL() {
  const auto& tw = base::Config().Oauth.Twitter;
  if (tw.ConsumerKey.empty()) return "";
  const OauthEndpoints e = Endpoints();
  auto r = SignedRequest("POST", e.TwitterRequestTokenUrl, {}, {{"oauth_callback", tw.AuthorizedCallbackUrl}}, "");
  if (!r) {
    log::Error("request token error", r.error());
    return "";
  }
  auto values = ParseForm(r->body);
  const std::string token = values["oauth_token"];
  if (token.empty()) {
    log::Error("authorizationURL error", "no request token in the answer");
    return "";
  }
  {
    std::lock_guard lock(g_twitter_mu);
    const std::int64_t now = base::NowUnix();
    // Old entries are cleared where new ones are added, which keeps abandoned sign-ins from piling
    // up. An entry aged exactly 900 seconds stays and one aged 901 goes, matching the test in
    // ParseTwitterAuthorizationURL.
    std::erase_if(g_twitter_secrets, [&](const auto& p) { return now - p.second.stored_at > kTwitterSecretLifetime; });
    g_twitter_secrets[token] = {values["oauth_token_secret"], now};
  }
  const std::string url = e.TwitterAuthorizeUrl + "?oauth_token=" + base::QueryEscape(token);
  // The URL carries the request token: only its arrival is logged.
  log::Info("authorizationURL obtained");
  return url;
}

// Finishes the Twitter sign-in in two signed requests, the exchange and the credentials check, and
// returns the raw JSON of the user, which GetTwitterScreenName then reads.
base::Result<std::string> ParseTwitterAuthorizationURL(const std::string& request_token, const std::string& verifier) {
  const OauthEndpoints e = Endpoints();
  std::string secret;
  {
    std::lock_guard lock(g_twitter_mu);
    auto it = g_twitter_secrets.find(request_token);
    if (it != g_twitter_secrets.end()) {
      // The age is tested again because clearing happens only when a new URL is built. The entry
      // is erased either way, so a secret serves one exchange even if that exchange fails.
      if (base::NowUnix() - it->second.stored_at <= kTwitterSecretLifetime) secret = it->second.secret;
      g_twitter_secrets.erase(it);
    }
  }
  auto r = SignedRequest("POST", e.TwitterAccessTokenUrl, {{"oauth_verifier", verifier}},
                         {{"oauth_token", request_token}}, secret);
  if (!r) {
    log::Error("authorizationURL error", r.error());
    return r.error();
  }
  // The answer holds the access token and its secret. From here they replace the request token and
  // its secret, which were good for the exchange only.
  auto values = ParseForm(r->body);
  auto user = SignedRequest("GET", e.TwitterVerifyCredentialsUrl, {{"include_email", "true"}, {"skip_status", "true"}},
                            {{"oauth_token", values["oauth_token"]}}, values["oauth_token_secret"]);
  if (!user) {
    log::Error("Accounts.VerifyCredentials error", user.error());
    return user.error();
  }
  return user->body;
}

}  // namespace qvx::setup
