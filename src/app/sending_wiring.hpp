#pragma once
// Connects the sending room to the rooms it asks: account setup's OAuth token refresh,
// synchronisation's folder reload, the mail-check queue and the reading room's list pushes.

namespace qvx::app {

// Call once at start-up, before the job runner starts.
void WireSending();

}  // namespace qvx::app
