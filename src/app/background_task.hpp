#pragma once
// The background work of the process, started once by the start-up routine.
#include <chrono>

#include "sync/services.hpp"

namespace qvx::app {

// Binds every room's job types and queue consumers into the process's registry and sizes
// the cron pool from them; once (later calls return at once).
void RegisterJobsOfAllRooms(const sync::SyncServices& sync_services);

// Drops stale task rows, restores the stored sign-in, registers and seeds the scheduled
// tasks, starts the first fetch (`first_fetch_delay` after this call), the device
// registration and the cron runner.
void initBackgroundTask(const sync::SyncServices& sync_services,
                        std::chrono::milliseconds first_fetch_delay = std::chrono::seconds(5));

// Starts the queue consumers, each on a thread of its own, in their start order.
void InitializeEmailAndContactPolling(const sync::SyncServices& sync_services);

}  // namespace qvx::app
