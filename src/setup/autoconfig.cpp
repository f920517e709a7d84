/*
 * Finds the mail servers for an address and stores the account's settings with them. For a
 * password account the candidates of the address's domain are tried with real logins, incoming
 * then outgoing, and the row is written whether or not they succeed, marked authenticated when
 * both sides do. For an OAuth account no login is tried: the tokens are encrypted, the servers
 * come from the provider's lookup domain and the row is stored as authenticated. Both paths write
 * through Save, which updates a stored row, and pass the saved id to RegisterServers.
 */
#include "setup/autoconfig.hpp"

#include <cstdio>

#include "base/config.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "keys/key_store.hpp"
#include "keys/stored_secret.hpp"
#include "net/smtp.hpp"
#include "setup/catalogue.hpp"
#include "setup/internal.hpp"
#include "store/email_settings.hpp"
#include "sync/sync.hpp"

namespace qvx::setup {
namespace {

// An id without a provider row gives an empty name, which callers test before they overwrite a
// name already found.
std::string ProviderName(std::int64_t provider_server_id) {
  auto p = store::GetEmailProviderProviderByServerId(provider_server_id);
  return p ? p->Name : std::string();
}

// The stored row's id when there is one, so the record replaces it; else an insert.
base::Result<std::int64_t> Save(store::EmailSettings& record, const std::optional<store::EmailSettings>& stored) {
  if (stored) {
    // Set before the update, so a caller can still report the row's id when the update fails.
    record.Id = stored->Id;
    if (auto st = store::UpdateEmailSettingsById(record); !st) return st.error();
    return record.Id;
  }
  return store::AddEmailSettings(record);
}

// Accepts exactly one "@": "a@b" gives the domain "b", while "a@b@c" splits into three parts and
// is refused with `domain` untouched.
bool SplitAddress(const std::string& address, std::string& domain) {
  const auto parts = base::Split(address, "@");
  if (parts.size() != 2) return false;
  domain = parts[1];
  return true;
}

}  // namespace

// Strips either form of the accept-all marker, whatever its case, to leave the plain security
// type; 26 and 11 are the lengths of the two markers. "SSL/TLS (accept all certificates)" is cut
// at position 7 to "SSL/TLS", and "ssl_accept_all", 14 long, is cut to its first 3 characters,
// "ssl".
std::string WithoutAcceptAll(const std::string& security_type) {
  std::string s = security_type;
  // The position found in the lowercase copy is used on `s`, so both must have the same length.
  const std::string lower = base::ToLower(s);
  if (auto pos = lower.find(" (accept all certificates)"); pos != std::string::npos) s.erase(pos, 26);
  if (base::ToLower(s).ends_with("_accept_all")) s.erase(s.size() - 11);
  return s;
}

// An account with its own domain still uses the provider's servers, so for these three the login's
// domain is ignored: provider "google" with a login at example.org looks up the Google setting,
// with gmail.com as its default.
std::string OauthLookupDomain(const std::string& provider, const std::string& login_domain) {
  if (provider == "google") return base::Setting("QVX_GOOGLE_CONSUMER_DOMAIN", "gmail.com");
  if (provider == "microsoft") return base::Setting("QVX_MICROSOFT_CONSUMER_DOMAIN", "outlook.com");
  if (provider == "yahoo") return base::Setting("QVX_YAHOO_CONSUMER_DOMAIN", "yahoo.com");
  return login_domain;
}

namespace {

// One login tried on each candidate server in turn.
struct Login {
  // References, not copies: the caller's strings must outlive the Login.
  const std::string& tag;
  const std::string& address;
  const std::string& password;
};

// The first incoming server that takes the login goes into `record`; false when none does,
// with the last failure in `last_error`.
bool FindIncomingServer(const Login& login, const std::vector<store::EmailProviderServer>& servers,
                        store::EmailSettings& record, std::string& last_error) {
  for (const auto& c : servers) {
    // Filled in before the login is tried, so when every candidate fails the record keeps the last
    // one, and that is what gets stored as not authenticated.
    record.IncomingServerType = "imap";
    record.IncomingServerHost = c.Host;
    record.IncomingServerPort = c.Port;
    record.IncomingSecurityType = WithoutAcceptAll(c.SocketType);
    // The incoming server's name replaces an earlier one; FindOutgoingServer fills the name only
    // when it is still empty.
    if (auto name = ProviderName(c.EmailProviderProviderServerId); !name.empty()) record.EmailProvider = name;
    auto st = sync::ValidateImapServer(static_cast<int>(c.Port), c.Host, record.IncomingSecurityType, login.address,
                                       login.password);
    if (st) {
      log::Info(login.tag, "imap authentication successful");
      return true;
    }
    last_error = st.error().message;
    log::Error(login.tag, "imap authentication failed for the server", st.error(), c.Port, c.Host, c.SocketType);
  }
  return false;
}

// The first outgoing server that takes the login goes into `record`; false when none does,
// with the last failure in `last_error`.
bool FindOutgoingServer(const Login& login, const std::vector<store::EmailProviderServer>& servers,
                        store::EmailSettings& record, std::string& last_error) {
  for (const auto& c : servers) {
    record.OutgoingServerType = "smtp";
    record.OutgoingServerHost = c.Host;
    record.OutgoingServerPort = c.Port;
    record.OutgoingSecurityType = WithoutAcceptAll(c.SocketType);
    if (record.EmailProvider.empty()) record.EmailProvider = ProviderName(c.EmailProviderProviderServerId);
    auto st = net::smtp::ValidateSMTPServer(static_cast<int>(c.Port), c.Host, record.OutgoingSecurityType,
                                            login.address, login.password);
    if (st) {
      log::Info(login.address, "smtp authentication successful");
      return true;
    }
    last_error = st.error().message;
    log::Error(login.tag, "smtp authentication failed for the server", st.error(), c.Port, c.Host, c.SocketType);
  }
  return false;
}

}  // namespace

AutoConfigResult AutoConfigureNonOauthEmailSettings(const std::string& password, const store::EmailAccount& account) {
  const std::string& address = account.EmailAccountEmail;
  const std::string tag = "AutoConfigureNonOauthEmailSettings " + address;
  log::Info(tag, "Started");
  auto encrypted = keys::EncryptEmailPassword(CurrentUserId(), password);
  if (!encrypted) return {0, encrypted.error()};

  store::EmailSettings record;
  record.EmailAccountId = account.Id;
  record.EmailAddress = address;
  record.IncomingUsername = record.OutgoingUsername = address;
  // Encrypted once for both sides, so the two stored values are equal and
  // SameIncomingOutgoingPassword comes out as 1; the logins below use the plain password.
  record.IncomingPassword = record.OutgoingPassword = *encrypted;

  std::string domain;
  if (!SplitAddress(address, domain)) return {0, base::MakeError("Invalid Email")};

  ServerCandidates candidates;
  if (auto found = GetEmailProviderConfigsByQvxApi(domain)) {
    candidates = std::move(*found);
  } else {
    // Not fatal: with no candidates both searches return false at once, `last_error` stays empty,
    // and a row without servers is stored as not authenticated.
    log::Error("Failed to fetch domain info by thunderbird", found.error());
  }

  const Login login{tag, address, password};
  std::string last_error;
  const bool imap_ok = FindIncomingServer(login, candidates.incoming, record, last_error);
  // Run even when the incoming search failed, so the stored row can still hold a working outgoing
  // server.
  const bool smtp_ok = FindOutgoingServer(login, candidates.outgoing, record, last_error);

  std::optional<store::EmailSettings> stored;
  if (auto s = store::GetEmailSettingsByEmailAccountId(account.Id)) stored = *s;
  record.SameIncomingOutgoingPassword = address == record.IncomingUsername &&
                                                record.IncomingUsername == record.OutgoingUsername &&
                                                record.IncomingPassword == record.OutgoingPassword
                                            ? 1
                                            : 0;
  if (imap_ok && smtp_ok) {
    log::Info(address, "AuthenticateIncomingOutgoingServer success");
    record.IsAuthenticated = 1;
    record.FailedLoginAttempt = 0;
    auto id = Save(record, stored);
    if (!id) return {record.Id, id.error()};
    RegisterServers(*id, address);
    return {*id, std::nullopt};
  }
  if (!last_error.empty()) log::Error(tag, "Has auth error", last_error);
  record.IsAuthenticated = 0;
  auto id = Save(record, stored);
  // An id of 0 means the save failed, so RegisterServers is skipped. The caller gets the
  // configured message; the last server error goes to the log.
  const std::int64_t settings_id = id ? *id : 0;
  if (id) RegisterServers(settings_id, address);
  log::Error(tag, "AuthenticateIncomingOutgoingServer error");
  return {settings_id, base::MakeError(base::Config().EmailAccountManualSetupAutoConfigErrorMessage)};
}

AutoConfigResult AutoConfigureOauthEmailSettings(const std::string& provider, const OauthTokenValues& token,
                                                 const std::string& login, const store::EmailAccount& account) {
  std::optional<store::EmailSettings> stored;
  store::EmailSettings record;
  if (auto s = store::GetEmailSettingsByEmailAccountId(account.Id)) {
    stored = *s;
    // Starting from the stored row keeps what this function does not set, such as the passwords,
    // and also the server fields when the lookup lists no host for them.
    record = *s;
  }
  std::string domain;
  if (!SplitAddress(login, domain)) return {0, base::MakeError("Invalid Email")};
  const std::int64_t owner = account.EmailAccountQvxUserId ? account.EmailAccountQvxUserId : CurrentUserId();
  auto access = keys::EncryptStoredSecret(owner, token.AccessToken);
  if (!access) return {0, access.error()};
  auto refresh = keys::EncryptStoredSecret(owner, token.RefreshToken);
  if (!refresh) return {0, refresh.error()};

  record.EmailAccountId = account.Id;
  record.UseOauth = 1;
  record.EmailAddress = account.EmailAccountEmail;
  record.IsAuthenticated = 1;
  record.IncomingUsername = record.OutgoingUsername = login;
  record.AccessToken = *access;
  record.RefreshToken = *refresh;
  record.TokenExpiresAt = token.ExpiresAt;
  record.OauthServiceProvider = provider;
  record.FailedLoginAttempt = 0;

  // A failed lookup returns before Save, so the stored row keeps its old tokens and servers.
  auto servers = GetEmailProviderConfigByQvxApi(OauthLookupDomain(provider, domain));
  if (!servers) {
    std::printf("Autoconfig error\n%s\n", servers.error().message.c_str());
    std::fflush(stdout);
    return {0, servers.error()};
  }
  if (auto it = servers->find("incoming"); it != servers->end() && !it->second.Host.empty()) {
    record.IncomingServerType = "imap";
    record.IncomingServerHost = it->second.Host;
    record.IncomingServerPort = it->second.Port;
    record.IncomingSecurityType = WithoutAcceptAll(it->second.SocketType);
    if (auto name = ProviderName(it->second.EmailProviderProviderServerId); !name.empty()) record.EmailProvider = name;
  }
  if (auto it = servers->find("outgoing"); it != servers->end() && !it->second.Host.empty()) {
    record.OutgoingServerType = "smtp";
    record.OutgoingServerHost = it->second.Host;
    record.OutgoingServerPort = it->second.Port;
    record.OutgoingSecurityType = WithoutAcceptAll(it->second.SocketType);
    if (record.EmailProvider.empty()) record.EmailProvider = ProviderName(it->second.EmailProviderProviderServerId);
  }
  auto id = Save(record, stored);
  if (!id) return {0, id.error()};
  RegisterServers(*id, account.EmailAccountEmail);
  return {*id, std::nullopt};
}

}  // namespace qvx::setup
