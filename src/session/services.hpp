#pragma once
// What the session room asks of the rooms above it. Start-up builds one set
// (app/session_wiring.cpp) and hands it to the routes and jobs it registers; tests build their
// own. Calls to the layers below (the schedule, the request queues, the web sessions) are
// direct calls and are not in the set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "service/records.hpp"
#include "store/email_account.hpp"
#include "store/notification.hpp"
#include "store/qvx_user.hpp"

namespace qvx::session {

// The unread messages of one mail account, as the account pages list them.
struct AccountUnread {
  std::int64_t EmailAccountId = 0;
  std::int64_t Total = 0;
};

// What the account pages show of other rooms: the unread counts per mail account, and the
// user's contacts trusted fully and mostly that match a contact filter. Only what is asked is
// counted.
struct AccountFactsAsked {
  bool unread = false;
  std::optional<std::map<std::string, std::string>> contact_filter;
};
struct AccountFacts {
  std::vector<AccountUnread> unread;
  std::int64_t fully_trusted = 0;
  std::int64_t mostly_trusted = 0;
};

// What a sign-in and a sign-out hand on to the rooms above, in the order they happen.
struct SignedIn {  // the scheduled tasks were restarted for the user
  std::int64_t user = 0;
};
struct MailFetchStarted {  // the first fetch after the sign-in was queued: IDLE may start
  std::int64_t user = 0;
};
struct CatalogueDue {};  // the provider catalogue may be refreshed
struct KeyChecksDue {    // the user's key checks after a sign-in
  std::int64_t user = 0;
};
struct NewPrivateKeyNoticed {  // the device notification feed reported a new private key
  std::int64_t user = 0;
};
struct IdleStopping {};  // the user's session is ending: no IDLE watch may stay
struct SignedOut {};     // the user's session ended: watches and connection pools go
using SessionChange = std::variant<SignedIn, MailFetchStarted, CatalogueDue, KeyChecksDue, NewPrivateKeyNoticed,
                                   IdleStopping, SignedOut>;
using SessionListener = std::function<void(const SessionChange& change)>;

// Now, in Unix seconds.
using UnixNow = std::int64_t (*)();

// The owner's password pair that seals the remembered passphrase on disk.
struct SecretSeal {
  std::function<base::Result<std::string>(std::int64_t owner, const std::string& secret)> Seal;
  std::function<base::Result<std::string>(std::int64_t owner, const std::string& sealed)> Open;
};

// What goes with bringing a user record into the store: the key sync, and the removal of what
// a mail account the service no longer lists kept here (its watches, pool, folders, copies and
// mail folder), once its row is deleted.
struct UserSyncWork {
  std::function<void(store::QvxUser& user, const std::vector<service::PgpKey>& records)> SyncPGPKeys;
  std::function<void(const store::EmailAccount& account)> RemoveAccountData;
};

struct ContactWork {
  // Fetches and stores one contact.
  std::function<base::Status(std::int64_t contact)> FetchSingleContact;
  // The contact import of one relation; returns the service's status.
  std::function<int(const std::string& relation)> ImportAllContactsByType;
};

// The update check: the interface event of a new version notification, and its clock.
struct UpdateCheck {
  using Announce = std::function<void(const store::QvxNotification& notification)>;
  Announce announce;
  UnixNow now = base::NowUnix;
};

// The delays of the work that follows a sign-in (5, 15 and 20 seconds).
struct SigninDelays {
  std::chrono::milliseconds fetch{5000};
  std::chrono::milliseconds version{15000};
  std::chrono::milliseconds contacts{20000};
};

struct Services {
  SecretSeal seal;
  UserSyncWork user_sync;
  ContactWork contacts;
  std::function<AccountFacts(const AccountFactsAsked& asked)> facts;
  SessionListener on_change;
  UpdateCheck update;
  SigninDelays delays;
  // The clock of the remembered passphrase's expiry.
  UnixNow now = base::NowUnix;

  // Names every empty member.
  base::Status Check() const;
};

}  // namespace qvx::session
