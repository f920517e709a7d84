#pragma once
// Server settings of an account (table email_settings) and the provider predicates.
#include <cstdint>
#include <string>

#include "store/mapper.hpp"

namespace qvx::store {

struct EmailSettings {
  std::int64_t Id = 0;
  std::int64_t EmailAccountId = 0;
  std::int64_t QvxIncomingId = 0;
  std::int64_t QvxOutgoingId = 0;
  std::string EmailAddress;
  std::string IncomingUsername;
  std::string IncomingPassword;
  std::string IncomingServerType;
  std::string IncomingServerHost;
  std::int64_t IncomingServerPort = 0;
  std::string IncomingSecurityType;
  std::string OutgoingUsername;
  std::string OutgoingPassword;
  std::string OutgoingServerType;
  std::string OutgoingServerHost;
  std::int64_t OutgoingServerPort = 0;
  std::string OutgoingSecurityType;
  std::int64_t IsAuthenticated = 0;
  std::int64_t UseOauth = 0;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t TokenExpiresAt = 0;
  std::string OauthServiceProvider;
  std::int64_t FailedLoginAttempt = 0;
  std::int64_t SameIncomingOutgoingPassword = 0;
  std::string EmailProvider;

  static const Table<EmailSettings>& Schema();

  bool IsYahoo() const;
  bool IsOutlook() const;
  bool ForceTLS12() const;
  bool CopyEmailToSentFolder() const;
  bool ForceExpunge() const;
  std::string GetInboxFolderName() const { return "INBOX"; }
  bool UseTlsDialer() const;
  bool SkipVerification() const;
  std::string GetOauthProvider() const;
};

// True when the security type's lower-case form contains "accept all certificates".
bool SkipVerification(const std::string& security_type);

// The provider values the predicates compare with; each is a setting (see the .cpp).
struct ProviderValues {
  std::string YahooImapHost, AolImapHost, QvxImapHost, Microsoft365ImapHost, OutlookImapHost;
  std::string GoogleProviderName, OutlookProviderName, HotmailProviderName, AolProviderName, YahooProviderName;
};
const ProviderValues& Providers();

Result<std::int64_t> AddEmailSettings(EmailSettings& s);
Result<EmailSettings> GetEmailSettingsById(std::int64_t id);
Status UpdateEmailSettingsById(const EmailSettings& s);
// Raises the failed-login count by one in the row itself, never from an older copy of it.
Status IncrementFailedLoginAttempt(std::int64_t settings_id);
Status DeleteEmailSettings(std::int64_t id);
Result<EmailSettings> GetEmailSettingsByEmailAccountId(std::int64_t email_account_id);

// The service's legacy server codes as display names: "imap"/"smtp" (any case) become
// "Incoming"/"Outgoing"; "ssl", "ssl_accept_all", "starttls", "starttls_accept_all" and
// "plain" (exact) become "SSL/TLS", "SSL/TLS (Accept all certificates)", "STARTTLS",
// "STARTTLS (Accept all certificates)" and "None".
std::string LegacyServerTypeName(const std::string& server_type);
std::string LegacySecurityLevelName(const std::string& level);

}  // namespace qvx::store
