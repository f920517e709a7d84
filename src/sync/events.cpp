// The interface events of connections and folders. Every event goes through SyncEvents();
// start-up fills the folder events with the interface's push helpers, a failed login is
// announced through the session's own.
#include "base/log.hpp"
#include "session/events.hpp"
#include "sync/sync.hpp"
#include "sync/message_internal.hpp"

namespace qvx::sync {

namespace {

// Until start-up gives them listeners, folder events go nowhere.
Events FolderPushHelpers() {
  Events e;
  e.Folder = [](const std::vector<store::EmailFolder>&, const std::vector<store::EmailFolder>&) {};
  e.FolderUpdate = [](const store::EmailAccount&, const store::EmailFolder&) {};
  e.FolderWithConversationTotal = [](std::int64_t, const store::EmailFolder&) {};
  e.AuthenticationFailed = session::BroadcastEmailAuthenticationFailed;
  return e;
}

}  // namespace

Events& SyncEvents() {
  static Events* events = new Events(FolderPushHelpers());
  return *events;
}

void ResetSyncEventsForTesting() { SyncEvents() = FolderPushHelpers(); }

Hooks& SyncHooks() {
  static Hooks* hooks = [] {
    auto* h = new Hooks();
    h->DecryptSecret = [](std::int64_t, const std::string&) -> base::Result<std::string> {
      return internal::NotAvailable("DecryptEmailPassword");
    };
    h->EncryptSecret = [](std::int64_t, const std::string&) -> base::Result<std::string> {
      return internal::NotAvailable("EncryptEmailPassword");
    };
    h->RenewOauthToken = [](const std::string&, const std::string&) -> base::Result<OauthToken> {
      return internal::NotAvailable("GetClientAccessTokenByRefreshToken");
    };
    return h;
  }();
  return *hooks;
}

namespace internal {

base::Error NotAvailable(const char* what) {
  base::log::Error(what, "not available yet");
  return base::MakeError(std::string(what) + " not available yet");
}

}  // namespace internal

}  // namespace qvx::sync
