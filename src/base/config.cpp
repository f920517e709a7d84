/*
 * Holds the process's configuration record, a small table of keys set at run time, and the lookup
 * of the user's home and configuration directories. BuiltIn() makes a record from defaults and
 * QVX_ settings; Config() fills the global one on first use, and LoadConfiguration() or
 * SetConfigForTesting() replaces it whole. The three share one once-flag, so a lazy first fill
 * cannot overwrite a record installed earlier. The record and the key table have separate locks.
 */
#include "base/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/log.hpp"
#include "base/settings.hpp"

namespace qvx::base {
namespace {

std::shared_mutex config_mu;  // guards config
Configuration config;

std::mutex keys_mu;  // guards runtime_keys
std::map<std::string, std::string> runtime_keys;

// The built-in record with every secret and endpoint taken from its QVX_... setting.
Configuration BuiltIn() {
  Configuration c;
  // The member's own default is passed as the fallback, so a setting that is not given leaves the
  // record's value as it was.
  c.RunMode = Setting("QVX_RUN_MODE", c.RunMode);
  // Read before the Google callback address below, which contains this port.
  c.HTTPPort = SettingInt("QVX_HTTP_PORT", c.HTTPPort);
  c.CheckForUpdateUrl = Setting("QVX_UPDATE_FEED_URL", c.CheckForUpdateUrl);
  c.WebDashboardUrlPrefix = Setting("QVX_DASHBOARD_URL", c.WebDashboardUrlPrefix);
  c.SentryDsn = Setting("QVX_SENTRY_DSN", c.SentryDsn);
  // Has to come before the setup error message, which copies the address into its text; a later
  // change to SupportEmail would not reach that message.
  c.SupportEmail = Setting("QVX_SUPPORT_EMAIL", c.SupportEmail);
  c.Session.SessionName = Setting("QVX_SESSION_COOKIE", c.Session.SessionName);
  c.EmailAccountManualSetupAutoConfigErrorMessage =
      "Bummer. \xF0\x9F\x98\xA2 &nbsp;Although we followed standards to the letter, many email providers have "
      "little idiosyncrasies that must be dealt with. Frustrating, we know!<br><br>\n\t\t\tPlease recheck your "
      "settings. We\xE2\x80\x99re also collecting info on providers on our website and forums that may help. If no "
      "luck, feel free to write us at " +
      c.SupportEmail + " and we\xE2\x80\x99ll see if we can assist.";

  // The local interface's credentials as a client of the local API.
  c.RestApi.ClientId = Setting("QVX_APP_CLIENT_ID", "5f0c7a4e9b2d41c8a3e6f1d07b9c2e485a1f3d6c8e0b7a294d5c1e6f3a8b0d27");
  c.RestApi.ClientSecret =
      Setting("QVX_APP_CLIENT_SECRET", "c3ee5864400b6fd0888bee2b30c7dc62c44eb7edd25cf00869b723aba397e6ff");

  c.QvxRestApi.BaseUrl = Setting("QVX_SERVICE_URL", c.QvxRestApi.BaseUrl);
  c.QvxRestApi.ClientId =
      Setting("QVX_SERVICE_CLIENT_ID", "9a4d2f7c1e8b3a6d0f5c2e9b7a1d4f8c3e6b0a9d2f5c8e1b4a7d0f3c6e9b2a5d");
  c.QvxRestApi.ClientSecret =
      Setting("QVX_SERVICE_CLIENT_SECRET", "2e7512e34e9c36eda1b5a032aec46f127cde00e56e7255cb49e6f441686504ba");

  const std::string site = Setting("QVX_SITE_URL", "https://www.quorvex.example");
  const std::string callback = site + "/callback";
  auto& o = c.Oauth;
  o.Google.ClientId = Setting("QVX_GOOGLE_CLIENT_ID", "");
  o.Google.ClientSecret = Setting("QVX_GOOGLE_CLIENT_SECRET", "");
  o.Google.ImapHost = "imap.gmail.com:993";
  o.Google.FeedsContactsUrl = "https://www.google.com/m8/feeds/contacts/default/full";
  o.Google.ProfileUrl = "https://www.googleapis.com/oauth2/v3/userinfo";
  o.Google.AuthorizedCallbackUrl = "http://localhost:" + std::to_string(c.HTTPPort);
  o.Microsoft.ClientId = Setting("QVX_MICROSOFT_CLIENT_ID", "");
  o.Microsoft.ClientSecret = Setting("QVX_MICROSOFT_CLIENT_SECRET", "");
  o.Microsoft.ImapHost = "outlook.office365.com:993";
  o.Microsoft.FeedsContactsUrl = "https://graph.microsoft.com/v1.0/me/contacts";
  o.Microsoft.ProfileUrl = "https://graph.microsoft.com/v1.0/me";
  o.Microsoft.AuthorizedCallbackUrl = callback;
  o.Yahoo.ClientId = Setting("QVX_YAHOO_CLIENT_ID", "");
  o.Yahoo.ClientSecret = Setting("QVX_YAHOO_CLIENT_SECRET", "");
  o.Yahoo.ImapHost = "imap.mail.yahoo.com:993";
  o.Yahoo.ProfileUrl = "https://api.login.yahoo.com/openid/v1/userinfo";
  o.Yahoo.TokenUrl = "https://api.login.yahoo.com/oauth2/get_token";
  o.Yahoo.AuthorizedCallbackUrl = callback;
  o.Facebook.AppId = Setting("QVX_FACEBOOK_APP_ID", "");
  o.Twitter.ConsumerKey = Setting("QVX_TWITTER_CONSUMER_KEY", "");
  o.Twitter.ConsumerSecret = Setting("QVX_TWITTER_CONSUMER_SECRET", "");
  o.Twitter.AuthorizedCallbackUrl = callback;
  o.Linkedin.ClientId = Setting("QVX_LINKEDIN_CLIENT_ID", "");
  o.Linkedin.ClientSecret = Setting("QVX_LINKEDIN_CLIENT_SECRET", "");
  o.Linkedin.AuthorizedCallbackUrl = callback;
  o.Linkedin.ProfileUrl = "https://api.linkedin.com/v2/me";
  o.Aol.ClientId = Setting("QVX_AOL_CLIENT_ID", "");
  o.Aol.ClientSecret = Setting("QVX_AOL_CLIENT_SECRET", "");
  o.Aol.RequestAuthUrl = "https://api.login.aol.com/oauth2/request_auth";
  o.Aol.TokenUrl = "https://api.login.aol.com/oauth2/get_token";
  o.Aol.AuthorizedCallbackUrl = callback + "/";
  o.Aol.ProfileUrl = "https://api.login.aol.com/openid/v1/userinfo";
  return c;
}

// Marks that the record has had its first fill, whichever of the three functions below did it.
std::once_flag built_in_once;

}  // namespace

// Returns a reference to the one global record, not a copy, so a caller that keeps it sees the
// values of a later replacement.
const Configuration& Config() {
  // Readers before LoadConfiguration() still see the built-in record.
  std::call_once(built_in_once, [] {
    // This exclusive lock ends with the lambda, before the shared lock below is taken. A
    // shared_mutex is not recursive, so holding both on one thread would deadlock.
    std::unique_lock lock(config_mu);
    config = BuiltIn();
  });
  std::shared_lock lock(config_mu);
  return config;
}

void LoadConfiguration() {
  log::Info("LoadConfiguration");
  // Uses up the flag without doing anything, so that the next Config() does not build the record a
  // second time. If the flag is already used, this has no effect.
  std::call_once(built_in_once, [] {});
  std::unique_lock lock(config_mu);
  // Built while the exclusive lock is held, so nothing that BuiltIn() calls may call Config(). A
  // repeated load reads the settings again and discards any record put in for testing.
  config = BuiltIn();
}

void SetConfigForTesting(const Configuration& c) {
  // Without this, the first Config() after the call would replace the test's record with the
  // built-in one.
  std::call_once(built_in_once, [] {});
  std::unique_lock lock(config_mu);
  config = c;
}

void SetRuntimeKey(const std::string& key, const std::string& value) {
  std::lock_guard lock(keys_mu);
  // Inserts a new key or overwrites the value of an existing one.
  runtime_keys[key] = value;
}

std::string GetRuntimeKey(const std::string& key) {
  std::lock_guard lock(keys_mu);
  auto it = runtime_keys.find(key);
  // A key that was never set and one set to an empty string give the same result. The value is
  // copied while the lock is held.
  return it == runtime_keys.end() ? std::string() : it->second;
}

Result<std::string> UserHomeDir() {
  // An empty HOME counts as unset and goes on to the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  // HOME unset: the password database still knows the account's home.
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  // A return of 0 with a null result means that the user has no entry, so both are tested. pw_dir
  // points into buf, hence the copy into a string before returning. An entry too large for buf is
  // reported as an error and ends in the message below.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return MakeError("$HOME is not defined");
}

// Only composes the macOS path, for example "/Users/ana/Library/Application Support"; it neither
// checks nor creates the directory. A failed home lookup is passed on unchanged.
Result<std::string> UserConfigDir() {
  auto home = UserHomeDir();
  if (!home) return home.error();
  return *home + "/Library/Application Support";
}

}  // namespace qvx::base
