#pragma once
// SASL client mechanisms: LOGIN, PLAIN and XOAUTH2 (also the IMAP sign-in's mechanism).
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvx::net::sasl {

inline constexpr std::string_view kErrUnexpectedServerChallenge = "sasl: unexpected server challenge";

struct StartResult {
  std::string mechanism;
  std::string initial_response;  // raw bytes, possibly empty
};

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<StartResult> Start() = 0;
  // Takes one decoded server challenge and gives the raw response.
  virtual base::Result<std::string> Next(std::string_view challenge) = 0;
};

// The JSON body an XOAUTH2 server sends as its failure challenge.
struct Xoauth2Error {
  std::string Status;
  std::string Schemes;
  std::string Scope;
  std::string Error() const { return "XOAUTH2 authentication error (" + Status + ")"; }
};

std::unique_ptr<Client> NewLoginClient(std::string username, std::string password);
std::unique_ptr<Client> NewPlainClient(std::string identity, std::string username, std::string password);
std::unique_ptr<Client> NewXoauth2Client(std::string username, std::string token);

}  // namespace qvx::net::sasl
