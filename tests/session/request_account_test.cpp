// The account a mail request acts for, the one rule every mail route reads it through.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/request_account.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/entities.hpp"
#include "support/temp_home.hpp"
#include "web/form.hpp"
#include "web/http.hpp"

namespace qvx::session {
namespace {

// Just owner ids: no user rows are made for them. kOther + 1 serves below as a user who has no
// account at all.
constexpr std::int64_t kUser = 10;
constexpr std::int64_t kOther = 20;

class RequestAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetUpUserFolders();
    // Each test opens a database in a temp home of its own, so a change such as disabling the
    // primary does not reach the next test. The schema must be in place before the accounts are
    // added.
    ASSERT_TRUE(store::OpenDatabaseAt(home_.path() + "/t.sqlite", qvx::store::DropChanges).ok());
    store::RegisterStoreEntities();
    ASSERT_TRUE(store::SyncSchema().ok());
    primary_ = Account(kUser, true, true);
    disabled_ = Account(kUser, false, false);
    foreign_ = Account(kOther, true, true);
  }
  void TearDown() override { store::CloseDatabase(); }

  static std::int64_t Account(std::int64_t user, bool primary, bool enabled) {
    store::EmailAccount a;
    a.EmailAccountQvxUserId = user;
    // Yields u10p, u10d and u20p for the three accounts of SetUp. A second account with the same
    // user and primary flag would repeat an address.
    a.EmailAccountEmail = "u" + std::to_string(user) + (primary ? "p" : "d") + "@example.org";
    a.EmailAccountIsPrimary = primary ? 1 : 0;
    a.EmailAccountEnabled = enabled ? 1 : 0;
    return store::AddEmailAccount(a).value();
  }

  // The request with "email_account_id" in its form (none when absent).
  static web::Request With(const std::optional<std::string>& id) {
    web::Request r;
    // No value leaves the field out, while an empty string sends it empty. The cases cover both,
    // and both must count as absent.
    if (id) r.form.emplace_back("email_account_id", *id);
    return r;
  }

  test::TempHome home_;
  std::int64_t primary_ = 0;
  std::int64_t disabled_ = 0;
  std::int64_t foreign_ = 0;
};

