/*
 * Feeds a small sign-up record, plus a null pointer and a plain number, to IsValid and checks
 * which failures come back. The record supplies its own rules through ValidationFields, and a
 * failure carries an error code with one joined description that also converts to JSON. The
 * address pattern is tested directly as well.
 */
#include "mime/validation.hpp"

#include <gtest/gtest.h>

namespace qvx::mime {
namespace {

struct SignUp {
  std::string Email;
  std::string Password;
  std::vector<std::string> Names;
  std::vector<ValidatedField> ValidationFields() const {
    return {{"Email", "Email;Required;", Email},
            {"Password", "MinSize(8)", Password},
            {"Names", "Required", ElementCount{Names.size()}}};
  }
};

// Messages follow field order, then rule order, so the empty address gives two; "short" has 5
// characters of the 8 needed.
TEST(IsValid, CollectsEveryFailureInOrder) {
  auto e = IsValid(SignUp{"", "short", {}});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Error, "validation_error");
  EXPECT_EQ(e->ErrorDescription,
            "Email Must be a valid email address, Email Can not be empty, Password Minimum size is 8, Names Can not be "
            "empty");
  nlohmann::json j = *e;
  EXPECT_EQ(j.dump(), R"({"error":"validation_error","error_description":")" + e->ErrorDescription + "\"}");
}

TEST(IsValid, ValidRecordsAndNonRecords) {
  EXPECT_FALSE(IsValid(SignUp{"a.b@c-d.example", "12345678", {"x"}}).has_value());
  // Eight two-byte characters count as eight; seven fail.
  EXPECT_FALSE(IsValid(SignUp{"a@b.co", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", {"x"}}));
  EXPECT_TRUE(IsValid(SignUp{"a@b.co", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", {"x"}}));
  // A null record and a type without rules have nothing to check, so both pass.
  const SignUp* none = nullptr;
  EXPECT_FALSE(IsValid(none).has_value());
  EXPECT_FALSE(IsValid(42).has_value());
}

TEST(IsValid, EmailPattern) {
  for (const char* ok : {"a@b.c", "x!#$%&'*+/=?^_`{|}~-@host-1.example", "first.last@sub.example.org"}) {
    EXPECT_TRUE(IsValidEmailAddress(ok)) << ok;
  }
  for (const char* bad : {"", "a", "a@", "@b.c", "a..b@c.d", "a@-b.c", "a@b.c-", "a b@c.d", "a@b"}) {
    EXPECT_FALSE(IsValidEmailAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace qvx::mime
