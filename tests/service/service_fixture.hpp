#pragma once
// A fake service on a free port with the client pointed at it, and one signed-in user.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"
#include "fake_service.hpp"
#include "service/client.hpp"

namespace qvx::test {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start().ok());
    service::SetClientSettings(fake_.BaseUrl(), fake_.options().client_id, fake_.options().client_secret);
    service::SetCallTimeoutForTesting(std::chrono::seconds(30));
    alice_ = fake_.AddUser("alice@example.test", "alice-password", "Alice", "Liddell");
    tokens_ = fake_.IssueTokens(alice_);
    fake_.ClearRequests();
  }
  void TearDown() override { fake_.Stop(); }

  // The requests since the last ClearRequests(), as "METHOD target".
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  RecordedRequest Last() const { return fake_.LastRequest().value(); }

  FakeService fake_;
  std::int64_t alice_ = 0;
  service::TokenPair tokens_;
  int status_ = 0;
};

}  // namespace qvx::test
