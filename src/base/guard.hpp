#pragma once
// One guard for every thread entry (cron firings, task attempts, queue consumers, connection
// threads, the hub, IDLE watches): an exception never ends the process. The guard catches it,
// logs where it happened with the stack, hands it to the failure reporter (crash reports,
// set once at start-up) and turns it into an error the caller treats as that run's outcome.
//
// The stack is the one of the throw where it can be had: every throw records the frames of
// the throwing thread (a few microseconds), and a guard that catches that same exception
// reports them; otherwise it reports the stack of the catch.
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace qvx::base {

// The stack of the calling thread, innermost first, without `skip` frames of its own.
std::vector<std::string> CurrentStack(std::size_t skip = 0);

// Inside a catch block: the stack of the exception being handled, as it was when it was
// thrown; the current stack when the throw's frames are not known (an exception that came
// from another thread, or one that is not a std::exception).
std::vector<std::string> CaughtStack();

// Told of every failure a guard caught: where (a thread or job name), what, and the stack.
using FailureReporter =
    std::function<void(std::string_view where, std::string_view what, const std::vector<std::string>& stack)>;
void SetFailureReporter(FailureReporter reporter);

// Logs and reports a caught failure; the guard's own step, also for callers with a catch of
// their own (the request dispatcher).
void ReportFailure(std::string_view where, std::string_view what, const std::vector<std::string>& stack);

// Inside a catch block: logs and reports the exception being handled (with the stack of its
// throw) and returns it as an error of kind failure, "<where> failed: <what>".
Error ReportCaughtFailure(std::string_view where);

// Runs body(); a thrown exception comes back as an error (kind failure) after it was logged
// and reported. body may return void or Status.
template <class F>
Status Guarded(std::string_view where, F&& body) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(body)();
      return {};
    } else {
      return std::forward<F>(body)();
    }
  } catch (...) {
    return ReportCaughtFailure(where);
  }
}

}  // namespace qvx::base
