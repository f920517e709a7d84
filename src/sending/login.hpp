#pragma once
// The outgoing login of a mail account as the sends and the delivery use it: the account's
// credentials in the clear (password, or OAuth access token), the login test against the
// outgoing server, and one OAuth token renewal when the server refuses the token.
#include <memory>
#include <string>

#include "base/result.hpp"
#include "net/sasl.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"

namespace qvx::sending {

struct OutgoingLogin {
  std::string address;       // "host:port"
  std::string security;      // the settings' outgoing security type
  std::string username;
  std::string password;      // password accounts
  std::string access_token;  // OAuth accounts
  bool oauth = false;

  // XOAUTH2 for an OAuth account; null for a password account (the SMTP client then picks
  // LOGIN or PLAIN).
  std::unique_ptr<net::sasl::Client> Mechanism() const;
};

// The credentials of the settings, their stored secret decrypted with the owner's password
// key pair. Logs "Netpgp decrypt password failed:" when that fails.
base::Result<OutgoingLogin> LoadOutgoingLogin(std::int64_t owner, const store::EmailSettings& settings,
                                              const std::string& tag);

// Tests the login. Only the server refusing it marks the settings unauthenticated (a network
// or TLS failure just fails). An OAuth account then renews its token once: a failed renewal
// pushes "EMAIL_AUTHENTICATION_FAILED" and fails; a renewal stores the new tokens, encrypted,
// marks the settings authenticated again and puts the new access token into `login`.
base::Status ProveOutgoingLogin(const store::EmailAccount& account, store::EmailSettings& settings,
                                OutgoingLogin& login, const std::string& tag);

}  // namespace qvx::sending
