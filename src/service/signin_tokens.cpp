/*
 * Reads the service token pair out of the stored sign-in and writes a renewed pair back, to the
 * store first and then to the caller's own copy.
 */
#include "service/signin_tokens.hpp"

#include "store/current_signin.hpp"

namespace qvx::service {

TokenPair CurrentTokens() {
  auto token = store::CurrentOauthAccessToken();
  if (!token) return {};
  return {token->ServerToken, token->ServerRefreshToken};
}

void KeepRenewed(const std::optional<AccessToken>& renewed, TokenPair* tokens) {
  if (!renewed) return;
  store::UpdateQvxAPIAccessToken(renewed->AccessToken, renewed->RefreshToken);
  if (tokens) *tokens = {renewed->AccessToken, renewed->RefreshToken};
}

}  // namespace qvx::service
