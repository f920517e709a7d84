#include "app/wiring.hpp"
#include "relay/sync_with_api.hpp"
#include "setup/oauth.hpp"
#include "sync/services.hpp"

namespace qvx::app {

sync::SyncServices SyncServicesOfRooms() {
  sync::SyncServices services;
  // OAuth renewals are the setup room's.
  services.RenewOauthToken = [](const std::string& provider,
                                const std::string& refresh_token) -> base::Result<sync::OauthToken> {
    auto token = setup::GetClientAccessTokenByRefreshToken(provider, refresh_token);
    if (!token) return token.error();
    return sync::OauthToken{token->AccessToken, token->RefreshToken, token->ExpiryUnix()};
  };
  // A relayed copy's state comes from the service.
  services.SyncWithAPI = relay::SyncWithAPI;
  return services;
}

}  // namespace qvx::app
