/*
 * Builds the surroundings of the journey tests and starts the program in them. Start follows the
 * dependencies: the mail servers come first, because the fake service's catalogue entry needs
 * their ports and the program needs their certificates; then the fake service, whose address the
 * program is given; the program comes last. One lazily made instance is shared through Get until
 * Release destroys it.
 */
#include "world.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"

namespace qvx::journey {

using namespace std::chrono_literals;

namespace {
std::unique_ptr<World> g_world;
}  // namespace

World& World::Get() {
  // Get constructs but does not start: Start sets scratch_, which home() and the paths built on it
  // dereference. After Release the next call makes a new, unstarted World.
  if (!g_world) g_world = std::make_unique<World>();
  return *g_world;
}

void World::Release() { g_world.reset(); }

std::string World::Database() const {
  return home() + "/Library/Application Support/com.velmora.quorvex/database/qvx_db.sqlite";
}

std::string World::LogFile() const { return home() + "/Library/Logs/Quorvex/qvx.log"; }

bool World::Start(std::string* error) {
  scratch_ = std::make_unique<test::TempHome>();
  std::filesystem::create_directories(home());
  dovecot = testing::DovecotServer::Start(error);
  if (!dovecot) return false;
  if (!dovecot->Seed("alice", "INBOX", kSeeded)) {
    *error = "seeding the inbox failed";
    return false;
  }
  testing::SmtpPeerConfig smtp_config;
  smtp_config.extra_users = {std::string(kAlice) + ":alicepw", "carol:carolpw"};
  smtp = testing::SmtpPeer::Start(error, smtp_config);
  if (!smtp) return false;
  ca_file = scratch() + "/peers-ca.pem";
  // Both peers' certificates go into one file because the program is given a single extra CA path.
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(ca_file) << std::ifstream(dovecot->ca_file()).rdbuf() << std::ifstream(smtp->ca_file()).rdbuf();

  // The catalogue entry for journey.test comes from the service: Dovecot over implicit TLS,
  // the SMTP peer with STARTTLS.
  fake_port = test::FreePort();
  const Env fake_env = {
      {"QVX_FAKE_SERVICE_PORT", std::to_string(fake_port)},
      {"QVX_FAKE_SERVICE_USER", kServiceUser},
      {"QVX_FAKE_SERVICE_PASSWORD", kServicePassword},
      {"QVX_FAKE_SERVICE_PROVIDER", "journey.test,localhost:" + std::to_string(dovecot->imaps_port()) +
                                        ":SSL,localhost:" + std::to_string(smtp->starttls_port()) + ":STARTTLS"},
  };
  if (!fake.Spawn({test::BinaryDir() + "/tests/support/fake_service/qvx_fake_service"}, fake_env,
                  scratch() + "/fake_service.out")) {
    *error = "the fake service did not start";
    return false;
  }
  // Any HTTP status counts as an answer, even an error; 0 means there was none yet.
  if (!WaitUntil([&] { return test::HttpCall(fake_port, "GET", "/").status != 0; }, 10s)) {
    *error = "the fake service does not answer";
    return false;
  }
  port = test::FreePort();
  api = std::make_unique<Api>(port, kAppId, kAppSecret);
  if (!StartProgram()) {
    *error = "the program did not start: " + base::ReadFile(ProgramLog()).value_or("");
    return false;
  }
  gpg = std::make_unique<crypto::testing::GpgHome>();
  return true;
}

bool World::StartProgram() {
  const Env env = {
      {"HOME", home()},
      {"QVX_HTTP_PORT", std::to_string(port)},
      {"QVX_OPENER", "/bin/true"},
      {"QVX_SERVICE_URL", "http://127.0.0.1:" + std::to_string(fake_port) + "/"},
      {"QVX_EXTRA_CA_FILE", ca_file},
      {"QVX_APP_CLIENT_ID", kAppId},
      {"QVX_APP_CLIENT_SECRET", kAppSecret},
  };
  if (!program.Spawn({test::BinaryDir() + "/quorvex"}, env, ProgramLog())) return false;
  return WaitUntil([&] { return ProgramReady(); }, 20s);
}

// A program that has exited is not probed, since the first operand already decides.
bool World::ProgramReady() { return program.Running() && test::HttpCall(port, "GET", "/api/version").status != 0; }

}  // namespace qvx::journey
