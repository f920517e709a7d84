#pragma once
// Users of the fake service as the tests need them here: signed in with a token pair the fake
// accepts, cached locally, or holding an active public key on the service.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "fake_service.hpp"
#include "store/oauth_access_token.hpp"
#include "store/qvx_user.hpp"
#include "support/signin_row.hpp"

namespace qvx::test {

// Stores a sign-in of the fake's user: a fresh token pair of the fake beside the digests of
// `client_token` (see AddSigninRow).
inline store::OauthAccessToken SignInOnFake(FakeService& fake, std::int64_t user, const std::string& client_token) {
  const auto tokens = fake.IssueTokens(user);
  return AddSigninRow(user, client_token, tokens.Access, tokens.Refresh);
}

// Caches the service user's own record as a sign-in leaves it; the new row's id.
inline base::Result<std::int64_t> CacheSignedInUser(std::int64_t qvx_id, const std::string& first,
                                                    const std::string& last, const std::string& address = "") {
  store::QvxUser u;
  u.QvxId = qvx_id;
  u.FirstName = first;
  u.LastName = last;
  u.PrimaryEmailAddress = address;
  return store::AddQvxUser(u);
}

// A new user of the fake with an active public key for email on the service.
inline std::int64_t AddUserWithKey(FakeService& fake, const std::string& address, const std::string& key) {
  const auto id = fake.AddUser(address, "pw");
  fake.WithState([&](FakeState& s) {
    FakeKey k;
    k.user_id = id;
    k.record.Id = s.NewId();
    k.record.Active = true;
    k.record.KeyType = "public";
    k.record.Purpose = "email";
    k.record.Content = key;
    s.keys[k.record.Id] = k;
  });
  return id;
}

}  // namespace qvx::test
