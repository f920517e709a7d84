/*
 * Gathers the system name, the kernel release and the processor entries from uname and a cpuinfo
 * text, and formats them as a framed block for the log. The two readers hand errors back as
 * results; logDeviceInfo calls both and still returns a block when either of them fails.
 */
#include "platform/host_info.hpp"

#include <sys/utsname.h>

#include <fstream>

#include "base/config.hpp"
#include "base/text.hpp"

namespace qvx::platform {

base::Result<OsInfo> ReadOsInfo() {
  struct utsname u{};
  if (::uname(&u) != 0) return base::MakeError("uname failed");
  return OsInfo{u.sysname, u.release};
}

base::Result<std::vector<CpuInfo>> ReadCpuInfo(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::MakeError("cannot read " + path);
  std::vector<CpuInfo> cpus;
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key(base::TrimSpace(std::string_view(line).substr(0, colon)));
    const std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    // A "processor" line opens a new entry and the lines after it fill that entry. Lines before
    // the first one are skipped, because back() on an empty vector is undefined.
    if (key == "processor") cpus.emplace_back();
    if (cpus.empty()) continue;
    if (key == "model name") cpus.back().model_name = value;
    else if (key == "vendor_id") cpus.back().vendor_id = value;
  }
  return cpus;
}

std::string logDeviceInfo() {
  const std::string rule(35, '=');
  const auto& config = base::Config();
  std::string out = rule + "\r\n";
  out += "Application name: " + config.AppName + "\r\n";
  out += "AppVersion: " + config.Version + "\r\n";
  const auto os = ReadOsInfo();
  out += "OS: " + (os ? os->name : std::string()) + "\r\n";
  out += "OS version: " + (os ? os->version : std::string()) + "\r\n";
  const auto cpus = ReadCpuInfo();
  // A failed read is reported in the block, while a readable file without a "processor" line just
  // leaves out both device lines.
  if (!cpus) {
    out += "cpu info loading failed\r\n";
  } else if (!cpus->empty()) {
    out += "Device Model: " + cpus->front().model_name + "\r\n";
    out += "Device vendorId: " + cpus->front().vendor_id + "\r\n";
  }
  return out + rule + "\r\n";
}

}  // namespace qvx::platform
