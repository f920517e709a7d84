#include "app/wiring.hpp"

#include "jobs/request_queues.hpp"
#include "reading/copy_flags.hpp"
#include "reading/decryption.hpp"
#include "reading/events.hpp"
#include "relay/sync_with_api.hpp"
#include "session/events.hpp"
#include "setup/autoconfig.hpp"
#include "setup/oauth.hpp"
#include "sync/services.hpp"

namespace qvx::app {

namespace {

sync::SyncServices SyncServicesOfRooms() {
  sync::SyncServices s;
  // Stored secrets and OAuth renewals are the setup room's.
  s.DecryptSecret = setup::ReadStoredSecret;
  s.EncryptSecret = setup::EncryptStoredSecret;
  s.RenewOauthToken = [](const std::string& provider,
                         const std::string& refresh_token) -> base::Result<sync::OauthToken> {
    auto token = setup::GetClientAccessTokenByRefreshToken(provider, refresh_token);
    if (!token) return token.error();
    return sync::OauthToken{token->AccessToken, token->RefreshToken, token->ExpiryUnix()};
  };
  // A signed message is checked while it is synchronised, with the sender's key as the
  // reading room finds it; a key that could not be had leaves the check for the next opening.
  s.RetryVerifySignedMessage = [](const store::QvxUser& user, const std::string& text, const std::string& signature,
                                  const std::string& sender) {
    const reading::SignatureCheck check = reading::RetryVerifySignedMessage(user, text, signature, sender);
    return sync::VerifyOutcome{check.verified, check.retry_later};
  };
  // A relayed copy's state comes from the service.
  s.SyncWithAPI = [](const store::QvxEmail& copy) {
    store::QvxEmail row = copy;
    return relay::SyncWithAPI(row);
  };
  s.PublishEmailSyncRequest = jobs::QueueEmailSyncRequest;
  s.PublishPendingEmailHeaderDownload = jobs::QueueHeaderDownload;
  s.PublishEncryptedEmailRequest = jobs::QueueEncryptedEmailRequest;
  // Flags and removals that the server reports go through the reading room's operations; a
  // removal's "EMAIL_REMOVE" goes out as synchronisation's own event.
  s.ApplyServerFlags = [](std::int64_t account_id, std::int64_t folder_id, std::int64_t user, int read, int flagged,
                          std::uint32_t uid) {
    reading::UpdateQvxEmailFlags(account_id, folder_id, user, read, flagged, uid);
  };
  s.RemoveCopy = [](const std::string& account_dir, const store::QvxEmail& copy,
                    const std::function<void()>& removed) {
    auto events = reading::PushHelpers();
    events.EmailRemove = [&removed](const std::string&) { removed(); };
    reading::DeleteSingleQvxEmail(account_dir, true, copy, events);
  };
  return s;
}

// The interface hears of folders and messages through the reading room's push helpers.
sync::SyncEvents SyncEventsOfRooms() {
  sync::SyncEvents e;
  e.Folder = reading::BroadcastFolders;
  e.FolderUpdate = reading::BroadcastFolderUpdate;
  e.FolderWithConversationTotal = [](std::int64_t account_id, const store::EmailFolder& folder) {
    reading::BroadcastEmailFolderWithConversationTotal(account_id, folder);
  };
  e.AuthenticationFailed = session::BroadcastEmailAuthenticationFailed;
  e.Email = reading::BroadcastSingleEmail;
  e.Conversation = reading::BroadcastSingleConversation;
  e.EmailStatus = reading::BroadcastEmailStatusNotification;
  e.EmailRemoved = [](const store::QvxEmail& copy) { reading::BroadcastEmailRemove(copy.Identifier); };
  return e;
}

}  // namespace

void WireSync() {
  sync::UseSyncServices(SyncServicesOfRooms());
  sync::UseSyncEvents(SyncEventsOfRooms());
}

}  // namespace qvx::app
