#pragma once
// The stored sign-in, swapped whole.
#include "base/result.hpp"
#include "store/oauth_access_token.hpp"

namespace qvx::store {

// Deletes every stored sign-in and stores `row` (its id set to the new row's) in one
// transaction: either the new row alone remains, or the old rows stay as they were.
base::Status ReplaceOauthAccessTokens(OauthAccessToken& row);

}  // namespace qvx::store
