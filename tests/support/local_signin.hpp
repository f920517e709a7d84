#pragma once
// A signed-in user for work that never asks the service: the cached record of a service user
// and a current sign-in without service tokens. Tests whose work calls the service sign in a
// user of the fake instead (SignInServiceUser, fake_users.hpp).
#include <gtest/gtest.h>

#include <cstdint>

#include "store/current_signin.hpp"
#include "store/oauth_access_token.hpp"
#include "store/qvx_user.hpp"

namespace qvx::test {

// Makes `user` the signed-in user (sign-in row 1, no tokens), also again after a sign-out.
inline void SignInLocally(std::int64_t user) {
  store::OauthAccessToken signin;
  signin.Id = 1;
  signin.ResourceOwnerId = user;
  store::SetCurrentOauthAccessToken(signin);
}

// Caches the record of the service user `user` and signs them in locally.
inline store::QvxUser SignInLocalUser(std::int64_t user) {
  store::QvxUser record;
  record.QvxId = user;
  record.IsQvxUser = 1;
  EXPECT_TRUE(store::AddQvxUser(record).ok());
  SignInLocally(user);
  return record;
}

}  // namespace qvx::test
