// Call stacks for the failure handler's log lines and crash report.
#define BOOST_STACKTRACE_USE_ADDR2LINE
#include <boost/stacktrace.hpp>

#include "web/server.hpp"

namespace qvx::web {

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

}  // namespace qvx::web
