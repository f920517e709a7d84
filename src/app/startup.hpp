#pragma once
// The start-up routine and the main routine of the process.
#include <chrono>

#include "base/result.hpp"
#include "sync/services.hpp"

namespace qvx::app {

// The whole start-up in its fixed order, with synchronisation's services handed to every room
// that calls synchronisation. An error means the process must end.
base::Status RunStartup(const sync::SyncServices& sync_services);

// After "Quit": ends every network call of the process at once (and refuses new ones), then
// stops all background work and waits for it, at most `limit`. True when everything ended.
bool EndWorkAfterQuit(std::chrono::milliseconds limit);

// The main routine: serves until "Quit" (SIGINT or SIGTERM). Returns the exit status.
int RunMain();

}  // namespace qvx::app
