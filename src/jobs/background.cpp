#include "jobs/background.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/guard.hpp"
#include "base/stop.hpp"

namespace qvx::jobs {

namespace {

struct Runs {
  std::mutex mu;  // guards sources
  std::condition_variable ended;
  std::list<std::stop_source> sources;  // one per run still going
};

Runs& State() {
  static Runs* runs = new Runs();  // lives for the whole process: runs may outlast the wait
  return *runs;
}

}  // namespace

void RunInBackground(std::string name, std::function<void(std::stop_token)> fn) {
  auto& runs = State();
  std::list<std::stop_source>::iterator source;
  {
    std::lock_guard lock(runs.mu);
    source = runs.sources.emplace(runs.sources.end());
  }
  std::thread([name = std::move(name), fn = std::move(fn), source, &runs] {
    (void)base::Guarded(name, [&] {
      const base::StopScope scope(source->get_token());  // network calls in the run end with it too
      fn(source->get_token());
    });
    std::lock_guard lock(runs.mu);
    runs.sources.erase(source);
    runs.ended.notify_all();
  }).detach();
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds wait) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

bool StopBackgroundRuns(std::chrono::milliseconds limit) {
  auto& runs = State();
  std::unique_lock lock(runs.mu);
  for (auto& source : runs.sources) source.request_stop();
  return runs.ended.wait_for(lock, limit, [&] { return runs.sources.empty(); });
}

}  // namespace qvx::jobs
