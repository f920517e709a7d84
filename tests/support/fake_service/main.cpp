// qvx_fake_service: the fake Quorvex service as a program of its own, for a local end-to-end
// run of Quorvex. Serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "base/settings.hpp"
#include "fake_service.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main() {
  qvx::test::FakeService::Options options;
  options.host = qvx::base::Setting("QVX_FAKE_SERVICE_HOST", "127.0.0.1");
  options.port = static_cast<int>(qvx::base::SettingInt("QVX_FAKE_SERVICE_PORT", 8787));
  options.client_id = qvx::base::Setting("QVX_FAKE_SERVICE_CLIENT_ID", options.client_id);
  options.client_secret = qvx::base::Setting("QVX_FAKE_SERVICE_CLIENT_SECRET", options.client_secret);

  qvx::test::FakeService fake(options);
  if (auto started = fake.Start(); !started.ok()) {
    std::fprintf(stderr, "qvx_fake_service: %s\n", started.error().message.c_str());
    return 1;
  }
  const std::string user = qvx::base::Setting("QVX_FAKE_SERVICE_USER", "demo@quorvex.test");
  const std::string password = qvx::base::Setting("QVX_FAKE_SERVICE_PASSWORD", "demo-password");
  if (!user.empty()) fake.AddUser(user, password, "Demo", "User");

  std::printf("fake Quorvex service at %s\n", fake.BaseUrl().c_str());
  std::printf("client id and secret: the values of QVX_FAKE_SERVICE_CLIENT_ID and QVX_FAKE_SERVICE_CLIENT_SECRET\n");
  if (!user.empty()) std::printf("user: %s (password from QVX_FAKE_SERVICE_PASSWORD)\n", user.c_str());
  std::fflush(stdout);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) ::usleep(100 * 1000);
  fake.Stop();
  return 0;
}
