#include "setup/services.hpp"

#include "jobs/runs.hpp"

namespace qvx::setup {

namespace {
jobs::RoomWork<SetupServices>& SetupServicesHeld() {
  static auto* held = new jobs::RoomWork<SetupServices>(SetupServices{});  // lives as long as the process
  return *held;
}
}  // namespace

void UseSetupServices(SetupServices services) { SetupServicesHeld().Use(std::move(services)); }
std::shared_ptr<const SetupServices> SetupServicesInUse() { return SetupServicesHeld().Get(); }

}  // namespace qvx::setup
