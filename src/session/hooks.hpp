#pragma once
// What the session room needs from the rest of the program without including it: the
// scheduled tasks, the request queues, the live web sessions and the rooms that are not
// built yet. Start-up fills it (app/session_wiring.cpp); tests put recorders in. An empty
// entry is skipped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "service/records.hpp"
#include "store/notification.hpp"
#include "store/qvx_user.hpp"
#include "web/session.hpp"

namespace qvx::session {

// The unread messages of one mail account, as the account pages list them.
struct AccountUnread {
  std::int64_t EmailAccountId = 0;
  std::int64_t Total = 0;
};

struct SessionHooks {
  // Scheduled tasks.
  // Sign-in; interval -1: no settings. `after_mail_tasks` runs between the mail chains and
  // the other tasks.
  std::function<void(std::int64_t interval, const std::function<void()>& after_mail_tasks)> RestartScheduledTasks;
  std::function<void(std::int64_t interval)> ResetMailTasks;         // a changed check interval
  std::function<void()> StopScheduledTasks;                          // logout and account deletion
  // Waits for running jobs to end; true when they all did in time.
  std::function<bool(std::chrono::milliseconds limit)> WaitForRunningTasks;

  // Request queues.
  std::function<void(std::int64_t user, const std::string& triggered_by)> PublishEmailRequest;
  std::function<void(std::int64_t user, const std::string& triggered_by)> PublishEncryptedEmailRequest;
  std::function<void(std::int64_t user)> PublishContactRequest;

  // Every live web session.
  std::function<std::vector<std::shared_ptr<web::Session>>()> LiveSessions;

  // IMAP synchronisation.
  std::function<void(std::int64_t user)> StartImapIdle;
  std::function<void()> DeleteAllEmailAccountImapIdleConnection;
  std::function<void()> DeleteAllImapConnectionPools;
  // Contacts: the fetch of one contact, and the user's contacts of one trust level ("full",
  // "partial") that match the filter (set to that level); 0 when not available.
  std::function<void(std::int64_t contact)> FetchSingleContact;
  std::function<std::int64_t(std::map<std::string, std::string>& filter, const std::string& trust_level)>
      TrustedContactsTotal;
  // Reading: the signed-in user's unread counts per mail account, and the interface event of a
  // new version notification.
  std::function<std::vector<AccountUnread>()> UnreadEmailCounts;
  std::function<void(const store::QvxNotification& notification)> BroadcastVersionUpdateNotification;
  // Mail account setup.
  std::function<void()> SyncPopularEmailProviders;

  // Keys: the owner's password pair that seals the remembered passphrase on disk, and the
  // key sync of a sign-in, of the user record and of the device notification feed.
  std::function<base::Result<std::string>(std::int64_t owner, const std::string& secret)> SealSecret;
  std::function<base::Result<std::string>(std::int64_t owner, const std::string& sealed)> OpenSecret;
  // Makes the user's password pair ahead of its first use, in the background.
  std::function<void(std::int64_t owner)> PreparePasswordPair;
  std::function<void(store::QvxUser& user, const std::vector<service::PgpKey>& records)> SyncPGPKeys;
  std::function<bool(const store::QvxUser& user)> CheckUidsNeedSync;
  std::function<void()> RunPrivateKeyCheck;
  std::function<void(std::int64_t user)> NotifyNewPrivateKey;
};

SessionHooks& Hooks();

// The delays of the work that follows a sign-in (5, 15 and 20 seconds); tests shorten them.
struct SigninDelays {
  std::chrono::milliseconds fetch{5000};
  std::chrono::milliseconds version{15000};
  std::chrono::milliseconds contacts{20000};
};
SigninDelays GetSigninDelays();
void SetSigninDelaysForTesting(SigninDelays delays);

// The clock of the remembered passphrase's expiry (Unix seconds); tests inject one.
std::int64_t SessionNow();
void SetSessionClockForTesting(std::function<std::int64_t()> now);

}  // namespace qvx::session
