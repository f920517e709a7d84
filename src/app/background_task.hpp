#pragma once
// The background work of the process: started once by the start-up routine, ended once when
// the status-bar menu quits.
#include <chrono>

namespace qvx::app {

// Drops stale task rows, restores the stored sign-in, registers and seeds the scheduled
// tasks, starts the first fetch, the device registration and the cron runner.
void initBackgroundTask();

// The end of the process ("Quit" or SIGINT/SIGTERM): the cron runner stops, no firing claims
// rows any more, and running jobs get up to `limit` to finish, so no delivery is cut between
// its send and its state save. True when every job ended in time.
bool EndBackgroundWork(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Tests: the delay of the first fetch after start-up (5 seconds).
void SetFirstFetchDelayForTesting(std::chrono::milliseconds delay);

}  // namespace qvx::app
