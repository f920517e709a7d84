// qvx_fake_service: the fake Quorvex service as a program of its own, for a local end-to-end
// run of Quorvex. It accepts the client id and secret that Quorvex itself sends (the same
// QVX_SERVICE_CLIENT_ID / QVX_SERVICE_CLIENT_SECRET settings, same defaults). Serves until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "base/config.hpp"
#include "base/settings.hpp"
#include "fake_service.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main() {
  qvx::base::LoadConfiguration();
  const auto& api = qvx::base::Config().QvxRestApi;
  qvx::test::FakeService::Options options;
  options.host = qvx::base::Setting("QVX_FAKE_SERVICE_HOST", "127.0.0.1");
  options.port = static_cast<int>(qvx::base::SettingInt("QVX_FAKE_SERVICE_PORT", 8787));
  options.client_id = api.ClientId;
  options.client_secret = api.ClientSecret;

  qvx::test::FakeService fake(options);
  if (auto started = fake.Start(); !started.ok()) {
    std::fprintf(stderr, "qvx_fake_service: %s\n", started.error().message.c_str());
    return 1;
  }
  const std::string user = qvx::base::Setting("QVX_FAKE_SERVICE_USER", "demo@quorvex.test");
  const std::string password = qvx::base::Setting("QVX_FAKE_SERVICE_PASSWORD", "demo-password");
  if (!user.empty()) fake.AddUser(user, password, "Demo", "User");

  std::printf("fake Quorvex service listening; start Quorvex with QVX_SERVICE_URL=%s\n", fake.BaseUrl().c_str());
  if (!user.empty()) std::printf("sign in as %s (password: the value of QVX_FAKE_SERVICE_PASSWORD)\n", user.c_str());
  std::fflush(stdout);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) ::usleep(100 * 1000);
  fake.Stop();
  return 0;
}
