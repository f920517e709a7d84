#pragma once
// What the session room asks of the rest of the program without including it: the scheduled
// tasks, the request queues, the live web sessions, synchronisation, the contacts, the key
// work and the providers' sign-ins of the social links. Start-up passes one set
// (app/session_wiring.cpp); tests pass their recorders the same way. An empty entry is skipped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "jobs/request_queues.hpp"
#include "service/records.hpp"
#include "store/email_account.hpp"
#include "store/notification.hpp"
#include "store/qvx_user.hpp"
#include "web/session.hpp"

namespace qvx::session {

// The unread messages of one mail account, as the account pages list them.
struct AccountUnread {
  std::int64_t EmailAccountId = 0;
  std::int64_t Total = 0;
};

struct ScheduledTasks {
  // Sign-in; interval -1: no settings. `after_mail_tasks` runs between the mail chains and
  // the other tasks.
  std::function<void(std::int64_t interval, const std::function<void()>& after_mail_tasks)> RestartScheduledTasks;
  std::function<void(std::int64_t interval)> ResetMailTasks;  // a changed check interval
  std::function<void()> StopScheduledTasks;                   // logout and account deletion
  // Waits for running jobs to end; true when they all did in time.
  std::function<bool(std::chrono::milliseconds limit)> WaitForRunningTasks;
};

struct RequestQueues {
  std::function<void(std::int64_t user, const std::string& triggered_by)> PublishEmailRequest;
  std::function<void(std::int64_t user, const std::string& triggered_by)> PublishEncryptedEmailRequest;
  std::function<void(std::int64_t user)> PublishContactRequest;
  // The device notification feed's workers.
  std::function<void(const jobs::SingleContactRequestEvent&)> PublishSingleContactRequest;
  std::function<void(const jobs::PendingNotificationProcessRequestEvent&)> PublishPendingNotificationProcess;
};

// Synchronisation, reading and the provider catalogue.
struct MailWork {
  std::function<void(std::int64_t user)> StartImapIdle;
  std::function<void()> DeleteAllEmailAccountImapIdleConnection;
  std::function<void()> DeleteAllImapConnectionPools;
  // The signed-in user's unread counts per mail account.
  std::function<std::vector<AccountUnread>()> UnreadEmailCounts;
  // The interface event of a new version notification.
  std::function<void(const store::QvxNotification& notification)> BroadcastVersionUpdateNotification;
  std::function<void()> SyncPopularEmailProviders;
  // What goes with a mail account the service no longer lists, once its row is deleted: its
  // watches, its connection pool, its folders, copies and conversations, its mail folder.
  std::function<void(const store::EmailAccount& account)> RemoveAccountData;
};

struct ContactWork {
  // Fetches and stores one contact.
  std::function<base::Status(std::int64_t contact)> FetchSingleContact;
  // The contact import of one relation; returns the service's status. Empty: the device
  // notification feed leaves its rows pending.
  std::function<int(const std::string& relation)> ImportAllContactsByType;
  // The user's contacts of one trust level ("full", "partial") that match the filter (set to
  // that level); 0 when not available.
  std::function<std::int64_t(std::map<std::string, std::string>& filter, const std::string& trust_level)>
      TrustedContactsTotal;
};

// The owner's password pair that seals the remembered passphrase on disk, and the key sync of
// a sign-in, of the user record and of the device notification feed.
struct KeyWork {
  std::function<base::Result<std::string>(std::int64_t owner, const std::string& secret)> SealSecret;
  std::function<base::Result<std::string>(std::int64_t owner, const std::string& sealed)> OpenSecret;
  std::function<void(store::QvxUser& user, const std::vector<service::PgpKey>& records)> SyncPGPKeys;
  std::function<bool(const store::QvxUser& user)> CheckUidsNeedSync;
  std::function<void()> RunPrivateKeyCheck;
  std::function<void(std::int64_t user)> NotifyNewPrivateKey;
};

// The provider steps of the proven social links (an empty entry fails the sign-in with the
// provider).
struct SocialSignins {
  // LinkedIn: the authorization code to the profile's public address (empty when the
  // profile has none); the error text of the failed step otherwise.
  std::function<base::Result<std::string>(const std::string& code)> LinkedinProfileUrl;
  // Twitter: the approved request token and verifier to the user's screen name.
  std::function<base::Result<std::string>(const std::string& token, const std::string& verifier)> TwitterScreenName;
  // Twitter: the provider's authorization address for a new request token; empty on failure.
  std::function<std::string()> TwitterAuthorizationUrl;
  // The provider's authorization endpoint, which precedes "?oauth_token=" in that address.
  std::function<std::string()> TwitterAuthorizeEndpoint;
};

// The delays of the work that follows a sign-in (5, 15 and 20 seconds).
struct SigninDelays {
  std::chrono::milliseconds fetch{5000};
  std::chrono::milliseconds version{15000};
  std::chrono::milliseconds contacts{20000};
};

struct SessionServices {
  ScheduledTasks scheduled;
  RequestQueues queues;
  // Every live web session.
  std::function<std::vector<std::shared_ptr<web::Session>>()> LiveSessions;
  MailWork mail;
  ContactWork contacts;
  KeyWork keys;
  SocialSignins social;
  // Tests shorten the delays and set the clock of the remembered passphrase's expiry (Unix
  // seconds; empty: the system clock).
  SigninDelays signin_delays;
  std::function<std::int64_t()> clock;
};

// From now on the session room reads `services`; a step under way keeps the set it read.
void UseSessionServices(SessionServices services);
std::shared_ptr<const SessionServices> SessionServicesInUse();

// Now by the set's clock, in Unix seconds.
std::int64_t SessionNow();

}  // namespace qvx::session
