#pragma once
// Wires the connections-and-folders room into the services that the request-queue consumers
// and the queued jobs call.

namespace qvx::app {

// Call once at start-up, before the consumers start.
void WireSync();

}  // namespace qvx::app
