#pragma once
// A stored sign-in as the sign-in flow leaves it: the service's token pair beside the digests of
// the client tokens a test presents (its refresh token is "refresh-" + the access token).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/time.hpp"
#include "store/oauth_access_token.hpp"

namespace qvx::test {

inline store::OauthAccessToken AddSigninRow(std::int64_t user, const std::string& client_token,
                                            const std::string& server_access, const std::string& server_refresh,
                                            std::int64_t expires_in = 3600, std::int64_t created_at = base::NowUnix()) {
  store::OauthAccessToken row;
  row.ResourceOwnerId = user;
  row.ServerToken = server_access;
  row.ServerRefreshToken = server_refresh;
  row.ClientToken = store::ClientTokenDigest(client_token);
  row.ClientRefreshToken = store::ClientTokenDigest("refresh-" + client_token);
  row.CreatedAt = created_at;
  row.ExpiresIn = expires_in;
  EXPECT_TRUE(store::AddOauthAccessToken(row).ok());
  return row;
}

}  // namespace qvx::test
