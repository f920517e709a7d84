/*
 * Stores an account's server settings and answers questions about its provider from them. The
 * predicates are computed on each call from the host, provider or security text in the row, most
 * of them by comparing it with the values Providers() loads on first use. Those comparisons are
 * exact and case-sensitive, whereas the security type is put in lower case first. The two Legacy
 * functions turn service codes into the display names that the security checks understand.
 */
#include "store/email_settings.hpp"

#include "base/settings.hpp"
#include "base/text.hpp"

namespace qvx::store {

const Table<EmailSettings>& EmailSettings::Schema() {
  using S = EmailSettings;
  static const Table<S> table("email_settings", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, EmailAccountId),
      QVX_FIELD(S, QvxIncomingId),
      QVX_FIELD(S, QvxOutgoingId),
      QVX_FIELD(S, EmailAddress).Size(128),
      QVX_FIELD(S, IncomingUsername).Size(128),
      QVX_FIELD(S, IncomingPassword).Size(128),
      QVX_FIELD(S, IncomingServerType).Size(128),
      QVX_FIELD(S, IncomingServerHost).Size(128),
      QVX_FIELD(S, IncomingServerPort),
      QVX_FIELD(S, IncomingSecurityType),
      QVX_FIELD(S, OutgoingUsername).Size(128),
      QVX_FIELD(S, OutgoingPassword).Size(128),
      QVX_FIELD(S, OutgoingServerType).Size(128),
      QVX_FIELD(S, OutgoingServerHost).Size(128),
      QVX_FIELD(S, OutgoingServerPort),
      QVX_FIELD(S, OutgoingSecurityType),
      QVX_FIELD(S, IsAuthenticated),
      QVX_FIELD(S, UseOauth),
      QVX_FIELD(S, AccessToken).Size(128),
      QVX_FIELD(S, RefreshToken).Size(128),
      QVX_FIELD(S, TokenExpiresAt),
      QVX_FIELD(S, OauthServiceProvider).Size(128),
      QVX_FIELD(S, FailedLoginAttempt),
      QVX_FIELD(S, SameIncomingOutgoingPassword),
      QVX_FIELD(S, EmailProvider).Size(128),
  }, {Index({"email_account_id"})});
  return table;
}

// The values are matched to the members of ProviderValues by position, so their order must follow
// the declaration. All are strings, and a swapped pair would compile and make the predicates test
// the wrong provider. A setting changed after the first call has no effect until the next start.
const ProviderValues& Providers() {
  // Read once; the values only name providers, the predicates compare with them.
  static const ProviderValues v{
      base::Setting("QVX_YAHOO_IMAP_HOST", "imap.mail.yahoo.com"),
      base::Setting("QVX_AOL_IMAP_HOST", "imap.aol.com"),
      base::Setting("QVX_QVX_IMAP_HOST", "imap.quorvex.example"),
      base::Setting("QVX_MICROSOFT365_IMAP_HOST", "outlook.office365.com"),
      base::Setting("QVX_OUTLOOK_IMAP_HOST", "imap-mail.outlook.com"),
      base::Setting("QVX_GOOGLE_PROVIDER_NAME", "Gmail"),
      base::Setting("QVX_OUTLOOK_PROVIDER_NAME", "Outlook.com"),
      base::Setting("QVX_HOTMAIL_PROVIDER_NAME", "Hotmail"),
      base::Setting("QVX_AOL_PROVIDER_NAME", "AOL Mail"),
      base::Setting("QVX_YAHOO_PROVIDER_NAME", "Yahoo Mail"),
  };
  return v;
}

// True for three hosts, not just Yahoo's: the AOL and Qvx hosts count as well. ForceTLS12 leaves
// out the Qvx host, so the two are not interchangeable.
bool EmailSettings::IsYahoo() const {
  const auto& p = Providers();
  return IncomingServerHost == p.YahooImapHost || IncomingServerHost == p.QvxImapHost ||
         IncomingServerHost == p.AolImapHost;
}

// Tests the Microsoft 365 host only; ForceExpunge also accepts the separate Outlook host.
bool EmailSettings::IsOutlook() const { return IncomingServerHost == Providers().Microsoft365ImapHost; }

bool EmailSettings::ForceTLS12() const {
  const auto& p = Providers();
  return IncomingServerHost == p.YahooImapHost || IncomingServerHost == p.AolImapHost;
}

