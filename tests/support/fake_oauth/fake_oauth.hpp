#pragma once
// A fake OAuth 2.0 provider for several providers at once, on plain HTTP: per provider a
// token endpoint ("/<provider>/token") with the code and refresh grants, and a user-info
// endpoint ("/<provider>/userinfo"), LinkedIn's profile ("/linkedin/me") and Twitter's OAuth
// 1.0a steps ("/twitter/request_token", "/twitter/access_token", "/twitter/verify"). Codes are
// handed out by the test; the access token is the one Dovecot's XOAUTH2 accepts. ID tokens
// (google, microsoft) carry the address and name in a payload whose base64url form holds "-"
// and "_".
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mini_http_server.hpp"

namespace qvx::test {

class FakeOauthProvider {
 public:
  struct Identity {
    std::string email;
    std::string name;
    std::string id_token_email;  // the ID token's "email" claim; empty: same as email
  };

  base::Status Start();
  void Stop();
  // "http://127.0.0.1:PORT/<provider>"
  std::string Base(const std::string& provider) const;

  void AddCode(const std::string& code, Identity who);
  // Providers whose token endpoint refuses client credentials in a Basic header.
  void RefuseBasic(const std::string& provider);
  // The public address of the LinkedIn profile of the identity with this address; without
  // one the profile carries no "publicProfileUrl".
  void SetLinkedinProfileUrl(const std::string& email, const std::string& url);
  // The screen name of the Twitter user who approves the request token ("ann" by default).
  void SetTwitterScreenName(const std::string& name);
  std::string access_token = "test-access-token-alice";
  std::int64_t expires_in = 3600;
  // Twitter (OAuth 1.0a): every request must carry a valid HMAC-SHA1 signature made with this
  // consumer secret and the token's secret.
  std::string twitter_consumer_secret = "twitter-secret";
  std::string twitter_callback;  // the oauth_callback of the last request-token call
  // Answers of the token endpoint as "provider grant_type basic|form".
  std::vector<std::string> TokenLog() const;

 private:
  HttpAnswer Handle(const HttpExchange& request);
  HttpAnswer Twitter(const HttpExchange& request, const std::string& endpoint);
  HttpAnswer LinkedinProfile(const Identity& who);

  MiniHttpServer server_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Identity> codes_;
  std::map<std::string, Identity> refresh_;  // refresh token -> identity
  std::map<std::string, Identity> access_;   // access token -> identity (latest)
  std::set<std::string> refuse_basic_;
  std::map<std::string, std::string> twitter_secrets_;  // token -> secret
  std::string twitter_screen_name_ = "ann";
  std::map<std::string, std::string> linkedin_urls_;  // identity address -> public profile address
  std::vector<std::string> log_;
  int next_ = 1;
};

// The payload of an ID token: base64url without padding, its form holding both "-" and "_".
std::string MakeIdToken(const std::string& email, const std::string& name);

}  // namespace qvx::test
