/*
 * Plays the OAuth side of several providers on a loopback HTTP server, with all its state in maps
 * behind one mutex. Handle splits the path into provider and endpoint: a token call turns a
 * registered code or a refresh token into an identity and files it under access_token, where the
 * user-info and LinkedIn profile calls look it up. Twitter's steps take their own branch, which
 * recomputes the OAuth 1.0a signature before it answers. A test therefore adds a code first,
 * redeems it next, and only then asks for a profile.
 */
#include "fake_oauth.hpp"

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace qvx::test {
namespace {

// Pairs without "=" are dropped, a part with a broken escape becomes "", and the last of several
// equal keys wins.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const auto& pair : base::Split(body, "&")) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    out[base::UrlUnescape(pair.substr(0, eq), true).value_or("")] = base::UrlUnescape(pair.substr(eq + 1), true).value_or("");
  }
  return out;
}

HttpAnswer Json(int status, const nlohmann::json& j) { return {status, "application/json", j.dump()}; }

// Escapes all but the unreserved characters, with upper-case hex, because the signature is
// compared byte for byte: "a b" becomes "a%20b". The unsigned loop variable keeps `ch >> 4` within
// the 16 digits for 8-bit text.
std::string Rfc3986(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += {'%', hex[ch >> 4], hex[ch & 15]};
    }
  }
  return out;
}

// The OAuth parameters of an "Authorization: OAuth k="v", ..." header.
std::map<std::string, std::string> OauthHeader(const std::string& header) {
  std::map<std::string, std::string> out;
  if (!header.starts_with("OAuth ")) return out;
  // Commas inside values arrive percent-encoded, so each comma here separates two parameters.
  for (auto part : base::Split(header.substr(6), ",")) {
    part = std::string(base::TrimSpace(part));
    const auto eq = part.find('=');
    // After the "=" there must be room for both quotes. In k="v" eq is 1 and the size 5, so the
    // value below is the 5 - 1 - 3 = 1 character from position 3.
    if (eq == std::string::npos || part.size() < eq + 3) continue;
    out[base::UrlUnescape(part.substr(0, eq), false).value_or("")] =
        base::UrlUnescape(part.substr(eq + 2, part.size() - eq - 3), false).value_or("");
  }
  return out;
}

}  // namespace

std::string MakeIdToken(const std::string& email, const std::string& name) {
  // The token is unsigned and ends in a fixed ".sig": clients can read its claims but have no
  // signature to verify.
  const std::string header = base::Base64UrlEncodeRaw(R"({"alg":"none","typ":"JWT"})");
  // Grows a filler until the payload's base64url form shows both URL-safe characters.
  std::string filler;
  for (int i = 0; i < 64; ++i) {
    nlohmann::json claims = {{"email", email}, {"name", name}, {"ver", "2.0"}, {"x", filler}};
    const std::string payload = base::Base64UrlEncodeRaw(claims.dump());
    if (payload.find('-') != std::string::npos && payload.find('_') != std::string::npos) {
      return header + "." + payload + ".sig";
    }
    // As the third byte of a base64 group, ">" ends in the six bits for 62 ("-") and "?" in those
    // for 63 ("_"). Alternating them brings both into such a place after a few rounds.
    filler += (i % 2) ? "?" : ">";
  }
  // The fallback after 64 rounds carries the address and name but does not promise both
  // characters.
  return header + "." + base::Base64UrlEncodeRaw(nlohmann::json{{"email", email}, {"name", name}}.dump()) + ".sig";
}

base::Status FakeOauthProvider::Start() {
  // Port 0 lets the system pick a free port, so Base gives a usable address only after Start.
  return server_.Start("127.0.0.1", 0, [this](const HttpExchange& r) { return Handle(r); });
}
void FakeOauthProvider::Stop() { server_.Stop(); }

std::string FakeOauthProvider::Base(const std::string& provider) const {
  return "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + provider;
}

void FakeOauthProvider::AddCode(const std::string& code, Identity who) {
  std::lock_guard lock(mu_);
  codes_[code] = std::move(who);
}
void FakeOauthProvider::RefuseBasic(const std::string& provider) {
  std::lock_guard lock(mu_);
  refuse_basic_.insert(provider);
}
void FakeOauthProvider::SetLinkedinProfileUrl(const std::string& email, const std::string& url) {
  std::lock_guard lock(mu_);
  linkedin_urls_[email] = url;
}
void FakeOauthProvider::SetTwitterScreenName(const std::string& name) {
  std::lock_guard lock(mu_);
  twitter_screen_name_ = name;
}
std::vector<std::string> FakeOauthProvider::TokenLog() const {
  std::lock_guard lock(mu_);
  return log_;
}

