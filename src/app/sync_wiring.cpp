#include "app/wiring.hpp"

#include "jobs/request_queues.hpp"
#include "reading/decryption.hpp"
#include "reading/for_sync.hpp"
#include "relay/sync_with_api.hpp"
#include "setup/autoconfig.hpp"
#include "setup/oauth.hpp"
#include "sync/services.hpp"

namespace qvx::app {

namespace {

sync::SyncServices SyncServicesOfRooms() {
  // Flags and removals that the server reports are applied by the reading room.
  sync::SyncServices s = reading::ApplyingServerChanges();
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
  return s;
}

}  // namespace

void WireSync() {
  sync::UseSyncServices(SyncServicesOfRooms());
  // The interface hears of folders and messages through the reading room's push helpers.
  sync::UseSyncEvents(reading::SyncEventsThroughReading());
}

}  // namespace qvx::app
