/*
 * Checks the processor list parsed from a small made-up cpuinfo file, where a blank line separates
 * processors, and the fixed parts of the device block for the running system.
 */
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "platform/host_info.hpp"
#include "support/temp_home.hpp"

using namespace qvx;

TEST(HostInfo, CpuInfoTakesTheFirstProcessor) {
  test::TempHome home;
  const std::string path = home.path() + "/cpuinfo";
  ASSERT_TRUE(base::WriteNewFile(path, "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Core X\n\n"
                                       "processor\t: 1\nvendor_id\t: Other\nmodel name\t: Y\n").ok());
  auto cpus = platform::ReadCpuInfo(path);
  ASSERT_TRUE(cpus.ok());
  ASSERT_EQ(cpus->size(), 2u);
  EXPECT_EQ(cpus->front().model_name, "Core X");
  EXPECT_EQ(cpus->front().vendor_id, "GenuineIntel");
  EXPECT_FALSE(platform::ReadCpuInfo(home.path() + "/missing").ok());
}

TEST(HostInfo, DeviceBlockLines) {
  const std::string block = platform::logDeviceInfo();
  const std::string rule(35, '=');
  // rfind from position 0 tests for a prefix. The text after "OS version: " depends on the
  // machine, so only the start and the closing rule are compared.
  EXPECT_EQ(block.rfind(rule + "\r\nApplication name: Quorvex\r\nAppVersion: 2.2.3\r\nOS: Linux\r\nOS version: ", 0), 0u);
  EXPECT_TRUE(block.ends_with(rule + "\r\n"));
}
