#pragma once
// What ends a blocking network call before its own deadline: the stop of the work the thread
// does (base::ThreadStop) and the end of every network call of the process (at Quit). A
// stopped call fails with kind "interrupted"; once stopped, no new connection is opened.
#include <functional>
#include <optional>
#include <stop_token>

namespace qvx::net {

// Ends every network wait of the process at once and refuses new connections and exchanges
// from now on: the end of the process, after Quit.
void StopAllNetworkCalls();
// Allows network calls again (tests).
void ResumeNetworkCalls();

// True when the current thread's stop or the process-wide stop was requested.
bool NetworkCallStopped();

// While alive, calls `wake` once either stop of the current thread's network calls fires
// (from the thread that requests it; at once when one was requested already). `wake` must be
// safe to call from any thread, and possibly twice.
class StopWaker {
 public:
  explicit StopWaker(std::function<void()> wake);
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

 private:
  std::function<void()> wake_;
  std::optional<std::stop_callback<std::function<void()>>> on_thread_;
  std::optional<std::stop_callback<std::function<void()>>> on_process_;
};

}  // namespace qvx::net
