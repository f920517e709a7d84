#include "jobs/background.hpp"

#include "base/task_group.hpp"

namespace qvx::jobs {

namespace {

base::TaskGroup& Runs() {
  // Lives for the whole process: runs may outlast the wait at its end.
  static auto* runs = new base::TaskGroup("background run");
  return *runs;
}

}  // namespace

void RunInBackground(std::string name, std::function<void(std::stop_token)> fn) {
  Runs().Run(std::move(name), std::move(fn));
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds wait) { return base::SleepFor(std::move(stop), wait); }

bool StopBackgroundRuns(std::chrono::milliseconds limit) {
  auto& runs = Runs();
  runs.RequestStop();
  return runs.WaitFor(limit);
}

}  // namespace qvx::jobs
