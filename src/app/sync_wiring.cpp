#include "app/wiring.hpp"

#include "relay/sync_with_api.hpp"
#include "setup/oauth.hpp"
#include "sync/services.hpp"

namespace qvx::app {

const sync::SyncServices& SyncServicesOfRooms() {
  // Built once; lives as long as the process (jobs and consumers hold copies).
  static const sync::SyncServices* services = [] {
    auto* s = new sync::SyncServices();
    // OAuth renewals are the setup room's.
    s->RenewOauthToken = [](const std::string& provider,
                            const std::string& refresh_token) -> base::Result<sync::OauthToken> {
      auto token = setup::GetClientAccessTokenByRefreshToken(provider, refresh_token);
      if (!token) return token.error();
      return sync::OauthToken{token->AccessToken, token->RefreshToken, token->ExpiryUnix()};
    };
    // A relayed copy's state comes from the service.
    s->SyncWithAPI = relay::SyncWithAPI;
    return s;
  }();
  return *services;
}

base::Status WireSync() { return SyncServicesOfRooms().Check(); }

}  // namespace qvx::app
