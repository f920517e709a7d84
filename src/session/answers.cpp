#include "session/answers.hpp"

#include "store/current_signin.hpp"

namespace qvx::session {

void SendOrdered(web::Response& response, int status, const nlohmann::ordered_json& body) {
  response.Send(status, "application/json; charset=utf-8", service::Dump(body));
}

nlohmann::ordered_json ErrorBody(const std::string& error, const std::string& description) {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["error_description"] = description;
  return j;
}

service::TokenPair CurrentTokens() {
  auto current = store::CurrentOauthAccessToken();
  if (!current) return {};
  return {current->ServerToken, current->ServerRefreshToken};
}

void StoreRenewed(const std::optional<service::AccessToken>& renewed) {
  if (renewed) store::UpdateQvxAPIAccessToken(renewed->AccessToken, renewed->RefreshToken);
}

}  // namespace qvx::session
