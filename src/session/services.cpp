#include "session/services.hpp"

#include <mutex>

#include "base/time.hpp"
#include "jobs/runs.hpp"

namespace qvx::session {

namespace {
std::mutex g_mu;  // guards g_delays and g_clock
SigninDelays g_delays;
std::function<std::int64_t()> g_clock;

jobs::RoomWork<SessionServices>& SessionServicesHeld() {
  static auto* held = new jobs::RoomWork<SessionServices>(SessionServices{});  // lives as long as the process
  return *held;
}
}  // namespace

void UseSessionServices(SessionServices services) { SessionServicesHeld().Use(std::move(services)); }
std::shared_ptr<const SessionServices> SessionServicesInUse() { return SessionServicesHeld().Get(); }

SigninDelays GetSigninDelays() {
  std::lock_guard lock(g_mu);
  return g_delays;
}

void SetSigninDelaysForTesting(SigninDelays delays) {
  std::lock_guard lock(g_mu);
  g_delays = delays;
}

std::int64_t SessionNow() {
  std::function<std::int64_t()> clock;
  {
    std::lock_guard lock(g_mu);
    clock = g_clock;
  }
  return clock ? clock() : base::NowUnix();
}

void SetSessionClockForTesting(std::function<std::int64_t()> now) {
  std::lock_guard lock(g_mu);
  g_clock = std::move(now);
}

}  // namespace qvx::session