HttpAnswer FakeOauthProvider::Handle(const HttpExchange& r) {
  // Held for the whole request: Twitter and LinkedinProfile run under it and must not lock mu_
  // themselves.
  std::lock_guard lock(mu_);
  const auto parts = base::Split(r.path, "/");  // "", provider, endpoint...
  // "/google/token" splits into "", "google" and "token", so three parts are the least a valid
  // path has.
  if (parts.size() < 3) return Json(404, {{"error", "not_found"}});
  const std::string& provider = parts[1];
  const std::string endpoint = parts.back();
  if (endpoint == "token" && r.method == "POST") {
    auto form = ParseForm(r.body);
    const bool basic = r.Header("Authorization").value_or("").starts_with("Basic ");
    // Logged before the checks, so refused attempts show up in TokenLog too.
    log_.push_back(provider + " " + form["grant_type"] + " " + (basic ? "basic" : "form"));
    if (basic && refuse_basic_.count(provider)) return Json(401, {{"error", "invalid_client"}});
    // Without a Basic header the form must name a client; any non-empty client_id will do.
    if (!basic && form["client_id"].empty()) return Json(401, {{"error", "invalid_client"}});
    Identity who;
    if (form["grant_type"] == "authorization_code") {
      auto it = codes_.find(form["code"]);
      if (it == codes_.end()) return Json(400, {{"error", "invalid_grant"}, {"error_description", "unknown code"}});
      who = it->second;
      codes_.erase(it);  // a code works once
    } else if (form["grant_type"] == "refresh_token") {
      auto it = refresh_.find(form["refresh_token"]);
      if (it == refresh_.end()) return Json(400, {{"error", "invalid_grant"}});
      // Unlike a code, a refresh token stays in the map and can be used again beside the new one.
      who = it->second;
    } else {
      return Json(400, {{"error", "unsupported_grant_type"}});
    }
    const std::string refresh = "refresh-" + std::to_string(next_++);
    refresh_[refresh] = who;
    // The access token is one shared string, so each grant binds it to the newest identity, and
    // user-info then answers for that one.
    access_[access_token] = who;
    nlohmann::json answer = {{"access_token", access_token},
                             {"token_type", "Bearer"},
                             {"expires_in", expires_in},
                             {"refresh_token", refresh}};
    const std::string claim = who.id_token_email.empty() ? who.email : who.id_token_email;
    answer["id_token"] = MakeIdToken(claim, who.name);
    if (provider == "yahoo") answer["xoauth_yahoo_guid"] = "GUID42";
    return Json(200, answer);
  }
  if (provider == "twitter") return Twitter(r, endpoint);
  const bool linkedin_profile = provider == "linkedin" && endpoint == "me";
  if ((endpoint == "userinfo" || linkedin_profile) && r.method == "GET") {
    const std::string auth = r.Header("Authorization").value_or("");
    auto it = auth.starts_with("Bearer ") ? access_.find(auth.substr(7)) : access_.end();
    if (it == access_.end()) return Json(401, {{"error", "invalid_token"}});
    if (linkedin_profile) return LinkedinProfile(it->second);
    return Json(200, {{"sub", "s1"}, {"email", it->second.email}, {"name", it->second.name}, {"email_verified", true}});
  }
  return Json(404, {{"error", "not_found"}});
}

HttpAnswer FakeOauthProvider::LinkedinProfile(const Identity& who) {
  nlohmann::json profile = {{"id", "li-" + who.email}, {"localizedFirstName", who.name}};
  auto url = linkedin_urls_.find(who.email);
  // An address set to "" counts as none, which lets a test take a profile address away again.
  if (url != linkedin_urls_.end() && !url->second.empty()) profile["publicProfileUrl"] = url->second;
  return Json(200, profile);
}

HttpAnswer FakeOauthProvider::Twitter(const HttpExchange& r, const std::string& endpoint) {
  auto oauth = OauthHeader(r.Header("Authorization").value_or(""));
  // The map keeps the parameters sorted by name, the order the signature's base string needs.
  std::map<std::string, std::string> params = oauth;
  // The signature cannot cover itself, so it leaves the set before the base string is built.
  params.erase("oauth_signature");
  for (const auto& [k, v] : ParseForm(r.method == "GET" ? r.query : r.body)) params[k] = v;
  std::string normalized;
  // Names and values are escaped here and the joined string once more in base_string, so the "="
  // of k=v ends up as %3D.
  for (const auto& [k, v] : params) normalized += (normalized.empty() ? "" : "&") + Rfc3986(k) + "=" + Rfc3986(v);
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + r.path;
  const std::string base_string = r.method + "&" + Rfc3986(url) + "&" + Rfc3986(normalized);
  const std::string token = oauth.count("oauth_token") ? oauth["oauth_token"] : "";
  // The request-token call has no token yet; its secret is then "" and the HMAC key is the
  // consumer secret followed by "&".
  const std::string token_secret = twitter_secrets_.count(token) ? twitter_secrets_[token] : "";
  const std::string expected =
      base::Base64Encode(base::HmacSha1(Rfc3986(twitter_consumer_secret) + "&" + Rfc3986(token_secret), base_string));
  log_.push_back("twitter " + endpoint + (expected == oauth["oauth_signature"] ? " signed" : " bad-signature"));
  if (expected != oauth["oauth_signature"]) return {401, "text/plain", "invalid signature"};
  if (endpoint == "request_token") {
    twitter_callback = oauth["oauth_callback"];
    // Each step files the secret that the next step's signature is checked with, so the calls must
    // come in the order request_token, access_token, verify.
    twitter_secrets_["req-token"] = "req-secret";
    return {200, "application/x-www-form-urlencoded", "oauth_token=req-token&oauth_token_secret=req-secret&oauth_callback_confirmed=true"};
  }
  if (endpoint == "access_token" && token == "req-token" && params["oauth_verifier"] == "verifier-1") {
    twitter_secrets_["user-token"] = "user-secret";
    return {200, "application/x-www-form-urlencoded",
            "oauth_token=user-token&oauth_token_secret=user-secret&screen_name=" + Rfc3986(twitter_screen_name_)};
  }
  if (endpoint == "verify" && token == "user-token" && params["include_email"] == "true") {
    return Json(200, {{"screen_name", twitter_screen_name_}, {"email", "ann@twitter.test"}});
  }
  // A correctly signed call ends here when its endpoint, token, verifier or include_email does not
  // fit.
  return {401, "text/plain", "refused"};
}

}  // namespace qvx::test
