#include "session/services.hpp"

#include "base/time.hpp"
#include "jobs/runs.hpp"

namespace qvx::session {

namespace {
jobs::RoomWork<SessionServices>& SessionServicesHeld() {
  static auto* held = new jobs::RoomWork<SessionServices>(SessionServices{});  // lives as long as the process
  return *held;
}
}  // namespace

void UseSessionServices(SessionServices services) { SessionServicesHeld().Use(std::move(services)); }
std::shared_ptr<const SessionServices> SessionServicesInUse() { return SessionServicesHeld().Get(); }

std::int64_t SessionNow() {
  const auto services = SessionServicesInUse();
  return services->clock ? services->clock() : base::NowUnix();
}

}  // namespace qvx::session
