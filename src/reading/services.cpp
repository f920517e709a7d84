#include "reading/services.hpp"

#include "jobs/runs.hpp"

namespace qvx::reading {

namespace {
jobs::RoomWork<ReadingServices>& ReadingServicesHeld() {
  static auto* held = new jobs::RoomWork<ReadingServices>(ReadingServices{});  // lives as long as the process
  return *held;
}
}  // namespace

void UseReadingServices(ReadingServices services) { ReadingServicesHeld().Use(std::move(services)); }
std::shared_ptr<const ReadingServices> ReadingServicesInUse() { return ReadingServicesHeld().Get(); }

}  // namespace qvx::reading
