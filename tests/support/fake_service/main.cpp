// qvx_fake_service: the fake Quorvex service as a program of its own, for a local end-to-end
// run of Quorvex. It accepts the client id and secret that Quorvex itself sends (the same
// QVX_SERVICE_CLIENT_ID / QVX_SERVICE_CLIENT_SECRET settings, same defaults). Serves until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "base/config.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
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
  // One more provider for a local run against the test peers:
  // QVX_FAKE_SERVICE_PROVIDER="domain,imaphost:port:socket type,smtphost:port:socket type".
  if (const std::string extra = qvx::base::Setting("QVX_FAKE_SERVICE_PROVIDER", ""); !extra.empty()) {
    const auto parts = qvx::base::Split(extra, ",");
    auto server = [](const std::string& text, const char* type) {
      const auto f = qvx::base::Split(text, ":");
      qvx::service::EmailProviderServer s;
      s.ServerType = type;
      if (f.size() == 3) {
        s.Host = f[0];
        s.Port = std::atoll(f[1].c_str());
        s.SocketType = f[2];
      }
      return s;
    };
    if (parts.size() == 3) {
      qvx::service::EmailProvider p;
      p.Provider.Name = parts[0];
      p.Domains.push_back({0, 0, parts[0], {}, {}});
      p.Servers = {server(parts[1], "imap"), server(parts[2], "smtp")};
      fake.AddProvider(p);
      std::printf("provider for %s added\n", parts[0].c_str());
    } else {
      std::fprintf(stderr, "qvx_fake_service: QVX_FAKE_SERVICE_PROVIDER wants domain,host:port:type,host:port:type\n");
    }
  }

  std::printf("fake Quorvex service listening; start Quorvex with QVX_SERVICE_URL=%s\n", fake.BaseUrl().c_str());
  if (!user.empty()) std::printf("sign in as %s (password: the value of QVX_FAKE_SERVICE_PASSWORD)\n", user.c_str());
  std::fflush(stdout);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) ::usleep(100 * 1000);
  fake.Stop();
  return 0;
}
