/*
 * Builds the client side of three SASL mechanisms behind one interface, which the SMTP login
 * drives. Start() names the mechanism and gives its first bytes; Next() then answers one server
 * challenge at a time. Both work on raw bytes, as the SMTP login does the base64 coding on the
 * wire. An error from Next() makes that login send "*" and quit. The objects record no progress,
 * so each answer depends only on the stored credentials and the challenge.
 */
#include "net/sasl.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/encoding.hpp"
#include "net/xoauth2.hpp"

namespace qvx::net::sasl {
namespace {

base::Error Unexpected() { return base::MakeError(std::string(kErrUnexpectedServerChallenge), base::ErrorKind::kSasl); }

class LoginClient final : public Client {
 public:
  LoginClient(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  base::Result<StartResult> Start() override { return StartResult{"LOGIN", ""}; }
  // The prompt alone picks the answer, so their order is not enforced. The match is exact:
  // "username:" in lower case ends in the error.
  base::Result<std::string> Next(std::string_view challenge) override {
    if (challenge == "Username:") return username_;
    if (challenge == "Password:") return password_;
    return Unexpected();
  }

 private:
  std::string username_;
  std::string password_;
};

class PlainClient final : public Client {
 public:
  PlainClient(std::string identity, std::string username, std::string password)
      : identity_(std::move(identity)), username_(std::move(username)), password_(std::move(password)) {}
  base::Result<StartResult> Start() override {
    std::string ir = identity_;
    // Appended as a char, since a "\0" literal would add nothing. With no identity, "ann" and "pw"
    // give NUL ann NUL pw, 7 bytes.
    ir += '\0';
    ir += username_;
    ir += '\0';
    ir += password_;
    return StartResult{"PLAIN", std::move(ir)};
  }
  // The initial response already carried every credential, so no challenge has an answer.
  base::Result<std::string> Next(std::string_view) override { return Unexpected(); }

 private:
  std::string identity_;
  std::string username_;
  std::string password_;
};

class Xoauth2Client final : public Client {
 public:
  Xoauth2Client(std::string username, std::string token) : username_(std::move(username)), token_(std::move(token)) {}
  base::Result<StartResult> Start() override {
    // The IMAP sign-in shares the encoder; it hands out the base64 form.
    auto raw = base::Base64Decode(Xoauth2InitialResponse(username_, token_));
    if (!raw) return base::MakeError("xoauth2: cannot build the initial response", base::ErrorKind::kSasl);
    return StartResult{"XOAUTH2", std::move(*raw)};
  }
  // Any challenge is the server's failure body: never answered, so the exchange is aborted.
  base::Result<std::string> Next(std::string_view challenge) override {
    // With exceptions off, bad JSON comes back as a discarded value, tested next.
    auto json = nlohmann::json::parse(challenge, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) {
      return base::MakeError("xoauth2: the server's failure body is not a JSON object", base::ErrorKind::kSasl);
    }
    Xoauth2Error error;
    // A missing or null field stays "" and passes; another non-string type fails. So
    // {"status":"400"} ends as "XOAUTH2 authentication error (400)", while {"status":400} gives
    // the field type error.
    auto text = [&](const char* key, std::string& out) -> bool {
      auto it = json.find(key);
      if (it == json.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!text("status", error.Status) || !text("schemes", error.Schemes) || !text("scope", error.Scope)) {
      return base::MakeError("xoauth2: unexpected field types in the server's failure body", base::ErrorKind::kSasl);
    }
    return base::MakeError(error.Error(), base::ErrorKind::kSasl);
  }

 private:
  std::string username_;
  std::string token_;
};

}  // namespace

std::unique_ptr<Client> NewLoginClient(std::string username, std::string password) {
  return std::make_unique<LoginClient>(std::move(username), std::move(password));
}
std::unique_ptr<Client> NewPlainClient(std::string identity, std::string username, std::string password) {
  return std::make_unique<PlainClient>(std::move(identity), std::move(username), std::move(password));
}
std::unique_ptr<Client> NewXoauth2Client(std::string username, std::string token) {
  return std::make_unique<Xoauth2Client>(std::move(username), std::move(token));
}

}  // namespace qvx::net::sasl
