/*
 * Drives account settings through the HTTP API as a signed-in user and compares each outcome with
 * the stored settings row, the passphrase files on disk and the passphrase held in live web
 * sessions. The fixture makes a new user, a new runtime folder and a fixed clock before each test,
 * so a test can count files and move time without seeing another test's state. Some tests skip the
 * API and call the passphrase, device registration or summary functions directly. The environment
 * variable, the clock, the recorded calls and the fake service are shared by the whole process,
 * which is why SetUp resets them before it signs in.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "jobs/background.hpp"
#include "jobs/cron.hpp"
#include "keys/key_store.hpp"
#include "keys/passphrase.hpp"
#include "session/account_summary.hpp"
#include "session/device.hpp"
#include "session/passphrase.hpp"
#include "session/web_session.hpp"
#include "session_fixture.hpp"
#include "store/account_settings.hpp"
#include "store/installation.hpp"
#include "store/qvx_user.hpp"

namespace qvx::session::testing {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

test::FakeService& Fake() { return SessionEnvironment::Fake(); }

int n = 0;
std::string NewAddress() { return "settings" + std::to_string(++n) + "@example.org"; }

// The clock of the remembered passphrase in these tests.
std::atomic<std::int64_t>& g_now = g_test_now;

// Holds one signed-in user per test. The helpers read the current state on each call and cache
// nothing, so they can be called again after a save to see its effect.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().ClearFaults();
    Calls().Clear();
    keys::SetKeyBitsForTesting(2048);
    // Any fixed start will do, as the tests only add seconds to it. With a real clock, the
    // one-second limits checked below could not be hit exactly.
    g_now = 1'000'000;
    runtime_ = SessionEnvironment::Home() + "/runtime-" + std::to_string(++n);
    std::filesystem::create_directories(runtime_);
    // This changes the environment of the whole process and must come before the first save of a
    // passphrase, since the folder for its file is looked up there. Setting it again for each test
    // also repairs the variable after a test that unsets it.
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    address_ = NewAddress();
    id_ = Fake().AddUser(address_, "secret-pass");
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can rely on
    // being signed in.
    ASSERT_EQ(browser_.SignIn(address_, "secret-pass").status, 200);
  }
  void TearDown() override {
    g_now = 0;
  }
  // Reads the row again on every call. A result kept in a variable goes stale after the next save,
  // so tests assign it anew.
  store::AccountSettings Settings() { return store::GetAccountSettingsByQvxUserId(id_).value(); }
  // The form goes out as given, so callers escape special characters themselves: "open%20sesame"
  // arrives as "open sesame".
  Answer Save(const std::string& form) { return browser_.Api("PUT", "/api/account/settings", form); }
  std::size_t PassphraseFiles() {
    std::size_t count = 0;
    // rfind with start 0 can match only at the beginning of the name, so this is a prefix test.
    // Its bool result adds 0 or 1 to the count.
    for (const auto& e : std::filesystem::directory_iterator(runtime_)) count += e.path().filename().string().rfind("passphrase.txt", 0) == 0;
    return count;
  }
  // Returns the first passphrase that any live session holds for this user, or an empty string
  // when none does. It does not tell which session had it.
  std::string SessionPassphrase() {
    for (const auto& s : LiveSessions()) {
      if (auto p = PassphraseFromSession(*s, id_); !p.empty()) return p;
    }
    return "";
  }

  std::string runtime_, address_;
  std::int64_t id_ = 0;
  Browser browser_;
};

// Defaults are filled in while the answer is built: the answer says "light", yet the Theme column
// read at the end is still empty.
TEST_F(SettingsTest, GetSettingsAnswersDefaultsWithoutWritingThem) {
  auto a = browser_.Api("GET", "/api/account/settings");
  ASSERT_EQ(a.status, 200) << a.body;
  auto s = a.Json()["account_settings"];
  EXPECT_EQ(s["theme"], "light");
  EXPECT_EQ(s["display_density"], "list_view_comfortable");
  EXPECT_EQ(s["font_settings_type"], "global");
  EXPECT_EQ(s["signature_type"], "global");
  EXPECT_EQ(s["compose_email_font_family"],
            R"({"font_family_name":"arial","font_family_value":"arial,helvetica,sans-serif"})");
  EXPECT_EQ(s["message_view_font_settings"],
            R"({"font_family_name":"roboto","font_family_value":"roboto","type_face":"regular","size":13})");
  EXPECT_EQ(s["global_font"], "sans-serif");
  EXPECT_EQ(s["os"], "darwin");
  EXPECT_EQ(s["contact_permission_approved"], -1);
  EXPECT_EQ(s["remember_passphrase_duration"], "reboot");
  EXPECT_EQ(s["check_for_new_email_interval"], 15);
  EXPECT_EQ(s["signature_attachments"], nlohmann::json::array());
  EXPECT_EQ(s["email_settings_ok"], false);
  EXPECT_EQ(s["pgp_key_ok"], false);
  EXPECT_EQ(s["otp"], false);
  EXPECT_EQ(s["fully_trusted"], 0);
  EXPECT_EQ(Settings().Theme, "");
  // The contact permission comes from the general settings and not from the user's own row, so
  // storing 1 there turns the answer's -1 into 1.
  ASSERT_TRUE(store::CreateOrUpdateGeneralSettings({0, 1}).ok());
  EXPECT_EQ(browser_.Api("GET", "/api/account/settings").Json()["account_settings"]["contact_permission_approved"], 1);
}

// Runs the cases in order against one row, so a later case can alter what an earlier one stored;
// the checks after the loop look at the final state.
TEST_F(SettingsTest, SaveSettingsChangesOnePreference) {
  struct Case {
    std::string form;
    int status;
  } cases[] = {
      {"name=verify_email&value=abc", 204},     {"name=encrypt_email&value=0", 204},
      {"name=theme&value=dark", 204},           {"name=font_settings_type&value=custom", 204},
      {"name=compose_email_font_family&value=%7B%7D", 204},
      {"name=signature&value=", 204},           {"name=theme&value=", 401},
      {"name=&value=x", 401},                   {"name=password&value=x", 403},
  };
  // The font type is set to "custom" before the font family is saved, which is what lets the later
  // check see it fall back to "global". An empty value is accepted for the signature but refused
  // for the theme, and "abc" for a yes/no preference is stored as 0.
  for (const auto& c : cases) {
    auto a = Save(c.form);
    EXPECT_EQ(a.status, c.status) << c.form << " " << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "");
    }
  }
  auto s = Settings();
  EXPECT_EQ(s.VerifyEmail, 0);
  EXPECT_EQ(s.EncryptEmail, 0);
  EXPECT_EQ(s.Theme, "dark");
  EXPECT_EQ(s.ComposeEmailFontFamily, "{}");
  EXPECT_EQ(s.FontSettingsType, "global");  // a font change makes the type global again
  EXPECT_EQ(s.Signature, "");
  EXPECT_EQ(s.SignatureType, "global");

  // The check interval re-registers the mail tasks only when it changes.
  EXPECT_EQ(Save("name=check_for_new_email_interval&value=15").status, 204);
  // 15 is already the interval in effect, as the default, so saving it again must not touch the
  // tasks.
  EXPECT_EQ(Calls().Count("ResetMailTasks 15"), 0);
  EXPECT_EQ(Save("name=check_for_new_email_interval&value=5").status, 204);
  EXPECT_EQ(Save("name=check_for_new_email_interval&value=0").status, 204);
  // The count covers the save of 5 alone; the save of 0 that follows is checked through the cron
  // entry instead.
  EXPECT_EQ(Calls().Count("ResetMailTasks 5"), 1);
  EXPECT_FALSE(jobs::Cron().Has(kProbeMailTopic));  // 0: the mail chains are dropped
  EXPECT_EQ(Settings().CheckForNewEmailInterval, 0);
}

// An interval the scheduler cannot run would leave both periodic mail checks unregistered:
// it is refused like any invalid value, and the stored interval and its tasks stay.
TEST_F(SettingsTest, AnIntervalTooLongForTheSchedulerIsRefused) {
  ASSERT_EQ(Save("name=check_for_new_email_interval&value=5").status, 204);
  // The values step over different limits: 2147483648 is one more than the largest accepted
  // interval, 9999999999999999999 no longer fits a signed 64-bit integer, and the last does not
  // fit an unsigned one either. All must give the same message, so a number too big to parse is
  // reported as too large and not as malformed.
  for (const char* value : {"99999999999", "2147483648", "9999999999999999999", "99999999999999999999"}) {
    auto a = Save(std::string("name=check_for_new_email_interval&value=") + value);
    EXPECT_EQ(a.status, 401) << value;
    EXPECT_EQ(a.body, R"({"error":"validation_error","error_description":"Value Can not be more than 2147483647"})")
        << value;
    EXPECT_EQ(Settings().CheckForNewEmailInterval, 5) << value;
  }
  // Matches on the prefix, so a reset with any interval would be counted. The one expected call
  // comes from the change from 15 to 5 at the top.
  const auto calls = Calls().Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("ResetMailTasks"); }),
            1)
      << "only the first save touched the tasks";
  // The longest interval the scheduler takes, and one that means "never", are stored.
  EXPECT_EQ(Save("name=check_for_new_email_interval&value=2147483647").status, 204);
  EXPECT_EQ(Settings().CheckForNewEmailInterval, 2147483647);
  // The upper limit has no counterpart below zero: this value is outside the 32-bit range and is
  // still stored unchanged.
  EXPECT_EQ(Save("name=check_for_new_email_interval&value=-99999999999").status, 204);
  EXPECT_EQ(Settings().CheckForNewEmailInterval, -99999999999);
}

TEST_F(SettingsTest, WithoutASettingsRowNothingIsWritten) {
  // The statement yields the number of deleted rows. A failed statement becomes -1 and cannot pass
  // for the expected single row.
  ASSERT_EQ(store::Exec("DELETE FROM account_settings WHERE qvx_account_id = ?", {id_}).value_or(-1), 1);
  const std::string db_error = R"({"error":"DB error","error_description":"Settings not found for the user"})";
  auto get = browser_.Api("GET", "/api/account/settings");
  EXPECT_EQ(get.status, 401);
  EXPECT_EQ(get.body, db_error);
  auto save = Save("name=theme&value=dark");
  EXPECT_EQ(save.status, 401);
  EXPECT_EQ(save.body, db_error);
  // The refused save must not create the row as a side effect, which the error answer alone would
  // not show.
  EXPECT_EQ(Count("account_settings", "qvx_account_id = ?", {id_}), 0);
}

// Walks one user through reboot, forever, reboot and never, checking after the changes where the
// passphrase is kept and that the previous copy is gone.
TEST_F(SettingsTest, RememberPassphraseKeepsItAsTheDurationSays) {
  EXPECT_EQ(Save("name=remember_passphrase&value=reboot&passphrase=open%20sesame").status, 204);
  auto s = Settings();
  EXPECT_EQ(s.RememberPassphraseDuration, "reboot");
  EXPECT_EQ(s.EncryptedPassphrase, "");  // in "reboot" mode the file is the only copy
  ASSERT_EQ(PassphraseFiles(), 1u);
  EXPECT_EQ(std::filesystem::path(s.PassphraseFileName).parent_path(), runtime_);
  struct stat st{};
  ASSERT_EQ(::stat(s.PassphraseFileName.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, so only the owner may read or
  // write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(s.PassphraseFileName);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The file holds a sealed form. The plain text comes back only through GetPassphraseValue with
  // the seal, as the next check shows.
  EXPECT_EQ(content.find("open sesame"), std::string::npos);
  EXPECT_EQ(GetPassphraseValue(s, keys::PassphraseSeal(), TestNow), "open sesame");
  // Saving also hands the passphrase to the live web session, so the user need not sign in again
  // before using it.
  EXPECT_EQ(SessionPassphrase(), "open sesame");

  EXPECT_EQ(Save("name=remember_passphrase&value=reboot&passphrase=second").status, 204);
  EXPECT_EQ(PassphraseFiles(), 1u);  // the earlier file is gone

  // Another duration without a new passphrase keeps the remembered one.
  EXPECT_EQ(Save("name=remember_passphrase&value=forever").status, 204);
  s = Settings();
  // The passphrase has to be opened from its old place and stored in the new one, because this
  // save brought no text of its own.
  EXPECT_EQ(GetPassphraseValue(s, keys::PassphraseSeal(), TestNow), "second");
  EXPECT_EQ(Save("name=remember_passphrase&value=reboot").status, 204);
  s = Settings();
  EXPECT_EQ(s.EncryptedPassphrase, "");
  EXPECT_EQ(GetPassphraseValue(s, keys::PassphraseSeal(), TestNow), "second");

  // "never" wins over the passphrase sent along with it: the text is dropped, and the file, the
  // row's fields and the session copy are all emptied.
  EXPECT_EQ(Save("name=remember_passphrase&value=never&passphrase=ignored").status, 204);
  s = Settings();
  EXPECT_EQ(PassphraseFiles(), 0u);
  EXPECT_EQ(s.PassphraseFileName, "");
  EXPECT_EQ(s.EncryptedPassphrase, "");
  EXPECT_EQ(s.PassphraseExpiresIn, 0);
  EXPECT_EQ(SessionPassphrase(), "");
}

// Covers the fallback folder used when the environment names no runtime folder, and the removal of
// the passphrase at sign-out.
TEST_F(SettingsTest, WithoutARuntimeFolderTheRebootPassphraseLivesInMemoryUntilSignOut) {
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(Save("name=remember_passphrase&value=reboot&passphrase=in%20memory").status, 204);
  auto s = Settings();
  const std::string folder = "/dev/shm/quorvex-" + std::to_string(::getuid());
  EXPECT_EQ(std::filesystem::path(s.PassphraseFileName).parent_path(), folder);
  struct stat st{};
  // lstat does not follow links, so a symbolic link in place of the folder would fail the
  // directory check that follows.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(GetPassphraseValue(s, keys::PassphraseSeal(), TestNow), "in memory");

  // Keep the path before signing out, because sign-out empties the name in the row and the file
  // could no longer be looked up.
  const std::string kept = s.PassphraseFileName;
  EXPECT_EQ(browser_.Api("DELETE", "/api/account/logout").status, 204);
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(Settings().PassphraseFileName, "");
}

TEST_F(SettingsTest, SigninPutsTheRememberedPassphraseIntoItsWebSession) {
  EXPECT_EQ(Save("name=remember_passphrase&value=forever&passphrase=kept").status, 204);
  // Empties the copies that the save put into existing sessions. Otherwise the search below would
  // find "kept" there and prove nothing about the new sign-in.
  for (const auto& session : LiveSessions()) SavePassphraseInSession(session, id_, "");
  Browser fresh;
  ASSERT_EQ(fresh.SignIn(address_, "secret-pass").status, 200);
  std::string seen;
  // The passphrase may reach the session after the sign-in has been answered, so poll for up to
  // 500 x 10 ms, about 5 seconds, and stop at the first value found.
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = SessionPassphrase();
  }
  EXPECT_EQ(seen, "kept");
}

// Calls the passphrase functions directly with the test clock. Each case sets a passphrase at time
// t, reads it at the last second it must exist, then at the first second it must be gone.
TEST_F(SettingsTest, PassphraseDurationsOnTheClock) {
  auto row = Settings();
  struct Case {
    const char* duration;
    std::int64_t still_there_after;  // seconds after the set
    std::int64_t gone_after;         // -1: never
  } cases[] = {{"300", 300, 301},
               {"abc", 0, 1},
               {"300abc", 0, 1},  // the whole text must be a number
               {"300 ", 0, 1},
               {"forever", 100000000, -1},
               {"9223372036854775807", 100000000, -1},  // the expiry saturates, it does not wrap
               {"99999999999999999999", 100000000, -1}};
  // For "300" the clock starts at 1000000: the read at 1000300 still returns the passphrase and
  // the read at 1000301 returns nothing. Text that is not wholly a number counts as 0 seconds, so
  // it lasts through the second it was set in and is gone one second later.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    row.RememberPassphraseDuration = c.duration;
    const std::int64_t t = g_now;
    SetPassphraseValue(row, "pass-" + std::string(c.duration), keys::PassphraseSeal(), TestNow);
    // With these durations the sealed text is kept in the row, unlike "reboot", where the row's
    // field stays empty.
    EXPECT_NE(row.EncryptedPassphrase.find("BEGIN PGP MESSAGE"), std::string::npos);
    g_now = t + c.still_there_after;
    EXPECT_EQ(GetPassphraseValue(row, keys::PassphraseSeal(), TestNow), "pass-" + std::string(c.duration));
    if (c.gone_after >= 0) {
      g_now = t + c.gone_after;
      EXPECT_EQ(GetPassphraseValue(row, keys::PassphraseSeal(), TestNow), "");
      // Reading an expired passphrase also clears it from the database, so the row is fetched
      // again here instead of trusting the local copy.
      auto stored = Settings();
      EXPECT_EQ(stored.EncryptedPassphrase, "");
      EXPECT_EQ(stored.PassphraseFileName, "");
      EXPECT_EQ(stored.PassphraseExpiresIn, 0);
      EXPECT_EQ(PassphraseFiles(), 0u);  // the expired copy's file goes too
    }
    // Go back to the start time so that the long jumps of one case do not add up in the next.
    g_now = t;
  }
  // An empty passphrase changes nothing; "reboot" without its file or its name is empty.
  row.RememberPassphraseDuration = "reboot";
  const std::string kept = row.PassphraseFileName;
  SetPassphraseValue(row, "", keys::PassphraseSeal(), TestNow);
  EXPECT_EQ(row.PassphraseFileName, kept);
  SetPassphraseValue(row, "rebooted", keys::PassphraseSeal(), TestNow);
  // Stands in for a reboot: the file is gone while the row still carries its name, and the read
  // must give an empty result instead of failing.
  std::filesystem::remove(row.PassphraseFileName);
  EXPECT_EQ(GetPassphraseValue(row, keys::PassphraseSeal(), TestNow), "");
  row.PassphraseFileName.clear();
  EXPECT_EQ(GetPassphraseValue(row, keys::PassphraseSeal(), TestNow), "");
}

// Follows one installation row from no user to a signed-in user, then checks that an unexpected
// service answer leaves its server id alone.
TEST_F(SettingsTest, DeviceRegistrationKeepsItsIdAcrossSignIns) {
  // Let the sign-in's own registration end, forget the registrations so far, sign out, and
  // register as nobody.
  for (int i = 0; i < 500 && !store::GetInstallationByQvxId(id_).ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(store::Exec("DELETE FROM installation").ok());
  // Without a stored sign-in the device is registered under user id 0, which is the id the next
  // lookup uses.
  store::ClearOauthAccessToken();
  InstallQvxUserDevice();
  auto before = store::GetInstallationByQvxId(0);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->DeviceId.size(), 36u);
  EXPECT_EQ(before->DeviceId, before->DeviceToken);
  EXPECT_EQ(before->Os, "mac");
  EXPECT_EQ(before->DeviceType, "web_client");
  EXPECT_FALSE(before->TimeZone.empty());
  EXPECT_GT(before->ServerId, 0);

  ASSERT_EQ(browser_.SignIn(address_, "secret-pass").status, 200);
  InstallQvxUserDevice();  // the sign-in also starts one; either way the row moves to the user
  ASSERT_TRUE(jobs::StopBackgroundRuns(std::chrono::seconds(30)));  // the sign-in's own run has ended
  auto after = store::GetInstallationByQvxId(id_);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->DeviceId, before->DeviceId);
  // The same row id as well as the same device id shows that the row was handed over to the user,
  // not deleted and made again.
  EXPECT_EQ(after->Id, before->Id);

  // A registration the service answers with 200 instead of 201 stores nothing. A registration
  // the stop above cut short may still reach the fake after this point and take a scripted
  // answer, so the answer stays until it is cleared.
  Fake().Script({.path = "installation", .status = 200, .body = "{}", .times = 100});
  // Set to 0 first, so that an id taken from the scripted answer would show up as a change.
  ASSERT_TRUE(store::Exec("UPDATE installation SET server_id = 0").ok());
  InstallQvxUserDevice();
  Fake().ClearFaults();
  EXPECT_EQ(store::GetInstallationByQvxId(id_)->ServerId, 0);
  // Allows up to 200 x 10 ms, about 2 seconds, for the table to settle at one row before the final
  // check.
  for (int i = 0; i < 200 && Count("installation") != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Count("installation"), 1);
}

TEST_F(SettingsTest, SummaryHeadsARotatedLog) {
  auto s = Settings();
  s.RememberPassphraseDuration = "300";
  // The summary is built from stored settings, so the changed duration has to be written before
  // the text is requested.
  ASSERT_TRUE(store::UpdateAccountSettingsById(s).ok());
  const std::string summary = GetAccountWithSettingsMessage();
  EXPECT_NE(summary.find("Account info:\r\n===================================\r\nQVX user id: " + std::to_string(id_)),
            std::string::npos);
  EXPECT_NE(summary.find("Public key available: false\r\n"), std::string::npos);
  EXPECT_NE(summary.find("Email accounts number: 1\r\n"), std::string::npos);
  EXPECT_NE(summary.find("Enter super-secret email passphrase after: 300\r\n"), std::string::npos);
  EXPECT_NE(summary.find("Check for new email messages in: 15 minutes\r\n"), std::string::npos);

  ASSERT_TRUE(store::Exec("DELETE FROM email_account WHERE email_account_qvx_user_id = ?", {id_}).ok());
  // With no email account the line is left out altogether; it does not appear with a count of 0.
  EXPECT_EQ(GetAccountWithSettingsMessage().find("Email accounts number"), std::string::npos);

  const std::string dir = SessionEnvironment::Home() + "/logs-" + std::to_string(id_);
  std::filesystem::create_directories(dir);
  // The summary function is passed as the callback that supplies the first text of a log file
  // started by rotation.
  ASSERT_TRUE(base::log::SetLoggerWithLogRotateCallback(
                  "file", GetAccountWithSettingsMessage,
                  R"({"filename":")" + dir + R"(/qvx.log","daily":true,"rotate":true,"maxsize":2048})")
                  .ok());
  // Each message has at least 71 characters, so 60 of them make over 4200, well past the maxsize
  // of 2048, and at least one rotation must happen.
  for (int i = 0; i < 60; ++i) base::log::Info("filler line", i, std::string(60, 'x'));
  base::log::ResetForTesting();
  std::ifstream live(dir + "/qvx.log");
  std::string text((std::istreambuf_iterator<char>(live)), {});
  EXPECT_EQ(text.rfind("Account info:\r\n", 0), 0u) << text.substr(0, 200);

  // With nobody signed in there is no account to describe, and the summary is an empty string, not
  // a block of blank fields.
  store::ClearOauthAccessToken();
  EXPECT_EQ(GetAccountWithSettingsMessage(), "");
}

}  // namespace
}  // namespace qvx::session::testing
