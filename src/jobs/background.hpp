#pragma once
// One-off background runs (the delayed first fetch after start-up or sign-in, the device
// registration): each on a thread of its own under the thread guard, stoppable, and counted
// so the end of the process can ask them to stop and wait for them; and that end itself.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace qvx::jobs {

// Starts fn on a thread of its own; `name` is what the guard reports.
void RunInBackground(std::string name, std::function<void(std::stop_token)> fn);

// Waits `wait`, or less when the stop comes first; true when the whole wait passed.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds wait);

// Asks every background run to stop and waits, at most `limit`, until all ended.
bool StopBackgroundRuns(std::chrono::milliseconds limit);

// The end of the process: the cron runner stops, no firing claims rows any more, and running
// jobs, queue consumers and background runs are asked to stop (their stop tokens fire); they
// get up to `limit` together to end. True when all ended in time; what is still running then
// is left alone, and the caller ends the process without freeing what it may use.
bool EndBackgroundWork(std::chrono::milliseconds limit);

}  // namespace qvx::jobs
