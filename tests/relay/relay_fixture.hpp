#pragma once
// The sending world (local server, signed-in user, account on a private aiosmtpd) plus the
// fake service in-process, the relay wired, and keys of people with and without a service
// key. Shared by one test program.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../sending/sending_fixture.hpp"
#include "app/wiring.hpp"
#include "base/ids.hpp"
#include "crypto/gpg_home.hpp"
#include "fake_service.hpp"
#include "relay/upload.hpp"
#include "sending/protection.hpp"
#include "service/transport.hpp"

namespace qvx::relay::testing {

using namespace qvx::sending::testing;
using nlohmann::json;

struct RelayWorld {
  std::unique_ptr<test::FakeService> fake;
  std::int64_t service_user = 0;
  crypto::PGPKeyPair bob;   // a service user: verified
  crypto::PGPKeyPair eve;   // listed nowhere
  crypto::PGPKeyPair carol; // known only from a relayed message's participant row
};

inline RelayWorld& R() {
  static RelayWorld r;
  return r;
}

class RelayEnvironment : public SendingEnvironment {
 public:
  void SetUp() override {
    SendingEnvironment::SetUp();
    auto& r = R();
    r.fake = std::make_unique<test::FakeService>();
    ASSERT_TRUE(r.fake->Start().ok());
    service::SetClientSettings(r.fake->BaseUrl(), r.fake->options().client_id, r.fake->options().client_secret);
    service::SetCallTimeoutForTesting(std::chrono::seconds(3));
    r.service_user = r.fake->AddUser("alice@example.test", "pw", "Alice", "Liddell");
    r.bob = crypto::GenerateKey(R"([{"Name":"Bob","Email":"bob@example.test"}])", "bob pw", "rsa", 2048).value();
    r.eve = crypto::GenerateKey(R"([{"Name":"Eve","Email":"eve@example.test"}])", "eve pw", "rsa", 2048).value();
    r.carol = crypto::GenerateKey(R"([{"Name":"Carol","Email":"carol@example.test"}])", "carol pw", "rsa", 2048).value();
    // Bob has a key on the service: the choice of protection finds him verified.
    test::AddUserWithKey(*r.fake, "bob@example.test", r.bob.PublicKey);
    UseServiceTokens();
    app::WireRelay();
  }
  void TearDown() override {
    R().fake.reset();
    SendingEnvironment::TearDown();
  }
  // The sign-in carries a token pair the fake accepts.
  static void UseServiceTokens() {
    auto tokens = R().fake->IssueTokens(R().service_user);
    store::SetCurrentOauthAccessToken(store::GetAllOauthAccessToken({}).value().front());
    store::UpdateQvxAPIAccessToken(tokens.Access, tokens.Refresh);
  }
};

// In the stored key order.
inline nlohmann::ordered_json StoredRequest(const store::QvxEmail& copy) {
  auto meta = store::GetQvxEmailMetaByEmailId(copy.Id).value();
  return nlohmann::ordered_json::parse(base::ReadFile(meta.RequestDataFilePath).value());
}

// The requests the fake received for a path, by method.
inline std::vector<test::RecordedRequest> Received(const std::string& method, const std::string& path) {
  std::vector<test::RecordedRequest> out;
  for (const auto& r : R().fake->Requests()) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// The armored PGP block of an SMTP message (the first, or the one after `after`).
inline std::string ArmoredBlock(const std::string& raw, std::size_t from = 0) {
  const auto begin = raw.find("-----BEGIN PGP MESSAGE-----", from);
  const auto end = raw.find("-----END PGP MESSAGE-----", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  std::string out;
  for (char c : raw.substr(begin, end + 25 - begin)) {
    if (c != '\r') out += c;
  }
  return out;
}

// Whether GnuPG opens the armored message with the private key.
inline std::optional<std::string> OpenWith(const std::string& armored, const std::string& key,
                                           const std::string& passphrase) {
  crypto::testing::GpgHome gpg;
  if (gpg.Run({"--passphrase", passphrase, "--import"}, key).status != 0) return std::nullopt;
  auto opened = gpg.Run({"--passphrase", passphrase, "--decrypt"}, armored);
  if (opened.status != 0) return std::nullopt;
  return opened.out;
}

inline std::int64_t TaskCount(const std::string& topic, const std::string& input) {
  return Count("SELECT COUNT(*) AS total FROM task WHERE topic = ? AND input = ?",
               {store::Value(topic), store::Value(input)});
}

inline std::string EmailIdInput(std::int64_t id) { return "{\"EmailId\":" + std::to_string(id) + "}"; }
inline std::string DraftCopyInput(std::int64_t id, int update) {
  return "{\"EmailId\":" + std::to_string(id) + ",\"Folder\":\"draft\",\"UpdateStatus\":" + std::to_string(update) + "}";
}

}  // namespace qvx::relay::testing
