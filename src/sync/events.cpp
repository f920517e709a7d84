// The interface events of connections and folders. Every event goes through SyncEvents(),
// whose entries are the push helpers that every room sends these kinds through.
#include "base/log.hpp"
#include "reading/events.hpp"
#include "session/events.hpp"
#include "sync/sync.hpp"
#include "sync/message_internal.hpp"

namespace qvx::sync {

namespace {

Events FolderPushHelpers() {
  Events e;
  e.Folder = reading::BroadcastFolders;
  e.FolderUpdate = reading::BroadcastFolderUpdate;
  e.FolderWithConversationTotal = [](std::int64_t account_id, const store::EmailFolder& folder) {
    reading::BroadcastEmailFolderWithConversationTotal(account_id, folder);
  };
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
