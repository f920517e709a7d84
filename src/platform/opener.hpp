#pragma once
// Opening an address in the user's browser, and the opener that waits for the interface to be
// served before it opens it once at launch.
#include <chrono>
#include <stop_token>
#include <string>

#include "base/result.hpp"

namespace qvx::platform {

// The program that opens addresses: the setting QVX_OPENER, "xdg-open" by default.
std::string OpenerProgram();

// Runs the opener program with the address as its only argument (an argument vector, never a
// shell) and waits for it to end. Its output goes to ours; a failure is ignored.
void OpenAddress(const std::string& address);

// A plain HTTP/1.1 GET to host:port; the answer's status code, or the transport error.
base::Result<int> ProbeHttp(const std::string& host, int port, const std::string& path);

// "http://localhost:<port>" followed by the path.
std::string InterfaceAddress(int port, const std::string& path);

inline constexpr const char* kReadinessProbePath = "/static/assets/qvx-web-app.js";

// Sleeps `interval`, probes the interface's main script, and repeats until it is served with
// status 200; then logs "Quorvex Up and Running!" and opens the interface's root. Returns
// early, without opening, when stop is requested.
void RunInterfaceOpener(std::stop_token stop, int port,
                        std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace qvx::platform
