#pragma once
// What the host says about itself: operating system and processor.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qvx::platform {

struct OsInfo {
  std::string name;     // "Linux"
  std::string version;  // the kernel release
};

struct CpuInfo {
  std::string model_name;
  std::string vendor_id;
};

base::Result<OsInfo> ReadOsInfo();
// One entry per processor listed in /proc/cpuinfo (or the file given, for tests).
base::Result<std::vector<CpuInfo>> ReadCpuInfo(const std::string& path = "/proc/cpuinfo");

// The device-information block that opens every run in the log file and every file begun by
// a write-caused rotation. Every line ends with CR LF.
std::string logDeviceInfo();

}  // namespace qvx::platform
