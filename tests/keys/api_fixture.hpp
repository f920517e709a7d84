/*
 * Runs a real server against an in-process fake service and gives each test its own signed-in
 * user. ServiceEnvironment points the service client at the fake for the whole program; KeyApiTest
 * then signs a user in, calls the API with that user's token, and reads the results back from the
 * store and from the fake's state. The fake is shared between tests, so scripted faults and
 * recorded requests are cleared around them and the lookups filter by user. Register the
 * environment after the web environment: GoogleTest sets environments up in that order and tears
 * them down in reverse.
 */
#pragma once
// The real local server with the key API, the fake service behind the service client, and
// one fresh signed-in user per test (with a cached record and, when asked, mail accounts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/web/web_fixture.hpp"
#include "fake_service.hpp"
#include "keys/api_support.hpp"
#include "keys/key_store.hpp"
#include "service/client.hpp"
#include "store/email_account.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "support/bearer_api.hpp"
#include "support/fake_users.hpp"

namespace qvx::keys::testing {

// The fake service for the whole program, started after the web environment.
class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fake_ = std::make_unique<test::FakeService>();
    // A failed start returns from SetUp here, before the client is given an address that nothing
    // serves.
    ASSERT_TRUE(fake_->Start().ok());
    service::SetClientSettings(fake_->BaseUrl(), fake_->options().client_id, fake_->options().client_secret);
    service::SetCallTimeoutForTesting(std::chrono::seconds(20));
    SetKeyBitsForTesting(2048);
  }
  void TearDown() override {
    // Passphrases are remembered in the background, so that work is waited for before the fake
    // goes away.
    api::WaitForRememberedPassphrases();
    fake_->Stop();
  }
  static test::FakeService& Fake() { return *fake_; }

 private:
  static inline std::unique_ptr<test::FakeService> fake_;
};

// With an empty filename the part is sent as a plain form field, otherwise as a file.
struct Part {
  std::string name, filename, content;
};

class KeyApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto me = test::SignInServiceUser(Fake(), test::kAda);
    email_ = me.record.PrimaryEmailAddress;
    user_ = me.id;
    token_ = me.client_token;
    // Cleared after the sign-in, so that its requests do not show up in Targets().
    Fake().ClearFaults();
    Fake().ClearRequests();
  }
  void TearDown() override {
    api::WaitForRememberedPassphrases();
    Fake().ClearFaults();
  }

  static test::FakeService& Fake() { return ServiceEnvironment::Fake(); }
  static int Port() { return app::testing::WebEnvironment::Port(); }

  void AddAccount(const std::string& address, bool primary) {
    store::EmailAccount a;
    a.EmailAccountEmail = address;
    a.EmailAccountQvxUserId = user_;
    a.EmailAccountIsPrimary = primary ? 1 : 0;
    a.EmailAccountEnabled = 1;
    ASSERT_TRUE(store::AddEmailAccount(a).ok());
  }

  // The form is sent as written, so callers encode it themselves: a plus sign stands for a space.
  test::HttpReply Call(const std::string& method, const std::string& target, const std::string& form = "") {
    return test::BearerCall(Port(), token_, method, target, form);
  }
  test::HttpReply Upload(const std::string& target, const std::vector<Part>& parts) {
    // The boundary is fixed, so no part's content may contain it.
    const std::string boundary = "----qvxkeysboundary7MA4YWxkTrZu0gW";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n" + p.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return test::HttpCall(Port(), "POST", target,
                          {{"Authorization", "Bearer " + token_},
                           {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                          body);
  }

  store::QvxUser User() { return store::GetQvxUserByQvxId(user_).value(); }
  // The condition is pasted into the SQL as text, while the user is bound as a value. Ordering by
  // id gives the order of insertion, which tests rely on when they index the rows.
  std::vector<store::PgpKey> Rows(const std::string& where = "1 = 1") {
    return store::QueryRows<store::PgpKey>("SELECT * FROM pgp_key WHERE pgp_key_qvx_user_id = ? AND purpose = 'email' AND " +
                                               where + " ORDER BY id",
                                           {store::Value(user_)})
        .value();
  }
  // The requests that reached the fake since the last ClearRequests(), as "METHOD path".
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : Fake().Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::vector<service::PgpKey> ServiceKeys() {
    // The records are copied out inside the callback, so the result stays usable after the state
    // changes.
    return Fake().WithState([&](test::FakeState& s) {
      std::vector<service::PgpKey> out;
      for (const auto& [id, k] : s.keys) {
        if (k.user_id == user_) out.push_back(k.record);
      }
      return out;
    });
  }

  std::string email_;
  std::int64_t user_ = 0;
  std::string token_;
};

// A body that is not JSON gives a discarded value instead of an exception; it equals no expected
// object, so the comparison fails normally.
inline nlohmann::json Body(const test::HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

}  // namespace qvx::keys::testing