TEST_F(RequestAccountTest, EachCaseNamesTheDocumentedAccount) {
  const std::string own = std::to_string(primary_);
  const std::string off = std::to_string(disabled_);
  const std::string other = std::to_string(foreign_);
  struct Case {
    const char* name;
    std::optional<std::string> given;
    AccountNeed need;
    WhenAbsent absent;
    std::int64_t want;  // the account's id, 0 for none
  };
  // WhenAbsent decides for a missing or empty field only. A value that is given but unusable
  // yields no account even under kPrimary, so a mistyped id never turns into the primary: if the
  // primary is 1, "1x" gives none instead of 1. AccountNeed then sets the bar for a valid id:
  // kOwned accepts the user's disabled account, kEnabled refuses it, and neither accepts a foreign
  // one.
  const Case cases[] = {
      {"absent: the primary", std::nullopt, AccountNeed::kEnabled, WhenAbsent::kPrimary, primary_},
      {"empty: the primary", std::string(), AccountNeed::kEnabled, WhenAbsent::kPrimary, primary_},
      {"absent without fallback", std::nullopt, AccountNeed::kEnabled, WhenAbsent::kNone, 0},
      {"empty without fallback", std::string(), AccountNeed::kOwned, WhenAbsent::kNone, 0},
      {"non-number", std::string("abc"), AccountNeed::kOwned, WhenAbsent::kPrimary, 0},
      {"number and text", own + "x", AccountNeed::kOwned, WhenAbsent::kPrimary, 0},
      {"zero", std::string("0"), AccountNeed::kOwned, WhenAbsent::kPrimary, 0},
      {"negative", "-" + own, AccountNeed::kOwned, WhenAbsent::kPrimary, 0},
      {"unknown id", std::string("999"), AccountNeed::kOwned, WhenAbsent::kPrimary, 0},
      {"foreign account", other, AccountNeed::kOwned, WhenAbsent::kPrimary, 0},
      {"foreign enabled account", other, AccountNeed::kEnabled, WhenAbsent::kPrimary, 0},
      {"disabled where enabled is wanted", off, AccountNeed::kEnabled, WhenAbsent::kPrimary, 0},
      {"disabled where owned is enough", off, AccountNeed::kOwned, WhenAbsent::kPrimary, disabled_},
      {"the user's own", own, AccountNeed::kEnabled, WhenAbsent::kNone, primary_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = RequestAccount(With(c.given), kUser, c.need, c.absent);
    EXPECT_EQ(got ? got->Id : 0, c.want);
  }
}

TEST_F(RequestAccountTest, ThePrimaryPassesTheCheckOnlyWhenAsked) {
  // A disabled primary: taken as it is by default, refused where it must pass the check.
  store::EmailAccount p = store::GetEmailAccountById(primary_).value();
  // The row stays the user's primary; only its enabled flag changes, so the calls below still find
  // it as the fallback.
  p.EmailAccountEnabled = 0;
  ASSERT_TRUE(store::UpdateEmailAccountById(p).ok());
  const auto plain = RequestAccount(With(std::nullopt), kUser, AccountNeed::kEnabled);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Id, primary_);
  // kPrimaryChecked holds the fallback to the stated need: the disabled primary fails kEnabled
  // here but passes kOwned on the next line, where belonging to the user is enough.
  EXPECT_FALSE(RequestAccount(With(std::nullopt), kUser, AccountNeed::kEnabled, WhenAbsent::kPrimaryChecked));
  EXPECT_TRUE(RequestAccount(With(std::nullopt), kUser, AccountNeed::kOwned, WhenAbsent::kPrimaryChecked));
  // A user without a primary account has none.
  EXPECT_FALSE(RequestAccount(With(std::nullopt), kOther + 1, AccountNeed::kOwned));
}

TEST_F(RequestAccountTest, TheUncheckedIdFallsBackOnNoPositiveNumber) {
  // Unlike RequestAccount, this one turns "abc" and "0" into the primary and hands back a positive
  // id as given, even a foreign one. A caller therefore cannot take the result as proof of
  // ownership, and must expect 0 when the user has no primary.
  EXPECT_EQ(RequestAccountIdOrPrimary(With(std::nullopt), kUser), primary_);
  EXPECT_EQ(RequestAccountIdOrPrimary(With("abc"), kUser), primary_);
  EXPECT_EQ(RequestAccountIdOrPrimary(With("0"), kUser), primary_);
  EXPECT_EQ(RequestAccountIdOrPrimary(With(std::to_string(foreign_)), kUser), foreign_);
  EXPECT_EQ(RequestAccountIdOrPrimary(With(std::nullopt), kOther + 1), 0);
}

TEST(FormIntegerTest, OnlyAWholeDecimalIsANumber) {
  // The whole text must be digits with at most a leading minus: trailing text, a leading space and
  // a plus sign are all refused. The 20-digit number is beyond the 64-bit range and gives no value
  // rather than a clamped one.
  EXPECT_EQ(web::FormInteger("42"), 42);
  EXPECT_EQ(web::FormInteger("-7"), -7);
  EXPECT_EQ(web::FormInteger(""), std::nullopt);
  EXPECT_EQ(web::FormInteger("4x"), std::nullopt);
  EXPECT_EQ(web::FormInteger(" 4"), std::nullopt);
  EXPECT_EQ(web::FormInteger("+4"), std::nullopt);
  EXPECT_EQ(web::FormInteger("99999999999999999999"), std::nullopt);
  // Here bad text and a real "0" give the same result, so a caller that must tell them apart needs
  // FormInteger.
  EXPECT_EQ(web::FormIntegerOrZero("abc"), 0);
  EXPECT_EQ(web::FormIntegerOrZero("12"), 12);
}

}  // namespace
}  // namespace qvx::session
