/*
 * Keeps the sending services in one process-wide holder, which starts with a default set:
 * UseSendingServices replaces the set, and SendingServicesInUse hands out shared ownership of it.
 */
#include "sending/services.hpp"

#include "jobs/runs.hpp"

namespace qvx::sending {

namespace {
jobs::RoomWork<SendingServices>& SendingServicesHeld() {
  static auto* held = new jobs::RoomWork<SendingServices>(SendingServices{});  // lives as long as the process
  return *held;
}
}  // namespace

void UseSendingServices(SendingServices services) { SendingServicesHeld().Use(std::move(services)); }
std::shared_ptr<const SendingServices> SendingServicesInUse() { return SendingServicesHeld().Get(); }

}  // namespace qvx::sending
