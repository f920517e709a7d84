#pragma once
// Puts the update check and the device notification feed in place of their placeholders.
namespace qvx::app {

void WireSideRoads();

}  // namespace qvx::app
