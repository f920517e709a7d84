#pragma once
// Users of the fake service as the tests need them here: signed in with a token pair the fake
// accepts and cached locally, or holding an active public key on the service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "fake_service.hpp"
#include "store/current_signin.hpp"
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

// A user of the fake signed in here as the sign-in flow leaves them: the fake's user, a stored
// sign-in holding a token pair the fake accepts, and the cached record of the user.
struct SignedInUser {
  std::int64_t id = 0;             // the service's user id
  std::string client_token;        // the bearer token the interface presents
  store::OauthAccessToken signin;  // the stored sign-in
  store::QvxUser record;           // the cached record, with its row id
};

struct NewSignedInUser {
  std::string address;  // empty: a new "user<n>@example.test" of its own
  std::string first_name;
  std::string last_name;
  std::string password = "password";
  std::string client_token;  // empty: "client-" + the user's id
  // Whether the sign-in becomes the current one at once; a bearer request makes it current
  // otherwise.
  bool make_current = true;
};

// Alice, the signed-in user of most fixtures.
inline const NewSignedInUser kAlice{.address = "alice@example.test",
                                    .first_name = "Alice",
                                    .last_name = "Liddell",
                                    .password = "alice-password"};

// Ada, a new user for each test of a program that keeps one fake service and one database
// throughout; the interface's bearer requests sign her in.
inline const NewSignedInUser kAda{.first_name = "Ada", .last_name = "Byron", .make_current = false};

inline SignedInUser SignInServiceUser(FakeService& fake, const NewSignedInUser& spec) {
  static std::atomic<int> fresh{0};
  const std::string address =
      spec.address.empty() ? "user" + std::to_string(++fresh) + "@example.test" : spec.address;
  SignedInUser u;
  u.id = fake.AddUser(address, spec.password, spec.first_name, spec.last_name);
  u.client_token = spec.client_token.empty() ? "client-" + std::to_string(u.id) : spec.client_token;
  u.signin = SignInOnFake(fake, u.id, u.client_token);
  if (spec.make_current) store::SetCurrentOauthAccessToken(u.signin);
  u.record.QvxId = u.id;
  u.record.FirstName = spec.first_name;
  u.record.LastName = spec.last_name;
  u.record.PrimaryEmailAddress = address;
  u.record.IsQvxUser = 1;
  EXPECT_TRUE(store::AddQvxUser(u.record).ok());
  return u;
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
