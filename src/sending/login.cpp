/*
 * Turns the stored settings of a mail account into an outgoing login and tries it against the
 * server. LoadOutgoingLogin decrypts the one secret the account uses, and ProveOutgoingLogin
 * probes with it and turns to RenewToken only when the server refuses an OAuth login. `settings`
 * and `login` are changed in place, so a caller must go on with the same objects after a success.
 * IsAuthenticated in the stored settings follows the outcome: 0 after a refusal, 1 after a
 * renewal.
 */
#include "net/smtp.hpp"
#include "sending/login.hpp"

#include "base/log.hpp"
#include "keys/key_store.hpp"
#include "keys/stored_secret.hpp"
#include "sending/delivery.hpp"
#include "session/events.hpp"
#include "setup/oauth.hpp"
#include "store/email_settings.hpp"

namespace qvx::sending {

namespace log = base::log;

std::unique_ptr<net::sasl::Client> OutgoingLogin::Mechanism() const {
  if (!oauth) return nullptr;
  return net::sasl::NewXoauth2Client(username, access_token);
}

base::Result<OutgoingLogin> LoadOutgoingLogin(std::int64_t owner, const store::EmailSettings& settings,
                                              const std::string& tag) {
  OutgoingLogin login;
  login.address = settings.OutgoingServerHost + ":" + std::to_string(settings.OutgoingServerPort);
  login.security = settings.OutgoingSecurityType;
  login.username = settings.OutgoingUsername;
  login.oauth = settings.UseOauth == 1;
  // OAuth tokens are stored like passwords: encrypted for the account's owner.
  auto secret = login.oauth ? keys::ReadStoredSecret(owner, settings.AccessToken)
                            : keys::DecryptEmailPassword(owner, settings.OutgoingPassword);
  if (!secret) {
    log::Error(tag, "Netpgp decrypt password failed:", secret.error().message);
    return secret.error();
  }
  (login.oauth ? login.access_token : login.password) = std::move(*secret);
  return login;
}

namespace {

// A new token from the stored refresh token, stored encrypted; the new access token in the clear.
base::Result<std::string> RenewToken(const store::EmailAccount& account, store::EmailSettings& settings) {
  const std::int64_t owner = account.EmailAccountQvxUserId;
  auto refresh = keys::ReadStoredSecret(owner, settings.RefreshToken);
  if (!refresh) return refresh.error();
  auto fresh = setup::GetClientAccessTokenByRefreshToken(settings.GetOauthProvider(), *refresh);
  if (!fresh) return fresh.error();
  auto access = keys::EncryptStoredSecret(owner, fresh->AccessToken);
  if (!access) return access.error();
  // A renewal without a new refresh token keeps the stored one.
  std::string stored_refresh = settings.RefreshToken;
  // The provider may leave out the refresh token; sealing an empty one would overwrite the stored
  // token and make the next renewal impossible.
  if (!fresh->RefreshToken.empty()) {
    auto sealed = keys::EncryptStoredSecret(owner, fresh->RefreshToken);
    if (!sealed) return sealed.error();
    stored_refresh = std::move(*sealed);
  }
  // The settings change only after every decryption, request and encryption has succeeded, so a
  // failure above leaves the old tokens untouched.
  settings.AccessToken = std::move(*access);
  settings.RefreshToken = std::move(stored_refresh);
  settings.TokenExpiresAt = fresh->ExpiryUnix();
  settings.IsAuthenticated = 1;
  if (auto st = store::UpdateEmailSettingsById(settings); !st) return st.error();
  return fresh->AccessToken;
}

}  // namespace

base::Status ProveOutgoingLogin(const store::EmailAccount& account, store::EmailSettings& settings,
                                OutgoingLogin& login, const std::string& tag) {
  auto mechanism = login.Mechanism();
  auto probe = net::smtp::ValidateSMTPConnection(login.address, login.security, mechanism.get(), login.username,
                                                 login.password, net::smtp::Options{});
  if (probe) return {};
  const bool refused = IsLoginRefused(probe.error());
  if (refused) {
    settings.IsAuthenticated = 0;
    // A failure to store the mark is only logged, so that the caller still gets the outcome of the
    // login itself.
    if (auto st = store::UpdateEmailSettingsById(settings); !st) {
      log::Error(tag, "storing the unauthenticated settings failed", st.error().message);
    }
  }
  // Password accounts stop here on any failure, and OAuth accounts on a network or TLS failure,
  // where a new token would not help.
  if (!login.oauth || !refused) {
    log::Error(tag, "outgoing server authentication failed:", probe.error().message);
    return probe;
  }
  log::Error(tag, "Oauth failed: for ", login.username, probe.error().message);
  auto renewed = RenewToken(account, settings);
  if (!renewed) {
    log::Error(tag, "errRefreshToken", renewed.error().message);
    session::BroadcastEmailAuthenticationFailed(account.Id, account.EmailAccountEmail, true);
    return renewed.error();
  }
  // The new token is not probed again. `mechanism` above was built with the old one, so the caller
  // has to build another through Mechanism().
  login.access_token = std::move(*renewed);
  return {};
}

}  // namespace qvx::sending
