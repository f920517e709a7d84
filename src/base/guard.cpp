#include "base/guard.hpp"

#include <mutex>

#define BOOST_STACKTRACE_USE_ADDR2LINE
#include <boost/stacktrace.hpp>

#include "base/log.hpp"

namespace qvx::base {

namespace {
std::mutex reporter_mu;      // guards reporter
FailureReporter reporter;
}  // namespace

std::vector<std::string> CurrentStack(std::size_t skip) {
  std::vector<std::string> out;
  boost::stacktrace::stacktrace trace(skip + 1, 48);
  for (const auto& frame : trace) {
    std::string file = frame.source_file();
    if (!file.empty()) {
      out.push_back(file + ":" + std::to_string(frame.source_line()));
    } else {
      std::string name = frame.name();
      out.push_back(name.empty() ? "??:0" : name);
    }
  }
  return out;
}

void SetFailureReporter(FailureReporter r) {
  std::lock_guard lock(reporter_mu);
  reporter = std::move(r);
}

void ReportFailure(std::string_view where, std::string_view what, const std::vector<std::string>& stack) {
  log::Critical(where, "crashed with error", what);
  for (const auto& frame : stack) log::Critical("   ", frame);
  FailureReporter r;
  {
    std::lock_guard lock(reporter_mu);
    r = reporter;
  }
  if (!r) return;
  try {
    r(where, what, stack);
  } catch (...) {
    log::Critical("the failure reporter failed for", where);
  }
}

}  // namespace qvx::base
