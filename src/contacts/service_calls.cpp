#include "contacts/service_calls.hpp"

#include <nlohmann/json.hpp>

#include "store/current_signin.hpp"

namespace qvx::contacts {

service::TokenPair CurrentTokens() {
  auto token = store::CurrentOauthAccessToken();
  if (!token) return {};
  return {token->ServerToken, token->ServerRefreshToken};
}

void KeepRenewed(const std::optional<service::AccessToken>& renewed, service::TokenPair* tokens) {
  if (!renewed) return;
  store::UpdateQvxAPIAccessToken(renewed->AccessToken, renewed->RefreshToken);
  if (tokens) *tokens = {renewed->AccessToken, renewed->RefreshToken};
}

std::string ErrorText(const std::optional<service::CommonError>& error) {
  if (!error) return "";
  nlohmann::ordered_json j;
  j["error"] = error->Error;
  j["error_description"] = error->ErrorDescription;
  return j.dump();
}

}  // namespace qvx::contacts
