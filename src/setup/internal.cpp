#include "setup/internal.hpp"

#include "setup/email_server_registration.hpp"
#include "store/current_signin.hpp"

namespace qvx::setup {

service::TokenPair CurrentTokens() {
  auto token = store::CurrentOauthAccessToken();
  if (!token) return {};
  return {token->ServerToken, token->ServerRefreshToken};
}

std::int64_t CurrentUserId() { return store::CurrentQvxUserId(); }

void StoreRenewed(const std::optional<service::AccessToken>& renewed) {
  if (renewed) store::UpdateQvxAPIAccessToken(renewed->AccessToken, renewed->RefreshToken);
}

void RegisterServers(std::int64_t settings_id, const std::string& address) {
  SetEmailSettingsIncomingOutgoingId(settings_id, address, CurrentTokens(),
                                     [](const service::AccessToken& t) { StoreRenewed(t); });
}

}  // namespace qvx::setup