bool EmailSettings::ForceExpunge() const {
  const auto& p = Providers();
  return IncomingServerHost == p.OutlookImapHost || IncomingServerHost == p.Microsoft365ImapHost;
}

// Anything but "plain" and "none" gives true, including an empty or unknown type. The code "plain"
// and its display name "None" both give false.
bool EmailSettings::UseTlsDialer() const {
  std::string t = base::ToLower(IncomingSecurityType);
  return t != "plain" && t != "none";
}

// Looks for the display wording, not the service code. "SSL/TLS (Accept all certificates)" gives
// true, but the raw code "ssl_accept_all" has underscores and gives false, so codes must go
// through LegacySecurityLevelName first.
bool SkipVerification(const std::string& security_type) {
  return base::ToLower(security_type).find("accept all certificates") != std::string::npos;
}

// Only the incoming security type is looked at; for the outgoing one, call the free function. The
// store:: prefix is needed because the plain name would find this member, which takes no argument.
bool EmailSettings::SkipVerification() const { return store::SkipVerification(IncomingSecurityType); }

std::string EmailSettings::GetOauthProvider() const {
  const auto& p = Providers();
  // Returning early keeps an account without a provider from matching a provider name that was set
  // to an empty text. The result is also empty when no name matches.
  if (EmailProvider.empty()) return "";
  if (EmailProvider == p.AolProviderName) return "aol";
  if (EmailProvider == p.YahooProviderName) return "yahoo";
  if (EmailProvider == p.HotmailProviderName || EmailProvider == p.OutlookProviderName) return "microsoft";
  if (EmailProvider == p.GoogleProviderName) return "google";
  return "";
}

bool EmailSettings::CopyEmailToSentFolder() const {
  const auto& p = Providers();
  // A known provider name decides before the host does: "Gmail" gives false on any host. "Yahoo
  // Mail" is not in this list and is settled by the host check below. The AOL host is tested only
  // when the provider is empty.
  if (!EmailProvider.empty()) {
    if (EmailProvider == p.GoogleProviderName || EmailProvider == p.OutlookProviderName ||
        EmailProvider == p.HotmailProviderName || EmailProvider == p.AolProviderName) {
      return false;
    }
    return IncomingServerHost != p.YahooImapHost;
  }
  // The hosts whose servers file sent mail themselves.
  return IncomingServerHost != p.YahooImapHost && IncomingServerHost != p.AolImapHost;
}

Result<std::int64_t> AddEmailSettings(EmailSettings& s) { return Add(s); }
Result<EmailSettings> GetEmailSettingsById(std::int64_t id) { return GetById<EmailSettings>(id); }
Status UpdateEmailSettingsById(const EmailSettings& s) { return UpdateById(s); }
Status DeleteEmailSettings(std::int64_t id) { return DeleteById<EmailSettings>(id); }

// The key is the member name from the schema, not the column name email_account_id.
Result<EmailSettings> GetEmailSettingsByEmailAccountId(std::int64_t email_account_id) {
  return GetBy<EmailSettings>({{"EmailAccountId", email_account_id}});
}

// An unknown type comes back as it was given, not in lower case: "IMAP" becomes "Incoming" while
// "POP3" stays "POP3". Applying the function to its own result changes nothing.
std::string LegacyServerTypeName(const std::string& server_type) {
  std::string t = base::ToLower(server_type);
  if (t == "imap") return "Incoming";
  if (t == "smtp") return "Outgoing";
  return server_type;
}

// Unlike the server type, the code must match exactly, so "SSL" is returned unchanged. Names
// already translated pass through as they are.
std::string LegacySecurityLevelName(const std::string& level) {
  if (level == "ssl") return "SSL/TLS";
  if (level == "ssl_accept_all") return "SSL/TLS (Accept all certificates)";
  if (level == "starttls") return "STARTTLS";
  if (level == "starttls_accept_all") return "STARTTLS (Accept all certificates)";
  if (level == "plain") return "None";
  return level;
}

Status IncrementFailedLoginAttempt(std::int64_t settings_id) {
  // The database does the addition, so two calls that overlap both count: 3 becomes 5, where two
  // writes of a value read earlier could leave 4. Only a failed statement is reported; an id that
  // matches no row is not.
  auto n = Exec("UPDATE email_settings SET failed_login_attempt = failed_login_attempt + 1 WHERE id = ?",
                {Value(settings_id)});
  if (!n) return n.error();
  return {};
}

}  // namespace qvx::store
