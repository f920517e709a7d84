// The three SASL mechanisms' messages, byte for byte.
#include <gtest/gtest.h>

#include "net/sasl.hpp"

namespace qvx::net::sasl {
namespace {

TEST(Sasl, LoginAnswersOnlyTheTwoExactChallenges) {
  auto c = NewLoginClient("alice", "pw");
  auto start = c->Start();
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->mechanism, "LOGIN");
  // LOGIN sends nothing up front; the name and password go out only as answers to challenges.
  EXPECT_EQ(start->initial_response, "");
  EXPECT_EQ(c->Next("Username:").value_or("?"), "alice");
  EXPECT_EQ(c->Next("Password:").value_or("?"), "pw");
  // Other case, other wording, a missing colon and an empty challenge all get the same error, so
  // no credential is sent for them.
  for (const char* odd : {"username:", "User Name", "Password", ""}) {
    auto r = c->Next(odd);
    ASSERT_FALSE(r.ok()) << odd;
    EXPECT_EQ(r.error().message, kErrUnexpectedServerChallenge);
  }
}

TEST(Sasl, PlainSendsEverythingAtOnce) {
  auto c = NewPlainClient("", "alice", "pw");
  auto start = c->Start();
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->mechanism, "PLAIN");
  // The length is explicit because the text holds NUL bytes: 1 + 5 + 1 + 2 = 9. The part before
  // the first NUL is empty here and "admin" below.
  EXPECT_EQ(start->initial_response, std::string("\0alice\0pw", 9));
  EXPECT_EQ(NewPlainClient("admin", "a", "b")->Start()->initial_response, std::string("admin\0a\0b", 9));
  // PLAIN is complete after its first message, so a further challenge is an error.
  EXPECT_FALSE(c->Next("anything").ok());
}

TEST(Sasl, Xoauth2InitialResponseAndFailureBody) {
  auto c = NewXoauth2Client("alice@example.com", "ya29.token");
  auto start = c->Start();
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->mechanism, "XOAUTH2");
  // The literal is split because the "a" of "auth" would otherwise be read as part of the hex
  // escape.
  EXPECT_EQ(start->initial_response, "user=alice@example.com\x01" "auth=Bearer ya29.token\x01\x01");

  // The server explains a refusal in a JSON challenge; its status ends up in the error text.
  auto failed = c->Next(R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "XOAUTH2 authentication error (401)");
  auto garbage = c->Next("not json");
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.error().message.find("xoauth2"), std::string::npos);
  EXPECT_EQ((Xoauth2Error{"400", "", ""}.Error()), "XOAUTH2 authentication error (400)");
}

}  // namespace
}  // namespace qvx::net::sasl
