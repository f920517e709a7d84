#pragma once
// Everything the journey runs against, started once for the whole test program: Dovecot with
// a seeded 2,000-message inbox, the SMTP peer, the standalone fake service, the built program
// on a temporary HOME and a free port, headless Chromium holding the entry page, and GnuPG.
#include <memory>
#include <string>

#include "crypto/gpg_home.hpp"
#include "harness.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "support/smtp_peer/smtp_peer.hpp"
#include "support/temp_home.hpp"

namespace qvx::journey {

inline constexpr int kSeeded = 2000;
inline constexpr const char* kServiceUser = "owner@quorvex.test";
inline constexpr const char* kServicePassword = "journey-password";
inline constexpr const char* kPassphrase = "journey key words";
inline constexpr const char* kOtp = "123456";  // the fake service's one-time code
inline constexpr const char* kAlice = "alice@journey.test";  // found through the catalogue
inline constexpr const char* kBob = "bob@other.test";        // entered by hand
inline constexpr const char* kAppId = "journey-app-id";
inline constexpr const char* kAppSecret = "journey-app-secret";

class World {
 public:
  static World& Get();
  static void Release();

  bool Start(std::string* error);
  // The program on the same HOME and port (after a stop or a kill).
  bool StartProgram();
  bool ProgramReady();

  std::string home() const { return scratch_->path() + "/home"; }
  std::string scratch() const { return scratch_->path(); }
  std::string Database() const;
  std::string LogFile() const;
  std::string ProgramLog() const { return scratch() + "/quorvex.out"; }

  std::unique_ptr<test::TempHome> scratch_;
  std::unique_ptr<testing::DovecotServer> dovecot;
  std::unique_ptr<testing::SmtpPeer> smtp;
  Child fake;
  int fake_port = 0;
  Child program;
  int port = 0;
  std::unique_ptr<Api> api;
  std::unique_ptr<Browser> browser;
  std::unique_ptr<crypto::testing::GpgHome> gpg;
  std::string ca_file;

  // Learnt along the way.
  std::int64_t alice_account = 0, bob_account = 0;
  std::string alice_inbox, bob_inbox;  // folder identifiers
  std::string fingerprint;
};

}  // namespace qvx::journey
