#pragma once
// Automatic configuration of an account's servers: by password (catalogue candidates tried
// in order with a real login on each side) or from an OAuth token (one server per side, no
// login test). Also the one place where OAuth tokens are stored and read: encrypted with the
// user's password key pair, like passwords.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "store/email_account.hpp"

namespace qvx::setup {

// A settings row id with the configuration's error, if any (a failed password configuration
// still stores its row).
struct AutoConfigResult {
  std::int64_t settings_id = 0;
  std::optional<base::Error> error;
};

AutoConfigResult AutoConfigureNonOauthEmailSettings(const std::string& password, const store::EmailAccount& account);

struct OauthTokenValues {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresAt = 0;  // Unix seconds, 0 when unknown
};
// provider: "google", "microsoft", "yahoo" or "aol".
AutoConfigResult AutoConfigureOauthEmailSettings(const std::string& provider, const OauthTokenValues& token,
                                                 const std::string& login, const store::EmailAccount& account);

// A catalogue or service security type without its accept-all form: certificate checks are
// only ever switched off by the user's own manual settings.
std::string WithoutAcceptAll(const std::string& security_type);

// The lookup domain of an OAuth provider: its consumer domain (settings) for "google",
// "microsoft" and "yahoo", else the login's own domain.
std::string OauthLookupDomain(const std::string& provider, const std::string& login_domain);

}  // namespace qvx::setup
