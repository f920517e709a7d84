#pragma once
// The background work of the process: started once by the start-up routine, ended once when
// the status-bar menu quits.
#include <chrono>

namespace qvx::app {

// Binds every room's job types and queue consumers into the process's registry and sizes
// the cron pool from them; once (later calls return at once).
void RegisterJobsOfAllRooms();

// Drops stale task rows, restores the stored sign-in, registers and seeds the scheduled
// tasks, starts the first fetch, the device registration and the cron runner.
void initBackgroundTask();

// Starts the queue consumers, each on a thread of its own, in their start order.
void InitializeEmailAndContactPolling();

// The end of the process ("Quit" or SIGINT/SIGTERM): the cron runner stops, no firing claims
// rows any more, and running jobs, queue consumers and background runs are asked to stop
// (their stop tokens fire); they get up to `limit` together to end. True when all ended in
// time; what is still running then is left alone, and the caller ends the process without
// freeing what it may use.
bool EndBackgroundWork(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Tests: the delay of the first fetch after start-up (5 seconds).
void SetFirstFetchDelayForTesting(std::chrono::milliseconds delay);

}  // namespace qvx::app
