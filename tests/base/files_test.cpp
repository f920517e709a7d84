/*
 * Checks the file helpers and the configuration against the real file system and environment.
 * Tests that write files do so inside a TempHome, whose path also serves as HOME. The Config tests
 * change process-wide variables, so HOME is set again and the configuration is reloaded before
 * they end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/settings.hpp"
#include "support/temp_home.hpp"

using namespace qvx::base;
using qvx::test::TempHome;

namespace {
// Uses lstat so that a link would report itself and not its target. The mask keeps just the
// permission bits.
unsigned Mode(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
}  // namespace

TEST(Files, FoldersAndFilesArePrivate) {
  TempHome home;
  const std::string deep = home.path() + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep).ok());
  EXPECT_EQ(Mode(home.path() + "/a"), 0700u);
  EXPECT_EQ(Mode(deep), 0700u);
  ::chmod(deep.c_str(), 0750);
  // 0750 differs from the 0700 given to new folders, so a second call that reset the mode would
  // show.
  ASSERT_TRUE(MakeDirs(deep).ok());
  EXPECT_EQ(Mode(deep), 0750u);  // existing folders keep their mode

  const std::string f = deep + "/f";
  ASSERT_TRUE(WriteNewFile(f, "one").ok());
  EXPECT_EQ(Mode(f), 0600u);
  EXPECT_FALSE(WriteNewFile(f, "two").ok());  // never overwrites
  ASSERT_TRUE(WriteFileAtomic(f, "three").ok());
  EXPECT_EQ(*ReadFile(f), "three");
  EXPECT_EQ(Mode(f), 0600u);

  const std::string link = deep + "/link";
  // The target does not exist, so an open that followed the link would create it; the last check
  // shows that it did not.
  ASSERT_EQ(::symlink((home.path() + "/target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(WriteNewFile(link, "x").ok());  // a planted link is not followed
  EXPECT_FALSE(PathExists(home.path() + "/target"));
}

TEST(Files, SafeBaseNames) {
  // Both kinds of slash separate folders, and a name with nothing left becomes "noname". Zero
  // bytes and line breaks drop out, as do dots and blanks at the end. The explicit length 10
  // carries the zero byte into the string.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"..", "noname"},
      {".", "noname"},
      {"", "noname"},
      {"dir/", "noname"},
      {std::string("a\0b\r\nc.txt", 10), "abc.txt"},
      {"trailing. . ", "trailing"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SafeBaseName(in), out) << in;
  const std::string long_name = std::string(300, 'x') + ".pdf";
  const std::string cut = SafeBaseName(long_name);
  // The cut comes out of the stem and spares the extension: 251 times "x" plus ".pdf".
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with(".pdf"));
  const std::string multibyte(200, 'x');  // cut never splits a character
  std::string utf8;
  // 150 characters of two bytes make 300 bytes. A plain cut at 255 would keep 127 whole characters
  // and the C3 of the next.
  for (int i = 0; i < 150; ++i) utf8 += "\xC3\xA9";
  EXPECT_LE(SafeBaseName(utf8).size(), 255u);
  EXPECT_NE(static_cast<unsigned char>(SafeBaseName(utf8).back()), 0xC3);
}

TEST(Files, UniqueNamesInAFolder) {
  TempHome home;
  EXPECT_EQ(UniqueNameIn(home.path(), "a.pdf"), "a.pdf");
  ASSERT_TRUE(WriteNewFile(home.path() + "/a.pdf", "").ok());
  EXPECT_EQ(UniqueNameIn(home.path(), "a.pdf"), "a (1).pdf");
  ASSERT_TRUE(WriteNewFile(home.path() + "/a (1).pdf", "").ok());
  // The folder part goes first, then numbers are tried upwards: "a.pdf" and "a (1).pdf" are taken,
  // so 2 is the first free one.
  EXPECT_EQ(UniqueNameIn(home.path(), "../a.pdf"), "a (2).pdf");
  ASSERT_TRUE(WriteNewFile(home.path() + "/noname", "").ok());
  EXPECT_EQ(UniqueNameIn(home.path(), ""), "noname (1)");
}

TEST(Config, HomeFallsBackToThePasswordDatabase) {
  TempHome home;
  EXPECT_EQ(*UserConfigDir(), home.path() + "/Library/Application Support");
  ::unsetenv("HOME");
  auto dir = UserConfigDir();
  ASSERT_TRUE(dir.ok());  // root has a home in the password database
  // Just the ending is compared, since the home folder depends on the account that runs the test.
  EXPECT_TRUE(dir->ends_with("/Library/Application Support"));
  ::setenv("HOME", home.path().c_str(), 1);
}

TEST(Config, SettingsOverrideBuiltInValues) {
  ::setenv("QVX_SERVICE_URL", "http://127.0.0.1:1/", 1);
  ::setenv("QVX_TEST_NUMBER", "42", 1);
  LoadConfiguration();
  EXPECT_EQ(Config().QvxRestApi.BaseUrl, "http://127.0.0.1:1/");
  EXPECT_EQ(Config().HTTPPort, 59269);
  EXPECT_EQ(Config().QvxRestApi.ClientId.size(), 64u);
  EXPECT_EQ(SettingInt("QVX_TEST_NUMBER", 1), 42);
  EXPECT_EQ(SettingInt("QVX_TEST_MISSING", 7), 7);
  EXPECT_NE(Config().EmailAccountManualSetupAutoConfigErrorMessage.find(Config().SupportEmail), std::string::npos);
  ::unsetenv("QVX_SERVICE_URL");
  // Loads again without the variable, so the test address does not stay in the shared
  // configuration.
  LoadConfiguration();
  SetRuntimeKey("k", "v");
  EXPECT_EQ(GetRuntimeKey("k"), "v");
  EXPECT_EQ(GetRuntimeKey("never"), "");
}
