#pragma once
// The built-in configuration record, copied into Config() at start, and the run-time keys.
// Secrets and endpoints whose values are ours to choose are settings (QVX_...) read once by
// LoadConfiguration(), with the built-in value as the default.
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace qvx::base {

struct Configuration {
  std::string AppName = "Quorvex";
  std::string AppBundleIdentifier = "com.velmora.quorvex";
  std::string Version = "2.2.3";
  std::string RunMode = "prod";
  std::string ServerName = "QuorvexServer";
  std::int64_t HTTPPort = 59269;
  bool Autorender = true;
  bool Copyrequestbody = true;
  bool EnableDocs = true;
  std::int64_t ApiPaginationItem = 25;
  std::string NoAvatarUrl = "/static/assets/no_avatar.png";
  std::string VersionUpdateIcon = "/static/assets/icon_notify.png";
  std::string QvxTimeFormat = "2006-01-02T15:04:05Z07:00";
  std::string Oauth2TimeFormat = "2006-01-02T15:04:05.999999999Z07:00";
  std::int64_t ContactPageSize = 20;
  std::int64_t EmailListTextLimit = 500;
  std::string EncryptedByQuorvexText = "Encrypted by Quorvex";
  std::string DefaultSignatureText;
  std::string FriendshipRequestedNotificationText = "%s wants to be your secure contact.";
  std::string FriendshipAcceptedNotificationText = "%s accepted your secure contact request.";
  bool EnableAdmin = false;
  std::string EmailAccountSetupErrorMessage =
      "We had an issue setting up your email account. Check your password and /or settings and try "
      "again. If it still doesn't work, check out the <b>Support</b> section of the app.";
  std::string EmailAccountManualSetupErrorMessage =
      "We were unable to connect to your email provider. You may want to verify the exact settings "
      "required by them, as well as your correct username and password for this email account.";
  std::string EmailAccountManualSetupAutoConfigErrorMessage;  // built from SupportEmail
  std::string CheckForUpdateUrl = "https://www.quorvex.example/webapp/mac/update.xml";
  std::string ThunderbirdAutoconfigUrl = "https://autoconfig.thunderbird.net/v1.1/";
  std::string NewVersionAvailableHeader = "New Version Available";
  std::string NewVersionAvailableContent =
      "You are currently using - %s <br> Please Download The Latest Version %s";
  std::int64_t ContactFetchingInterval = 10;
  std::int64_t NotificationFetchingInterval = 2;
  std::int64_t DeviceNotificationProcessInterval = 1;
  std::string WebDashboardUrlPrefix = "https://www.quorvex.example/";
  std::uint32_t EmailPerPage = 50;
  std::uint32_t PrefetchEmailCount = 100;
  std::string CheckEmailTaskInterval = "0/5 * * * * *";
  double MaxAttachmentSize = 25.0;
  std::string UserDir = ".qvx";
  std::string DefaultGlobalFont = "sans-serif";
  std::string SentryDsn;
  std::string SupportEmail = "support@quorvex.example";

  struct RestApiConfig {
    std::string ClientId;
    std::string ClientSecret;
    std::int64_t TimeOut = 360;
  } RestApi;

  struct QvxRestApiConfig {
    std::string BaseUrl = "https://api.quorvex.example/";
    std::string ClientId;
    std::string ClientSecret;
  } QvxRestApi;

  struct SessionConfig {
    bool SessionOn = true;
    bool EnableSetCookie = true;
    std::string SessionName = "qvxsessionid";
    std::int64_t SessionGCMaxLifetime = 3600;
    std::string SessionProvider = "memory";
    std::string ProviderConfig = "./tmp";
  } Session;

  struct LogConfig {
    bool LogEnabled = true;
  } Log;

  struct OauthProvider {
    std::string ClientId;
    std::string ClientSecret;
    std::string AppId;
    std::string ConsumerKey;
    std::string ConsumerSecret;
    std::string ImapHost;
    std::string FeedsContactsUrl;
    std::string ProfileUrl;
    std::string TokenUrl;
    std::string RequestAuthUrl;
    std::string AuthorizedCallbackUrl;
  };
  struct OauthConfig {
    OauthProvider Google, Microsoft, Yahoo, Facebook, Twitter, Linkedin, Aol;
  } Oauth;

  struct QvxInstallationConfig {
    std::string AppIdentifier = "com.pellucor.velmora_quorvex_webapi.debug";
    std::string AppName = "Quorvex";
    std::string ApiVersion = "1.0";
  } QvxInstallation;
};

// The process-wide record; read-only after LoadConfiguration().
const Configuration& Config();
// Copies the built-in record (with the QVX_... settings applied) into Config().
void LoadConfiguration();
// Tests: replace the record.
void SetConfigForTesting(const Configuration& config);

// Run-time keys: BuildMode, AppUserConfigDir, AppUserCacheDir, AppUserLogDir, CommitId,
// qvx_mail_dir, qvx_signature_attachment_dir, address_book_avatar_dir.
void SetRuntimeKey(const std::string& key, const std::string& value);
std::string GetRuntimeKey(const std::string& key);

// HOME + "/Library/Application Support". With HOME unset, the home folder from the password
// database; "$HOME is not defined" when there is none.
Result<std::string> UserHomeDir();
Result<std::string> UserConfigDir();

}  // namespace qvx::base
