#include "keys/service_call.hpp"

#include "base/log.hpp"
#include "store/current_signin.hpp"

namespace qvx::keys {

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

nlohmann::ordered_json ErrorJson(const service::CommonError& error) {
  nlohmann::ordered_json j;
  j["error"] = error.Error;
  j["error_description"] = error.ErrorDescription;
  return j;
}

void LogCall(bool ok, std::string_view method, std::string_view path, const std::string& result, int status) {
  base::log::LogApiResponse(ok ? "success" : "error", method, path, result, status);
}

}  // namespace qvx::keys
