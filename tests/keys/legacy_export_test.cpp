/*
 * Checks how a private key is fetched by running an external export tool that writes it to a file.
 * Each test writes a small shell script in the tool's place, calls GetPrivateKeyContent with it,
 * and looks at the result, the recorded arguments or the captured log. After every call the
 * private temporary directory must be empty, whether the export worked, failed or was killed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/fs.hpp"
#include "keys/legacy_export.hpp"
#include "support/temp_home.hpp"

namespace qvx::keys {
namespace {

// A stand-in for the legacy tool: a shell script that records its arguments and then does
// what the test says with the file named after "--output" ($8).
class LegacyExportTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.SetUpUserFolders(); }

  // Can be called repeatedly in one test, as the old script is removed first. The printf line
  // writes one argument per line, so an argument containing a space still shows as a single line.
  void Tool(const std::string& body) {
    const std::string path = home_.path() + "/netPGPclt";
    std::filesystem::remove(path);
    ASSERT_TRUE(base::WriteNewFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + home_.path() + "/args\n" + body).ok());
    ::chmod(path.c_str(), 0700);
    tool_.path = path;
  }
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(*base::PrivateTempDir())) out.push_back(e.path().string());
    return out;
  }

  test::TempHome home_;
  LegacyTool tool_;
};

TEST_F(LegacyExportTest, KeyComesBackThroughAPrivateFileThatIsRemoved) {
  // The path is $8 because the arguments before it are the export option, --keyid and its value,
  // --passphrase and its value, --armor and --output. The mode is taken before the script writes,
  // so it shows that the file already existed with mode 600. The word echoed at the end must not
  // turn up in the key.
  Tool("stat -c %a \"$8\" > " + home_.path() + "/mode\nprintf 'ARMORED KEY\\n' > \"$8\"\necho done\n");
  ::testing::internal::CaptureStderr();
  auto key = GetPrivateKeyContent("0123456789ABCDEF", "sesame secret", tool_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_EQ(*key, "ARMORED KEY\n");
  auto args = base::ReadFile(home_.path() + "/args").value();
  EXPECT_TRUE(args.starts_with("--export-secret-key\n--keyid\n0123456789ABCDEF\n--passphrase\nsesame secret\n--armor\n--output\n"))
      << args;
  EXPECT_NE(args.find("/priv_key.asc"), std::string::npos);
  EXPECT_EQ(base::ReadFile(home_.path() + "/mode").value(), "600\n");
  EXPECT_TRUE(TempFiles().empty());
  // The logged command keeps the --passphrase option but leaves out its value. The next check
  // looks for just the first word of the passphrase, to catch a partial leak too.
  EXPECT_NE(log.find("commandParameters --export-secret-key --keyid 0123456789ABCDEF --passphrase --armor"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sesame"), std::string::npos);
}

TEST_F(LegacyExportTest, FailuresAreNetpgpErrorsAndLeaveNoFile) {
  // The first case loses its "netpgp: " prefix and everything from the line end on; the second has
  // no prefix, so the output is kept whole with its newline. The third exits with 0 but writes
  // nothing, which must count as an error and not as an empty key.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"printf 'netpgp: Invalid passphrase provided: wrong\\r\\nsecond line\\n'\nexit 1\n",
       "Invalid passphrase provided: wrong"},
      {"echo 'no such key'\nexit 2\n", "no such key\n"},
      {"exit 0\n", "netPGPclt wrote no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Tool(c.body);
    auto key = GetPrivateKeyContent("0123456789ABCDEF", "p", tool_);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message, c.error);
    EXPECT_TRUE(key.error().Is(base::ErrorKind::kNetpgp));
    EXPECT_TRUE(TempFiles().empty());
  }
  tool_.path = home_.path() + "/missing/netPGPclt";
  auto missing = GetPrivateKeyContent("0123456789ABCDEF", "p", tool_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "netPGPclt is not installed");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(LegacyExportTest, AToolThatHangsIsKilled) {
  Tool("echo started\nsleep 30\n");
  tool_.time_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto key = GetPrivateKeyContent("0123456789ABCDEF", "p", tool_);
  // The 20 seconds lie well above the 300 ms limit, for slow machines, and below the script's 30
  // seconds, so simply waiting for the tool to end would fail. What it printed before being killed
  // becomes the error message.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message, "started\n");
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace qvx::keys
