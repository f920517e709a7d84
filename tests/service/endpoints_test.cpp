// One call per endpoint family against the fake service: method, path, body and the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "service/json_codec.hpp"
#include "service_fixture.hpp"

namespace qvx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using namespace qvx::service;

// Calls the client's endpoint functions against a fake service and checks both sides of the
// exchange: the request as recorded, read through Last(), and the decoded reply together with
// status_. Most state is built by ordinary calls in sequence (invite, then accept, then read
// back), so the order of steps inside a test matters. Last() is the latest request only, so it has
// to be read before the next call. Script() puts one prepared answer in front of the fake's own
// handling, which is how odd statuses and bodies are produced. The final table test puts the
// endpoints through one scripted 500.
class EndpointsTest : public ServiceTest {
 protected:
  // A second signed-in user.
  void AddBob() {
    // The user has to exist first, because tokens are issued for its id. Tests that need a second
    // party call this themselves; in the others bob_ stays 0 and bob_tokens_ is empty.
    bob_ = fake_.AddUser("bob@example.test", "bob-password", "Bob", "Builder");
    bob_tokens_ = fake_.IssueTokens(bob_);
  }
  // Also serves as the path id in calls such as /contacts/<id>, so a test that forgets AddBob()
  // would ask for contact 0.
  std::int64_t bob_ = 0;
  TokenPair bob_tokens_;
};

// ---- token grants and account ----

TEST_F(EndpointsTest, PasswordGrantSendsTheDigestAndOtpOnlyWhenGiven) {
  // The grant takes the hex SHA-256 of the password, never the plain word, so the digest is
  // computed once and used for the sign-ins below.
  const std::string digest = base::Sha256Hex("alice-password");
  auto r = NewAccessToken("password", "alice@example.test", digest, "", status_);
  EXPECT_EQ(status_, 200);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Value->AccessToken.size(), 64u);
  EXPECT_EQ(r.Value->TokenType, "Bearer");
  EXPECT_GT(r.Value->ExpiresIn, 0);
  // An empty code must leave the field out entirely, not send "otp=" with no value.
  EXPECT_THAT(Last().body, Not(HasSubstr("otp")));
  // The three fields are matched as neighbours, so this also fixes their order and the escaping of
  // @ as %40. A given code goes between grant_type and password, which is why the later check
  // looks for "&otp=000000&" with an ampersand on both sides.
  EXPECT_THAT(Last().body, HasSubstr("grant_type=password&password=" + digest + "&username=alice%40example.test"));

  // Two-factor on: the code is asked for, then checked.
  fake_.WithState([&](FakeState& s) { s.users[alice_].otp = true; });
  // Same address and digest as the successful grant, but now the missing code turns it into a 401.
  // The service's own error name comes through unchanged, which lets a caller tell "ask for a
  // code" from "wrong password".
  auto asked = NewAccessToken("password", "alice@example.test", digest, "", status_);
  EXPECT_EQ(status_, 401);
  ASSERT_TRUE(asked.Error.has_value());
  EXPECT_EQ(asked.Error->Error, "otp_code_required");
  EXPECT_TRUE(asked.Error->IsOtpError());
  // A wrong code is still an OTP error, so a caller can ask for the code again without asking for
  // the password.
  auto wrong = NewAccessToken("password", "alice@example.test", digest, "000000", status_);
  EXPECT_THAT(Last().body, HasSubstr("&otp=000000&"));
  EXPECT_TRUE(wrong.Error->IsOtpError());
  EXPECT_TRUE(NewAccessToken("password", "alice@example.test", digest, "123456", status_).ok());

  // Here the code is right and the digest is wrong. The result must not count as an OTP error, or
  // a user with a bad password would be asked for codes endlessly.
  auto bad = NewAccessToken("password", "alice@example.test", "wrong", "123456", status_);
  EXPECT_EQ(bad.Error->Error, "invalid_grant");
  EXPECT_FALSE(bad.Error->IsOtpError());
}

TEST_F(EndpointsTest, GrantTransportErrorsAndOtpCodeMatching) {
  // The body holds the same error name that is passed on with a 401, but with a 400 it is not
  // used: the reply gets the general "Api Error" and the status line as its description. A caller
  // therefore sees no OTP request here.
  fake_.Script({.path = "oauth/token", .status = 400, .body = R"({"error":"otp_code_required"})"});
  auto r = NewAccessToken("password", "alice@example.test", "x", "", status_);
  EXPECT_EQ(status_, 400);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Error, "Api Error");
  EXPECT_EQ(r.Error->ErrorDescription, "400 Bad Request");

  // The match is on the exact lower-case name: upper case fails, and so does an empty error.
  // Besides otp_code_required, invalid_otp_code is accepted.
  EXPECT_FALSE((AccessTokenError{"OTP_CODE_REQUIRED", ""}.IsOtpError()));
  EXPECT_FALSE((AccessTokenError{"", ""}.IsOtpError()));
  EXPECT_TRUE((AccessTokenError{"invalid_otp_code", ""}.IsOtpError()));

  // The scripted 400 was used up by the grant above, so this request reaches the fake's normal
  // token handling.
  auto refreshed = RefreshToken("refresh_token", tokens_.Refresh, status_);
  EXPECT_EQ(status_, 200);
  ASSERT_TRUE(refreshed.ok());
  // A refresh hands out a new refresh token too, so a caller has to store both halves of the pair.
  EXPECT_NE(refreshed.Value->RefreshToken, tokens_.Refresh);
}

TEST_F(EndpointsTest, AccountReadUpdateAndItsErrors) {
  // The access token is still valid, so no renewal takes place and Renewed stays empty. Callers
  // can use its presence as the sign that they must store a new pair.
  auto info = GetAccountInfo(tokens_, status_);
  EXPECT_EQ(status_, 200);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.Value->Id, alice_);
  EXPECT_EQ(info.Value->PrimaryEmailAddress, "alice@example.test");
  EXPECT_EQ(info.Value->FullName(), "Alice Liddell");
  EXPECT_FALSE(info.Renewed.has_value());

  // The fields are given with last_name first but sent in key order, so the body does not depend
  // on how the caller lists them.
  auto updated = UpdateUser(tokens_, {{"last_name", "L"}, {"first_name", "Al"}}, status_);
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().body, R"({"first_name":"Al","last_name":"L"})");
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated.Value->FullName(), "Al L");

  // One refused update: the body the service answers with, and the description that must be made
  // from it.
  struct Case {
    const char* body;
    const char* description;
  };
  // An "errors" list is joined with a comma and a blank, so ["one","two"] becomes "one, two"; a
  // string "error" is taken as it is. An unknown key, a number such as 5 or a body that is no JSON
  // gives an empty description, not a failure to answer.
  for (const Case& c : {Case{R"({"errors":["one","two"]})", "one, two"}, Case{R"({"error":"bad"})", "bad"},
                        Case{R"({"other":1})", ""}, Case{R"({"error":5})", ""}, Case{"not json", ""}}) {
    SCOPED_TRACE(c.body);
    // Scripted anew in each round because one script answers one request.
    fake_.Script({.path = "account", .status = 422, .body = c.body});
    auto refused = UpdateUser(tokens_, {{"email", "x@y"}}, status_);
    EXPECT_EQ(status_, 422);
    ASSERT_TRUE(refused.Error.has_value());
    // The name is fixed for a refused update; only the description varies with the body.
    EXPECT_EQ(refused.Error->Error, "Update Error");
    EXPECT_EQ(refused.Error->ErrorDescription, c.description);
  }

  // With no body to read, the error falls back to the general name and the status line. Reading
  // the account says "Api Error" where a refused update says "Update Error".
  fake_.Script({.path = "account", .status = 500});
  auto failed = GetAccountInfo(tokens_, status_);
  EXPECT_EQ(status_, 500);
  EXPECT_EQ(failed.Error->Error, "Api Error");
  EXPECT_EQ(failed.Error->ErrorDescription, "500 Internal server error");
}

TEST_F(EndpointsTest, FullNameKeepsTheBlankOfAMissingName) {
  // With neither name set, the address stands in for the full name.
  QvxUser u;
  u.PrimaryEmailAddress = "p@x.test";
  EXPECT_EQ(u.FullName(), "p@x.test");
  // Once either name is set, the result is first name, blank, last name, even if one is empty:
  // "Ann" + " " + "" gives "Ann ". Code that compares or shows names has to expect the loose
  // blank.
  u.FirstName = "Ann";
  EXPECT_EQ(u.FullName(), "Ann ");
  // The mirror case: an empty first name and "Lee" give " Lee" with the blank in front.
  u.FirstName = "";
  u.LastName = "Lee";
  EXPECT_EQ(u.FullName(), " Lee");
}

TEST_F(EndpointsTest, RegistrationCheckResetVerifyAndPasswordChange) {
  // A bare plus in a query is read as a blank, so it must go out as %2B or a different address
  // would be checked.
  auto check = EmailCheck("new+one@example.test", status_);
  EXPECT_EQ(Last().target, "/email_check?email_address=new%2Bone%40example.test");
  EXPECT_EQ(status_, 201);
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(check.Value->Free);

  // The same address is checked, registered and checked again, so Free has to change from true to
  // false because of the registration between the two checks.
  const std::string digest = base::Sha256Hex("pw");
  auto created = CreateNewUser("new+one@example.test", "New", "One", digest, status_);
  EXPECT_EQ(status_, 201);
  ASSERT_TRUE(created.ok());
  // In a JSON body the plus and the @ stay as they are, unlike in the query above, and the
  // password field holds the digest.
  EXPECT_EQ(Last().body, R"({"email":"new+one@example.test","first_name":"New","last_name":"One","password":")" +
                             digest + R"("})");
  EXPECT_FALSE(EmailCheck("new+one@example.test", status_).Value->Free);
  // Registering an address twice is refused with a 422 and the service's own error name, which a
  // caller can test for.
  auto again = CreateNewUser("new+one@example.test", "New", "One", digest, status_);
  EXPECT_EQ(status_, 422);
  EXPECT_EQ(again.Error->Error, "email_taken");

  // Only 201 counts as success for this endpoint. A 200 is handled as a failure, and its error
  // text is taken from the body.
  fake_.Script({.path = "email_check", .status = 200, .body = R"({"error":"moved"})"});
  auto wrong_status = EmailCheck("x@y.test", status_);
  EXPECT_EQ(status_, 200);
  EXPECT_FALSE(wrong_status.ok());
  EXPECT_EQ(wrong_status.Error->Error, "moved");

  // This goes out as a form with a nested field name: user[email] becomes user%5Bemail%5D. Form
  // requests carry no Content-Type header, which the next check holds fixed.
  EXPECT_TRUE(ForgotPassword("alice@example.test", status_).Ok);
  EXPECT_THAT(Last().body, HasSubstr("user%5Bemail%5D=alice%40example.test"));
  EXPECT_FALSE(Last().Header("Content-Type").has_value());

  // The new user has not signed in, so the fake issues a pair directly and the verification code
  // is read out of its state.
  const auto new_user = created.Value->Id;
  const auto pair = fake_.IssueTokens(new_user);
  const std::string code = fake_.WithState([&](FakeState& s) { return s.users[new_user].verification_code; });
  // The wrong code is tried first: it is refused with 422 and leaves the real code usable, as the
  // next call shows.
  EXPECT_FALSE(VerifyAccount(pair, "wrong", status_).Ok);
  EXPECT_EQ(status_, 422);
  EXPECT_TRUE(VerifyAccount(pair, code, status_).Ok);
  EXPECT_EQ(Last().body, R"({"code":")" + code + R"("})");

  // A password change after the access token expired: renewed, repeated, true.
  fake_.ExpireAccessTokens();
  // status_ reports the repeated request, hence 204 and not the refusal that led to the renewal.
  // After this call the old pair is spent and only changed.Renewed can be used.
  auto changed = ChangePassword(pair, digest, base::Sha256Hex("pw2"), status_);
  EXPECT_TRUE(changed.Ok);
  EXPECT_EQ(status_, 204);
  ASSERT_TRUE(changed.Renewed.has_value());
  // Signing in with the new digest shows that the service really stored the change, beyond the
  // true handed back.
  EXPECT_TRUE(NewAccessToken("password", "new+one@example.test", base::Sha256Hex("pw2"), "", status_).ok());

  // Built from the renewal because the refresh token in the earlier pair was replaced during the
  // password change.
  const TokenPair renewed{changed.Renewed->AccessToken, changed.Renewed->RefreshToken};
  EXPECT_TRUE(DeleteQvxAccount(renewed, status_).Ok);
  EXPECT_EQ(Last().method, "DELETE");
  EXPECT_EQ(Last().body, "{}");
  // Deleting the account ends its tokens as well: the pair that just authorised the deletion is
  // now answered with 401.
  EXPECT_FALSE(GetAccountInfo(renewed, status_).ok());
  EXPECT_EQ(status_, 401);
}

TEST_F(EndpointsTest, DashboardTokenQrCodeAndTwoFactor) {
  // The one-time token is only checked for being present, since its text is up to the service.
  auto token = GetAccountDashboardOneTimeToken(tokens_, status_);
  EXPECT_EQ(Last().target, "/account/one-time-token");
  ASSERT_TRUE(token.ok());
  EXPECT_FALSE(token.Value->Token.empty());

  // The picture must come back byte for byte. The PNG signature is checked at the front, then a
  // run with a zero byte and bytes that are not valid UTF-8, which would be lost if the body were
  // treated as text or cut at the zero. The explicit lengths keep that zero byte inside the
  // expected strings.
  auto qr = GetAccount2FAQR(tokens_, "200", status_);
  EXPECT_EQ(Last().target, "/account/2fa/qr?size=200");
  ASSERT_TRUE(qr.ok());
  EXPECT_EQ(qr.Value->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_NE(qr.Value->find(std::string("\xff\xfe\x00\x01", 4)), std::string::npos);
  // The size is passed as text, so it has to be escaped: "2&x=1" stays one value, 2%26x%3D1, and
  // cannot add a second query parameter. The service then rejects it with 400.
  GetAccount2FAQR(tokens_, "2&x=1", status_);
  EXPECT_EQ(Last().target, "/account/2fa/qr?size=2%26x%3D1");
  EXPECT_EQ(status_, 400);

  // This endpoint has a third outcome. A refused code fills Refused with the service's messages
  // and leaves Error empty, so a caller that looks at Error alone would miss the refusal.
  auto refused = UpdateAccountOTP(tokens_, "999999", "true", status_);
  EXPECT_EQ(status_, 400);
  EXPECT_FALSE(refused.Error.has_value());
  ASSERT_TRUE(refused.Refused.has_value());
  EXPECT_THAT(refused.Refused->Errors, ElementsAre("The one-time code is wrong"));

  auto enabled = UpdateAccountOTP(tokens_, "123456", "true", status_);
  // The switch travels as the string "true", not as a JSON boolean, although the answer is read
  // into a boolean.
  EXPECT_EQ(Last().body, R"({"enabled":"true","otp":"123456"})");
  ASSERT_TRUE(enabled.ok());
  EXPECT_TRUE(enabled.Value->OtpEnabled);
  EXPECT_TRUE(GetAccountInfo(tokens_, status_).Value->Otp);
}

TEST_F(EndpointsTest, AddressesAndSocialLinks) {
  // An address added later is not the primary one. The account then lists two: the one it started
  // with and this one.
  auto added = AddEmailUser(tokens_, "alice@work.test", "Alice at work", status_);
  EXPECT_EQ(status_, 201);
  EXPECT_EQ(Last().body, R"({"address":"alice@work.test","personal":"Alice at work"})");
  ASSERT_TRUE(added.ok());
  EXPECT_FALSE(added.Value->Primary);
  EXPECT_EQ(GetAccountInfo(tokens_, status_).Value->Emails.size(), 2u);
  // This deletion sends no body at all, while deleting the account sends "{}". Repeating it for
  // the same id is a 404 and gives false.
  EXPECT_TRUE(DeleteEmailAccount(tokens_, added.Value->Id, status_).Ok);
  EXPECT_EQ(Last().target, "/emails/" + std::to_string(added.Value->Id));
  EXPECT_EQ(Last().body, "");
  EXPECT_FALSE(DeleteEmailAccount(tokens_, added.Value->Id, status_).Ok);
  EXPECT_EQ(status_, 404);

  auto site = SubmitSocialMediaSite(tokens_, "linkedin", "https://li.example/alice", status_);
  // The site type comes before the address here, so this body is not in alphabetical order as the
  // one of UpdateUser is.
  EXPECT_EQ(Last().body, R"({"site_type":"linkedin","profile_url":"https://li.example/alice"})");
  ASSERT_TRUE(site.ok());
  // A 204 has no content to decode, yet the reply counts as ok. The new type therefore has to be
  // read back with a separate call.
  EXPECT_TRUE(UpdateSocialMediaSite(tokens_, site.Value->Id, "twitter", "https://tw.example/a", status_).ok());
  EXPECT_EQ(status_, 204);
  EXPECT_EQ(GetSocialMediaSite(tokens_, site.Value->Id, status_).Value->SiteType, "twitter");
  EXPECT_EQ(GetSocialMediaSites(tokens_, status_).Value->size(), 1u);
  EXPECT_TRUE(DeleteSocialMediaSite(tokens_, site.Value->Id, status_).Ok);
  // Form B puts the status line itself into Error and leaves the description empty; form A puts
  // "Api Error" there and the status line into the description.
  auto gone = GetSocialMediaSite(tokens_, site.Value->Id, status_);
  EXPECT_EQ(status_, 404);
  EXPECT_EQ(gone.Error->Error, "404 page not found");  // form B
  EXPECT_EQ(gone.Error->ErrorDescription, "");
  // With the last site gone the list is present and empty, not an error.
  EXPECT_TRUE(GetSocialMediaSites(tokens_, status_).Value->empty());
}

// ---- contacts, invitations, keys ----

TEST_F(EndpointsTest, InvitationAcceptedMakesFriendsAndFeedsTheInviter) {
  // Bob has an account and Carol has none, yet both invitations count as submitted.
  AddBob();
  auto sent = SendInvites(tokens_, {{"bob@example.test", "Bob", "", ""}, {"carol@else.test", "Carol", "", ""}},
                          status_);
  EXPECT_EQ(status_, 202);
  // Empty names and companies are sent as empty strings, not left out.
  EXPECT_EQ(Last().body,
            R"({"invites":[{"email":"bob@example.test","first_name":"Bob","last_name":"","company_name":""},)"
            R"({"email":"carol@else.test","first_name":"Carol","last_name":"","company_name":""}]})");
  EXPECT_EQ(sent.Value->Submitted, 2);

  // Seen from Bob's side the entry carries Alice's id. That id, not one of the invitation, is what
  // accepting takes.
  auto requested = GetContacts(bob_tokens_, "requested", 1, 20, status_);
  EXPECT_EQ(Last().target, "/contacts/requested?page=1&per_page=20");
  ASSERT_TRUE(requested.ok());
  ASSERT_EQ(requested.Value->size(), 1u);
  EXPECT_EQ((*requested.Value)[0].Id, alice_);
  EXPECT_EQ((*requested.Value)[0].Status, "requested");

  EXPECT_TRUE(AcceptInvite(bob_tokens_, alice_, status_).Ok);
  EXPECT_EQ(Last().target, "/invites/" + std::to_string(alice_) + "/accept");
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_FALSE(AcceptInvite(bob_tokens_, alice_, status_).Ok);  // nothing pending any more
  EXPECT_EQ(status_, 404);

  // The friendship shows on the inviter's side too. The list is called "friends" in the path,
  // while a single contact has the status "friend".
  auto friends = GetContacts(tokens_, "friends", 1, 20, status_);
  ASSERT_EQ(friends.Value->size(), 1u);
  EXPECT_EQ((*friends.Value)[0].Email, "bob@example.test");
  auto one = GetContact(tokens_, bob_, status_);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.Value->Status, "friend");
  // The trust calls return only true or false, so the level is read back after each. Going from
  // full to partial shows that trust can also be lowered.
  EXPECT_TRUE(SetFullTrustOnContact(tokens_, bob_, status_).Ok);
  EXPECT_EQ(Last().target, "/contacts/" + std::to_string(bob_) + "/trust_full");
  EXPECT_EQ(GetContact(tokens_, bob_, status_).Value->TrustLevel, "full");
  EXPECT_TRUE(SetPartialTrustOnContact(tokens_, bob_, status_).Ok);
  EXPECT_EQ(GetContact(tokens_, bob_, status_).Value->TrustLevel, "partial");

  // The inviter's device hears of the acceptance.
  ASSERT_TRUE(AddInstallation({.DeviceId = "dev-a", .UserId = alice_}, status_).ok());
  // The device was registered after the invitation was accepted, but with an empty sync time the
  // feed still delivers that event.
  auto feed = GetNotifications(tokens_, "", "dev-a", status_);
  ASSERT_TRUE(feed.ok());
  ASSERT_EQ(feed.Value->Notifications.size(), 1u);
  EXPECT_EQ(feed.Value->Notifications[0].Channel, "accepted");
  EXPECT_EQ(feed.Value->Notifications[0].Data.NotificationType, "accepted");
  EXPECT_EQ(feed.Value->Notifications[0].Data.FriendId, bob_);

  // Deleting a contact sends "{}", unlike deleting an address or a site, which sends nothing. The
  // lookup afterwards shows that the contact is really gone.
  EXPECT_TRUE(DeleteContact(tokens_, bob_, status_).Ok);
  EXPECT_EQ(Last().body, "{}");
  EXPECT_EQ(GetContact(tokens_, bob_, status_).Error->Error, "404 page not found");
}

TEST_F(EndpointsTest, SubmittedContactsDeclineBlockAndStatusesOfBooleanEndpoints) {
  AddBob();
  auto submitted = SubmitContacts(tokens_, {{"dan@x.test", "Dan", "D", "Co"}}, status_);
  EXPECT_EQ(status_, 202);
  EXPECT_EQ(submitted.Value->Submitted, 1);
  // This call is made only for its target, to show that page and size come from the arguments. The
  // single contact is on page 1, so the count is taken there.
  GetContacts(tokens_, "not_invited", 2, 50, status_);
  EXPECT_EQ(Last().target, "/contacts/not_invited?page=2&per_page=50");
  EXPECT_EQ(GetContacts(tokens_, "not_invited", 1, 50, status_).Value->size(), 1u);

  // An empty contact list is written as null, not as []. The submission with no contacts below
  // sends exactly this body.
  EXPECT_EQ(*Encode(Contacts{}), R"({"contacts":null})");
  // Submitting counts as accepted only with 202. A 201 is a failure even though it is a success
  // status in HTTP, and the error comes from the body.
  fake_.Script({.path = "contacts", .status = 201, .body = R"({"error":"created?"})"});
  auto wrong = SubmitContacts(tokens_, {}, status_);
  EXPECT_EQ(Last().body, R"({"contacts":null})");
  EXPECT_EQ(status_, 201);
  EXPECT_EQ(wrong.Error->Error, "created?");
  EXPECT_FALSE(wrong.Renewed.has_value());

  // Bob's request has to be pending before Alice can answer it. The scripted 422 replaces the
  // fake's handling, so the failed acceptance changes nothing and the request can still be blocked
  // afterwards.
  SendInvites(bob_tokens_, {{"alice@example.test", "", "", ""}}, status_);
  fake_.Script({.path = "invites/" + std::to_string(bob_) + "/accept", .status = 422, .body = R"({"error":"x"})"});
  EXPECT_FALSE(AcceptInvite(tokens_, bob_, status_).Ok);
  EXPECT_EQ(status_, 422);
  EXPECT_TRUE(BlockInvite(tokens_, bob_, status_).Ok);
  EXPECT_EQ(GetContacts(tokens_, "blocked", 1, 20, status_).Value->size(), 1u);
  SendInvites(bob_tokens_, {{"alice@example.test", "", "", ""}}, status_);  // blocked: no new request
  // The second invitation created no request because Bob is blocked, so there is nothing to
  // decline.
  EXPECT_FALSE(DeclineInvite(tokens_, bob_, status_).Ok);
}

TEST_F(EndpointsTest, KeysUploadListLookupUpdateAndDelete) {
  AddBob();
  // A lifetime of 0 is sent as it is, not left out.
  auto pub = UploadNewPgpKey(tokens_, "public", "ABCD", "-----PUBLIC-----", "email", 0, "dev-1", status_);
  EXPECT_EQ(status_, 201);
  EXPECT_EQ(Last().body, R"({"key_type":"public","key_id":"ABCD","content":"-----PUBLIC-----","purpose":"email",)"
                         R"("time_to_live":0,"device_id":"dev-1"})");
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(pub.Value->Active);

  // The existence check and the fetch are tried before any private key is uploaded, and their
  // order matters. A missing private key is answered with 204, and here that is not ok, in
  // contrast to the 204 of an updated site.
  EXPECT_FALSE(PrivateKeyExists(tokens_, status_).Value->Exists);
  auto none = GetPrivatePGPKeys(tokens_, status_);
  EXPECT_EQ(status_, 204);
  EXPECT_FALSE(none.ok());
  UploadNewPgpKey(tokens_, "private", "ABCD", "-----PRIVATE-----", "email", 0, "dev-1", status_);
  EXPECT_TRUE(PrivateKeyExists(tokens_, status_).Value->Exists);
  EXPECT_EQ(Last().target, "/keys/private_key/exists");
  EXPECT_EQ(GetPrivatePGPKeys(tokens_, status_).Value->Content, "-----PRIVATE-----");

  // The purpose travels in a JSON body on a GET, not in the query. Leaving the body out because of
  // the method would lose the filter.
  auto listed = GetPGPKeys(tokens_, "email", status_);
  EXPECT_EQ(Last().method, "GET");
  EXPECT_EQ(Last().body, R"({"purpose":"email"})");
  EXPECT_EQ(Last().Header("Content-Type"), "application/json");
  EXPECT_EQ(Last().Header("Authorization"), "Bearer " + tokens_.Access);
  // Both halves of the pair were uploaded for "email", so the list has two entries; for "password"
  // it is empty but present.
  EXPECT_EQ(listed.Value->size(), 2u);
  EXPECT_TRUE(GetPGPKeys(tokens_, "password", status_).Value->empty());

  // A correspondent's key by one address (Base64 in the path) and by several (escaped query).
  auto by_one = GetPublicKeyByEmail(bob_tokens_, "alice@example.test", status_);
  // This Base64 text contains no slash or plus and needs no padding beyond what the expected
  // string shows only if its length allows it, so the odd address below covers the escaping.
  EXPECT_EQ(Last().target, "/contacts/" + base::Base64Encode("alice@example.test") + "/public_key");
  ASSERT_TRUE(by_one.ok());
  EXPECT_EQ(by_one.Value->Content, "-----PUBLIC-----");
  // Ten bytes make sixteen Base64 characters with two signs of padding: "bys/Pn5AZS5pbw==". Left
  // unescaped, the slash would split the path into another segment, so it must go out as %2F and
  // the padding as %3D%3D.
  const std::string odd = "o+?>~@e.io";  // its Base64 holds "/" and "="
  // The address is given to Alice directly in the fake's state, so the lookup has a key to find
  // and success shows that the escaped path was decoded back to the same address.
  fake_.WithState([&](FakeState& s) {
    const auto address_id = s.NewId();
    s.addresses[address_id] = {address_id, alice_, odd, "", false};
  });
  auto escaped = GetPublicKeyByEmail(bob_tokens_, odd, status_);
  EXPECT_EQ(Last().target, "/contacts/bys%2FPn5AZS5pbw%3D%3D/public_key");
  EXPECT_TRUE(escaped.ok());
  auto missing = GetPublicKeyByEmail(bob_tokens_, "nobody@x.test", status_);
  EXPECT_EQ(status_, 404);
  EXPECT_EQ(missing.Error->Error, "404 page not found");
  EXPECT_EQ(missing.Error->ErrorDescription, "");

  // The comma-separated list is one query value, so the comma is escaped as %2C. An address
  // without a key is left out of the answer, which is keyed by address; it does not fail the whole
  // lookup.
  auto many = GetPublicKeysByEmails(bob_tokens_, "alice@example.test,nobody@x.test", status_);
  EXPECT_EQ(Last().target, "/contacts/public_keys?emails=alice%40example.test%2Cnobody%40x.test");
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many.Value->size(), 1u);
  EXPECT_EQ(many.Value->at("alice@example.test").KeyId, "ABCD");
  // No match at all gives an empty map, while the lookup of a single address gives a 404. Callers
  // need a different test for "no key" in each case.
  EXPECT_TRUE(GetPublicKeysByEmails(bob_tokens_, "nobody@x.test", status_).Value->empty());

  const auto id = pub.Value->Id;
  // This form always sends the content together with the lifetime. UpdatePgpKeyNew sends only the
  // fields it is given, so it can change the content without mentioning the lifetime.
  EXPECT_TRUE(UpdatePgpKey(tokens_, id, "-----NEW-----", 30, status_).ok());
  EXPECT_EQ(Last().body, R"({"content":"-----NEW-----","time_to_live":30})");
  EXPECT_TRUE(UpdatePgpKeyNew(tokens_, id, {{"content", "-----NEWER-----"}}, status_).ok());
  EXPECT_EQ(Last().body, R"({"content":"-----NEWER-----"})");
  EXPECT_EQ(GetPgpKey(tokens_, id, status_).Value->Content, "-----NEWER-----");
  EXPECT_TRUE(DeletePgpKey(tokens_, id, status_).ok());
  // Deleting a key a second time is a 404, reported through an Error, whereas the deletions of
  // addresses and sites report only false.
  auto deleted = DeletePgpKey(tokens_, id, status_);
  EXPECT_EQ(status_, 404);
  EXPECT_EQ(deleted.Error->Error, "Api Error");  // form A
  EXPECT_EQ(deleted.Error->ErrorDescription, "404 page not found");
  // When the answer to this refusal has an error and a description of its own, both are passed on
  // in place of the general "Api Error".
  fake_.Script({.path = "keys/" + std::to_string(id), .status = 403, .body = R"({"error":"forbidden","error_description":"no"})"});
  auto forbidden = DeletePgpKey(tokens_, id, status_);
  EXPECT_EQ(forbidden.Error->Error, "forbidden");
  EXPECT_EQ(forbidden.Error->ErrorDescription, "no");
}

// ---- mail configuration, servers, relayed mail, devices ----

TEST_F(EndpointsTest, ProviderCatalogue) {
  // The domain is Base64 in the path, as with a correspondent's address. Success is 201 here,
  // although this is a read.
  auto gmail = GetEmailConfiguration(tokens_, "gmail.com", status_);
  EXPECT_EQ(Last().target, "/email_configuration_with_provider/" + base::Base64Encode("gmail.com"));
  EXPECT_EQ(status_, 201);
  ASSERT_TRUE(gmail.ok());
  EXPECT_EQ(gmail.Value->Provider.Name, "Gmail");
  // A zero time would mean that the date in the answer was lost in decoding.
  EXPECT_FALSE(gmail.Value->Provider.CreatedAt.IsZero());
  ASSERT_EQ(gmail.Value->Servers.size(), 2u);
  EXPECT_EQ(gmail.Value->Servers[0].Port, 993);

  // A script without a path answers whatever request comes next. A 200 is not accepted for this
  // endpoint, so the body is read as an error.
  fake_.Script({.status = 200, .body = R"({"error":"only 201 counts"})"});
  EXPECT_EQ(GetEmailConfiguration(tokens_, "gmail.com", status_).Error->Error, "only 201 counts");
  // The script is used up, so this 404 comes from the fake, which has no entry for the domain.
  EXPECT_EQ(GetEmailConfiguration(tokens_, "unknown.test", status_).Error->Error, "404 page not found");

  auto popular = GetPopularEmailProviders(tokens_, status_);
  EXPECT_EQ(Last().target, "/email_configuration/popular");
  ASSERT_TRUE(popular.ok());
  EXPECT_EQ(popular.Value->size(), 3u);
}

TEST_F(EndpointsTest, ServerRecords) {
  // The server is tied to the account by its address, which has to be one of the user's own; the
  // foreign address further down shows the refusal.
  auto added = AddEmailServer(tokens_, "alice@example.test", "imap", "imap.example.test", "SSL", 993, "alice",
                              status_);
  EXPECT_EQ(status_, 201);
  EXPECT_EQ(Last().body, R"({"email":"alice@example.test","server_type":"imap","hostname":"imap.example.test",)"
                         R"("ssl_level":"SSL","port":993,"username":"alice"})");
  ASSERT_TRUE(added.ok());
  const auto id = added.Value->Id;
  // An update sends the whole record again, not only the changed host, security level and port.
  // The port read back shows that it was stored.
  EXPECT_TRUE(UpdateEmailServer(tokens_, id, "alice@example.test", "imap", "mail.example.test", "STARTTLS", 143,
                                "alice", status_).ok());
  EXPECT_EQ(Last().target, "/email_servers/" + std::to_string(id));
  EXPECT_EQ(GetEmailServer(tokens_, id, status_).Value->Port, 143);
  EXPECT_EQ(GetEmailServers(tokens_, status_).Value->size(), 1u);
  // The server also appears inside the account, under the address it was added for.
  EXPECT_EQ(GetAccountInfo(tokens_, status_).Value->Emails[0].Email_servers.size(), 1u);
  // An address that does not belong to Alice is refused with 422, so no second server is left
  // behind for the empty list at the end.
  auto foreign = AddEmailServer(tokens_, "someone@else.test", "imap", "h", "SSL", 993, "u", status_);
  EXPECT_EQ(status_, 422);
  EXPECT_FALSE(foreign.ok());
  EXPECT_TRUE(DeleteEmailServer(tokens_, id, status_).Ok);
  EXPECT_EQ(Last().body, "");
  EXPECT_TRUE(GetEmailServers(tokens_, status_).Value->empty());
}

TEST_F(EndpointsTest, RelayedMailRoundTrip) {
  AddBob();
  // Bob gets a second address with a plus in it, so that delivery to an extra address and the
  // escaping in the later update are both exercised.
  fake_.WithState([&](FakeState& s) {
    const auto id = s.NewId();
    s.addresses[id] = {id, bob_, "bob+relay@example.test", "", false};
  });
  EncryptedEmail email;
  email.From = "alice@example.test";
  email.Recipients.To.push_back({"bob+relay@example.test", "Bob"});
  // The attachment's content has to be Base64 already when it is put into the message.
  email.Message = {"Hello", "body text", {{"a.txt", base::Base64Encode("attached"), "f_1"}}};
  email.MessageType = "passwordless";
  // A recipient under To does not count as verified. The reply below fills Verified.Bcc and gets
  // true.
  EXPECT_FALSE(email.HasVerifiedRecipient());
  auto sent = SendEncryptedEmail(tokens_, email, status_);
  EXPECT_EQ(status_, 202);
  // The expected text comes from the same encoder, so this shows that the message is sent
  // unaltered; it does not fix the JSON layout.
  EXPECT_EQ(Last().body, *Encode(email));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent.Value->Recipients, 1);
  EXPECT_TRUE(sent.Value->HasAttachment);
  // The serial number names this message from here on: in the list, in the paths and in the
  // reply's relationship.
  const std::string serial = sent.Value->SerialNum;

  auto listed = GetEncryptedEmails(bob_tokens_, status_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.Value->size(), 1u);
  // The mail is found through Bob's account but reports the exact address it was sent to, so he
  // can tell which of his mailboxes it belongs to.
  EXPECT_EQ((*listed.Value)[0].SerialNum, serial);
  EXPECT_EQ((*listed.Value)[0].Mailbox.Email, "bob+relay@example.test");
  auto details = GetEncryptedEmail(bob_tokens_, serial, status_);
  EXPECT_EQ(Last().target, "/encrypted_emails/" + serial);
  ASSERT_TRUE(details.ok());
  EXPECT_EQ(details.Value->Message.Body, "body text");
  EXPECT_FALSE(details.Value->TimeSent.IsZero());
  ASSERT_EQ(details.Value->Message.Attachments.size(), 1u);

  // This call takes no status argument, so its true or false is all a caller gets and status_
  // keeps its earlier value.
  EXPECT_TRUE(UpdateEncryptedEmail(bob_tokens_, serial, "bob+relay@example.test").Ok);
  EXPECT_EQ(Last().target, "/encrypted_emails/" + serial + "?email=bob%2Brelay%40example.test");
  // Still listed, now as delivered into the mailbox.
  auto after = GetEncryptedEmails(bob_tokens_, status_);
  EXPECT_EQ(Last().body, "{}");
  ASSERT_EQ(after.Value->size(), 1u);
  EXPECT_EQ((*after.Value)[0].Status, "delivered");
  // The synch id becomes nonzero with the delivery, so a listed mail that has been stored can be
  // told from a new one.
  EXPECT_NE((*after.Value)[0].ImapSynchId, 0);
  // Alice sent the message and does not see it, so the list holds received mail only.
  EXPECT_EQ(GetEncryptedEmails(tokens_, status_).Value->size(), 0u);

  EncryptedEmailReply reply;
  reply.From = "bob@example.test";
  reply.Recipients.To.push_back({"alice@example.test", "Alice"});
  reply.Recipients.Verified.Bcc.push_back("alice@example.test");
  EXPECT_TRUE(reply.HasVerifiedRecipient());
  reply.Message.Subject = "Re: Hello";
  reply.Message.EncryptedBody = "-----PGP-----";
  // The reply points at the original through its type and serial number, sent under "reply-to".
  reply.Relationships.ReplyTo.Data = {"encrypted-emails", serial};
  auto answered = SendEncryptedEmailReply(bob_tokens_, reply, status_);
  EXPECT_EQ(status_, 201);
  EXPECT_THAT(Last().body, HasSubstr(R"("relationships":{"reply-to":{"data":{"type":"encrypted-emails","serial_num":")"));
  EXPECT_TRUE(answered.ok());

  // The accepted statuses are opposite: a new mail needs 202 and a reply needs 201. A 202 for a
  // reply is therefore an error.
  fake_.Script({.path = "encrypted_replies", .status = 202, .body = R"({"error":"202 is not 201"})"});
  EXPECT_EQ(SendEncryptedEmailReply(bob_tokens_, reply, status_).Error->Error, "202 is not 201");
  // With no answer there is no status to pass on, so the caller gets 503 and the general error.
  // The description depends on how the connection failed, so it is only required not to be empty.
  fake_.Script({.path = "encrypted_emails", .kind = FakeFault::Kind::kNoAnswer});
  auto lost = SendEncryptedEmail(tokens_, email, status_);
  EXPECT_EQ(status_, 503);
  EXPECT_EQ(lost.Error->Error, "Api Error");
  EXPECT_THAT(lost.Error->ErrorDescription, Not(""));
}

TEST_F(EndpointsTest, AttachmentThatIsNotBase64IsAnError) {
  // The three bytes include a zero and one that is not valid text, and the explicit length keeps
  // the zero in the string. Decoding must give back exactly these bytes.
  EncryptedEmailAttachment good{"a.bin", base::Base64Encode(std::string("\x00\x01\xff", 3)), "f_1"};
  EXPECT_EQ(good.Base64DecodedContent().value(), std::string("\x00\x01\xff", 3));
  // Content that cannot be decoded gives an error, not an empty or partial file.
  EncryptedEmailAttachment bad{"b.bin", "***not base64***", "f_2"};
  EXPECT_FALSE(bad.Base64DecodedContent().ok());

  EncryptedEmail email;
  email.From = "alice@example.test";
  email.Recipients.To.push_back({"x@y.test", ""});
  // The bad attachment is put into a message without being decoded first. The send then fails as a
  // whole with its own error name, so the attachment is not dropped silently.
  email.Message.Attachments.push_back(bad);
  auto refused = SendEncryptedEmail(tokens_, email, status_);
  EXPECT_EQ(status_, 422);
  EXPECT_EQ(refused.Error->Error, "invalid_attachment");
}

TEST_F(EndpointsTest, DeviceRegistrationAndNotificationFeed) {
  // With no user given, user_id is left out and no token is sent, so a device can register before
  // anyone signs in. The other unset fields still go out as empty strings.
  auto anonymous = AddInstallation({.DeviceId = "dev-1", .AppName = "Quorvex"}, status_);
  EXPECT_EQ(status_, 201);
  EXPECT_FALSE(Last().Header("Authorization").has_value());
  EXPECT_THAT(Last().body, Not(HasSubstr("user_id")));
  EXPECT_THAT(Last().body, HasSubstr(R"("os":"","os_version":"","time_zone":"")"));
  ASSERT_TRUE(anonymous.ok());
  // The same device registered again keeps its installation id, so a user is attached to the
  // existing entry and no duplicate appears. The user id is sent as the string "42" and read back
  // as a number.
  auto owned = AddInstallation({.DeviceId = "dev-1", .AppName = "Quorvex", .UserId = 42}, status_);
  EXPECT_THAT(Last().body, HasSubstr(R"("user_id":"42")"));
  EXPECT_EQ(owned.Value->Id, anonymous.Value->Id);
  EXPECT_EQ(owned.Value->UserId, 42);

  // On the first call the parameter is sent with an empty value, not left out. The answer supplies
  // the cursor for the next call even when there are no notifications.
  auto first = GetNotifications(tokens_, "", "dev-1", status_);
  EXPECT_EQ(Last().target, "/notifications/dev-1?last_sync_time=");
  EXPECT_EQ(status_, 200);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.Value->Notifications.empty());
  const std::string cursor = first.Value->LastSyncTime;

  // A 304 is neither a result nor an error: both are empty. Callers have to look at the status
  // before treating a missing value as a failure.
  auto nothing = GetNotifications(tokens_, cursor, "dev-1", status_);
  EXPECT_EQ(status_, 304);
  EXPECT_FALSE(nothing.Value.has_value());
  EXPECT_FALSE(nothing.Error.has_value());

  service::Notification n;
  n.Channel = "keys";
  n.Data.NotificationType = "public_key_update";
  fake_.AddNotification(alice_, n);
  // Expiring the token here makes one call cover both things: the renewal, and the cursor being
  // sent again with the repeated request.
  fake_.ExpireAccessTokens();
  auto fresh = GetNotifications(tokens_, cursor, "dev-1", status_);
  EXPECT_EQ(status_, 200);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh.Renewed.has_value());
  ASSERT_EQ(fresh.Value->Notifications.size(), 1u);
  EXPECT_EQ(fresh.Value->Notifications[0].Data.NotificationType, "public_key_update");
  // The cursor has to move on with a delivery, or the same notification would be fetched again.
  EXPECT_NE(fresh.Value->LastSyncTime, cursor);

  // The pair in tokens_ was replaced by the renewal, so the last call needs the new one. The
  // device id is escaped for a path (/ becomes %2F) and the time for a query, where a blank
  // becomes + and & becomes %26.
  const TokenPair renewed{fresh.Renewed->AccessToken, fresh.Renewed->RefreshToken};
  GetNotifications(renewed, "a b&c", "dev/2", status_);
  EXPECT_EQ(Last().target, "/notifications/dev%2F2?last_sync_time=a+b%26c");
}

TEST_F(EndpointsTest, EmptyListAnswerIsAnEmptyListNotAnError) {
  // The list is scripted as [] to separate "nothing there" from "no answer": the value has to be
  // present and empty.
  fake_.Script({.path = "encrypted_emails", .status = 200, .body = "[]"});
  auto r = GetEncryptedEmails(tokens_, status_);
  EXPECT_EQ(status_, 200);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.Value->empty());
}

// Renewal handed back on failures too, so a retired refresh token is never kept.
TEST_F(EndpointsTest, RenewedPairComesBackEvenWhenTheRepeatFails) {
  // The first attempt fails on the expired token, the pair is renewed, and the repeat then finds
  // no server 999. So the 404 is the answer of the second request.
  fake_.ExpireAccessTokens();
  auto r = GetEmailServer(tokens_, 999, status_);
  EXPECT_EQ(status_, 404);
  EXPECT_FALSE(r.ok());
  // A caller must store Renewed before it looks at the error. Dropping it on a failure would leave
  // only the old pair, which the last line shows to be useless.
  ASSERT_TRUE(r.Renewed.has_value());
  const TokenPair renewed{r.Renewed->AccessToken, r.Renewed->RefreshToken};
  EXPECT_TRUE(GetAccountInfo(renewed, status_).ok());
  EXPECT_FALSE(GetAccountInfo(tokens_, status_).ok());  // the old refresh token was retired
}

TEST_F(EndpointsTest, NoTokenOrKeyReachesStandardOutputOrTheLog) {
  // The digest is treated as a secret as well, because it is what the grant accepts as the
  // password.
  const std::string digest = base::Sha256Hex("alice-password");
  ::testing::internal::CaptureStdout();
  auto grant = NewAccessToken("password", "alice@example.test", digest, "", status_);
  UploadNewPgpKey(tokens_, "private", "K1", "-----SECRET KEY BLOCK-----", "email", 0, "d", status_);
  GetPrivatePGPKeys(tokens_, status_);
  // Expiring the token forces a renewal, so the output also covers the refresh and the new token.
  fake_.ExpireAccessTokens();
  auto renewed = GetAccountInfo(tokens_, status_);
  // The capture ends before the first ASSERT. A failed ASSERT leaves the test at once and would
  // otherwise leave standard output captured.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(grant.ok());
  ASSERT_TRUE(renewed.Renewed.has_value());
  // These two lines show that the calls did write to the output. Without them an empty capture
  // would pass the checks for secrets and prove nothing.
  EXPECT_THAT(out, HasSubstr("NewAccessToken returned"));
  EXPECT_THAT(out, HasSubstr("API call"));
  for (const std::string& secret : {digest, grant.Value->AccessToken, grant.Value->RefreshToken, tokens_.Access,
                                    tokens_.Refresh, renewed.Renewed->AccessToken, std::string("SECRET KEY"),
                                    fake_.options().client_secret}) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
  }
}

// Every endpoint against one scripted 500: its method and target, how its body travels, whether
// it signs in, its "returned" line, the status it hands back and its error form.
TEST_F(EndpointsTest, EveryEndpointSendsItsFormAndAnswersItsErrorForm) {
  // How the body travels: as a form, as exactly "{}", as JSON with content, or not at all.
  enum class Sent { kForm, kEmptyObject, kJson, kNothing };
  // What a failure looks like. Form A has "Api Error" with the status line as description, form B
  // has the status line as the error with an empty description, and the last has only a false Ok.
  enum class Answer { kFormA, kFormB, kFalse };
  // Replies of different types reduced to one shape, so that all rows can share a function type.
  // The texts are optional so that a missing error is not taken for an empty one.
  struct Outcome {
    std::optional<std::string> error, description;
    bool ok = false;
  };
  // The kind of reply is chosen at compile time: a type with an Ok member is read through it, any
  // other through ok() and Error. The branch not chosen is discarded, so it need not compile for
  // that type.
  auto of = [](const auto& reply) {
    Outcome o;
    if constexpr (requires { reply.Ok; }) {
      o.ok = reply.Ok;
    } else {
      o.ok = reply.ok();
      if (reply.Error) o.error = reply.Error->Error, o.description = reply.Error->ErrorDescription;
    }
    return o;
  };
  // One endpoint: the call, and what must be seen in the request, the output and the reply. The
  // target includes the query, so escaping is checked here too.
  struct Row {
    std::string name;
    std::function<Outcome()> call;
    std::string method, target;
    Sent sent;
    bool signed_in;
    Answer answer;
    // Text expected after "returned" in the output. The deletions by id with an empty body log the
    // id, so " 7" gives "DeleteEmailAccount returned 7".
    std::string note = {};
    // False for a call that has no status argument and so cannot report the 500.
    bool has_status = true;
  };
  // The rows' lambdas capture these locals by reference, so they have to outlive the table; the
  // calls run later, in the loop.
  const TokenPair t = tokens_;
  int& st = status_;
  // One blank contact makes the list non-empty, so an entry is sent and not null.
  const std::vector<Contact> people{Contact{}};
  // The rows do not depend on each other, since each gets its own scripted answer, so their order
  // is free. Ids are 7 throughout because the script answers before the fake would look one up.
  const std::vector<Row> rows{
      {"NewAccessToken", [&] { return of(NewAccessToken("password", "a", "p", "", st)); }, "POST", "/oauth/token",
       Sent::kForm, false, Answer::kFormA},
      {"RefreshToken", [&] { return of(RefreshToken("refresh_token", "r", st)); }, "POST", "/oauth/token",
       Sent::kForm, false, Answer::kFormA},
      {"GetAccountInfo", [&] { return of(GetAccountInfo(t, st)); }, "GET", "/account", Sent::kEmptyObject, true,
       Answer::kFormA},
      {"UpdateUser", [&] { return of(UpdateUser(t, {{"first_name", "A"}}, st)); }, "PUT", "/account", Sent::kJson,
       true, Answer::kFormA},
      {"ChangePassword", [&] { return of(ChangePassword(t, "o", "n", st)); }, "PUT", "/account/password",
       Sent::kJson, true, Answer::kFalse},
      {"DeleteQvxAccount", [&] { return of(DeleteQvxAccount(t, st)); }, "DELETE", "/account", Sent::kEmptyObject,
       true, Answer::kFalse},
      {"VerifyAccount", [&] { return of(VerifyAccount(t, "c", st)); }, "PUT", "/account/verify", Sent::kJson, true,
       Answer::kFalse},
      {"EmailCheck", [&] { return of(EmailCheck("a b", st)); }, "GET", "/email_check?email_address=a+b",
       Sent::kEmptyObject, false, Answer::kFormB},
      {"ForgotPassword", [&] { return of(ForgotPassword("a", st)); }, "POST", "/users/password", Sent::kForm, false,
       Answer::kFalse},
      {"CreateNewUser", [&] { return of(CreateNewUser("e", "f", "l", "p", st)); }, "POST", "/account", Sent::kJson,
       false, Answer::kFormA},
      {"GetAccountDashboardOneTimeToken", [&] { return of(GetAccountDashboardOneTimeToken(t, st)); }, "GET",
       "/account/one-time-token", Sent::kEmptyObject, true, Answer::kFormA},
      {"GetAccount2FAQR", [&] { return of(GetAccount2FAQR(t, "200", st)); }, "GET", "/account/2fa/qr?size=200",
       Sent::kEmptyObject, true, Answer::kFormA},
      {"UpdateAccountOTP", [&] { return of(UpdateAccountOTP(t, "1", "true", st)); }, "PUT", "/account/2fa",
       Sent::kJson, true, Answer::kFormA},
      {"AddEmailUser", [&] { return of(AddEmailUser(t, "a", "p", st)); }, "POST", "/emails", Sent::kJson, true,
       Answer::kFormA},
      {"DeleteEmailAccount", [&] { return of(DeleteEmailAccount(t, 7, st)); }, "DELETE", "/emails/7", Sent::kNothing,
       true, Answer::kFalse, " 7"},
      {"GetSocialMediaSites", [&] { return of(GetSocialMediaSites(t, st)); }, "GET", "/sites", Sent::kEmptyObject,
       true, Answer::kFormB},
      {"SubmitSocialMediaSite", [&] { return of(SubmitSocialMediaSite(t, "twitter", "u", st)); }, "POST", "/sites",
       Sent::kJson, true, Answer::kFormB},
      {"GetSocialMediaSite", [&] { return of(GetSocialMediaSite(t, 7, st)); }, "GET", "/sites/7", Sent::kEmptyObject,
       true, Answer::kFormB},
      {"UpdateSocialMediaSite", [&] { return of(UpdateSocialMediaSite(t, 7, "twitter", "u", st)); }, "PUT",
       "/sites/7", Sent::kJson, true, Answer::kFormB},
      {"DeleteSocialMediaSite", [&] { return of(DeleteSocialMediaSite(t, 7, st)); }, "DELETE", "/sites/7",
       Sent::kNothing, true, Answer::kFalse, " 7"},

      {"SubmitContacts", [&] { return of(SubmitContacts(t, people, st)); }, "POST", "/contacts", Sent::kJson, true,
       Answer::kFormB},
      {"GetContact", [&] { return of(GetContact(t, 7, st)); }, "GET", "/contacts/7", Sent::kEmptyObject, true,
       Answer::kFormB},
      {"GetContacts", [&] { return of(GetContacts(t, "friends", 1, 20, st)); }, "GET",
       "/contacts/friends?page=1&per_page=20", Sent::kEmptyObject, true, Answer::kFormB},
      {"DeleteContact", [&] { return of(DeleteContact(t, 7, st)); }, "DELETE", "/contacts/7", Sent::kEmptyObject,
       true, Answer::kFalse},
      {"SetPartialTrustOnContact", [&] { return of(SetPartialTrustOnContact(t, 7, st)); }, "PUT",
       "/contacts/7/trust_partial", Sent::kEmptyObject, true, Answer::kFalse},
      {"SetFullTrustOnContact", [&] { return of(SetFullTrustOnContact(t, 7, st)); }, "PUT", "/contacts/7/trust_full",
       Sent::kEmptyObject, true, Answer::kFalse},
      {"GetPublicKeyByEmail", [&] { return of(GetPublicKeyByEmail(t, "bob@example.test", st)); }, "GET",
       "/contacts/Ym9iQGV4YW1wbGUudGVzdA%3D%3D/public_key", Sent::kEmptyObject, true, Answer::kFormB},
      {"GetPublicKeysByEmails", [&] { return of(GetPublicKeysByEmails(t, "a@x,b@y", st)); }, "GET",
       "/contacts/public_keys?emails=a%40x%2Cb%40y", Sent::kEmptyObject, true, Answer::kFormB},
      {"SendInvites", [&] { return of(SendInvites(t, people, st)); }, "POST", "/invites", Sent::kJson, true,
       Answer::kFormB},
      {"AcceptInvite", [&] { return of(AcceptInvite(t, 7, st)); }, "PUT", "/invites/7/accept", Sent::kEmptyObject,
       true, Answer::kFalse},
      {"DeclineInvite", [&] { return of(DeclineInvite(t, 7, st)); }, "PUT", "/invites/7/decline",
       Sent::kEmptyObject, true, Answer::kFalse},
      {"BlockInvite", [&] { return of(BlockInvite(t, 7, st)); }, "PUT", "/invites/7/block", Sent::kEmptyObject, true,
       Answer::kFalse},
      {"GetPGPKeys", [&] { return of(GetPGPKeys(t, "email", st)); }, "GET", "/keys", Sent::kJson, true,
       Answer::kFormA},
      {"GetPrivatePGPKeys", [&] { return of(GetPrivatePGPKeys(t, st)); }, "GET", "/keys/private_key",
       Sent::kEmptyObject, true, Answer::kFormA},
      {"PrivateKeyExists", [&] { return of(PrivateKeyExists(t, st)); }, "GET", "/keys/private_key/exists",
       Sent::kEmptyObject, true, Answer::kFormA},
      {"GetPgpKey", [&] { return of(GetPgpKey(t, 7, st)); }, "GET", "/keys/7", Sent::kEmptyObject, true,
       Answer::kFormA},
      {"UpdatePgpKey", [&] { return of(UpdatePgpKey(t, 7, "c", 0, st)); }, "PUT", "/keys/7", Sent::kJson, true,
       Answer::kFormA},
      {"UpdatePgpKeyNew", [&] { return of(UpdatePgpKeyNew(t, 7, {{"content", "c"}}, st)); }, "PUT", "/keys/7",
       Sent::kJson, true, Answer::kFormA},
      {"UploadNewPgpKey", [&] { return of(UploadNewPgpKey(t, "public", "K", "c", "email", 0, "d", st)); }, "POST",
       "/keys", Sent::kJson, true, Answer::kFormA},
      {"DeletePgpKey", [&] { return of(DeletePgpKey(t, 7, st)); }, "DELETE", "/keys/7", Sent::kNothing, true,
       Answer::kFormA},

      {"GetPopularEmailProviders", [&] { return of(GetPopularEmailProviders(t, st)); }, "GET",
       "/email_configuration/popular", Sent::kEmptyObject, true, Answer::kFormB},
      {"GetEmailConfiguration", [&] { return of(GetEmailConfiguration(t, "example.test", st)); }, "GET",
       "/email_configuration_with_provider/ZXhhbXBsZS50ZXN0", Sent::kEmptyObject, true, Answer::kFormB},
      {"GetEmailServers", [&] { return of(GetEmailServers(t, st)); }, "GET", "/email_servers", Sent::kEmptyObject,
       true, Answer::kFormB},
      {"AddEmailServer", [&] { return of(AddEmailServer(t, "e", "imap", "h", "ssl", 993, "u", st)); }, "POST",
       "/email_servers", Sent::kJson, true, Answer::kFormB},
      {"GetEmailServer", [&] { return of(GetEmailServer(t, 7, st)); }, "GET", "/email_servers/7", Sent::kEmptyObject,
       true, Answer::kFormB},
      {"UpdateEmailServer", [&] { return of(UpdateEmailServer(t, 7, "e", "imap", "h", "ssl", 993, "u", st)); }, "PUT",
       "/email_servers/7", Sent::kJson, true, Answer::kFormB},
      {"DeleteEmailServer", [&] { return of(DeleteEmailServer(t, 7, st)); }, "DELETE", "/email_servers/7",
       Sent::kNothing, true, Answer::kFalse, " 7"},
      {"SendEncryptedEmail", [&] { return of(SendEncryptedEmail(t, EncryptedEmail{}, st)); }, "POST",
       "/encrypted_emails", Sent::kJson, true, Answer::kFormA},
      {"SendEncryptedEmailReply", [&] { return of(SendEncryptedEmailReply(t, EncryptedEmailReply{}, st)); }, "POST",
       "/encrypted_replies", Sent::kJson, true, Answer::kFormA},
      {"GetEncryptedEmails", [&] { return of(GetEncryptedEmails(t, st)); }, "GET", "/encrypted_emails",
       Sent::kEmptyObject, true, Answer::kFormB},
      {"GetEncryptedEmail", [&] { return of(GetEncryptedEmail(t, "S1", st)); }, "GET", "/encrypted_emails/S1",
       Sent::kEmptyObject, true, Answer::kFormB},
      {"UpdateEncryptedEmail", [&] { return of(UpdateEncryptedEmail(t, "S1", "a+b@x")); }, "PUT",
       "/encrypted_emails/S1?email=a%2Bb%40x", Sent::kEmptyObject, true, Answer::kFalse, "", false},
      {"AddInstallation", [&] { return of(AddInstallation(InstallationRequest{}, st)); }, "POST", "/installation",
       Sent::kJson, false, Answer::kFormB},
      {"GetNotifications", [&] { return of(GetNotifications(t, "", "dev", st)); }, "GET",
       "/notifications/dev?last_sync_time=", Sent::kEmptyObject, true, Answer::kFormB},
  };
  // Fixes the number of rows, so one lost by accident is noticed. Adding an endpoint means adding
  // its row and raising this number.
  ASSERT_EQ(rows.size(), 54u);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row sent, so that the count below belongs to this call alone.
    fake_.ClearRequests();
    fake_.Script({.status = 500});
    // A value no answer can have. If the call does not write the status, the -1 is still there for
    // the check below.
    status_ = -1;
    ::testing::internal::CaptureStdout();
    const Outcome o = row.call();
    const std::string out = ::testing::internal::GetCapturedStdout();

    // Exactly one request means that a 500 is not retried. It is an ASSERT because the following
    // checks need a recorded request to read.
    ASSERT_EQ(fake_.Requests().size(), 1u);
    const RecordedRequest r = Last();
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.target, row.target);
    switch (row.sent) {
      case Sent::kForm:
        EXPECT_FALSE(r.Header("Content-Type").has_value());
        EXPECT_THAT(r.body, HasSubstr("client_id="));
        break;
      case Sent::kEmptyObject: EXPECT_EQ(r.body, "{}"); break;
      // A length above 2 rules out "{}", which has a case of its own.
      case Sent::kJson: EXPECT_TRUE(r.body.starts_with("{") && r.body.size() > 2) << r.body; break;
      case Sent::kNothing: EXPECT_EQ(r.body, ""); break;
    }
    // The header is sent with JSON requests even when the body is empty, as in the deletions by
    // id. Only forms go without it.
    if (row.sent != Sent::kForm) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
    // Compared in both directions: a call that needs no sign-in must not send a token either.
    EXPECT_EQ(r.Header("Authorization").has_value(), row.signed_in);
    // The line break closes the match, so a row without a note also fails if anything follows
    // "returned".
    EXPECT_THAT(out, HasSubstr(row.name + " returned" + row.note + "\n"));
    EXPECT_EQ(status_, row.has_status ? 500 : -1);

    EXPECT_FALSE(o.ok);
    switch (row.answer) {
      case Answer::kFormA:
        // Comparing the optional with a text fails when the error is missing, so no separate check
        // for its presence is needed.
        EXPECT_EQ(o.error, "Api Error");
        EXPECT_EQ(o.description, "500 Internal server error");
        break;
      case Answer::kFormB:
        EXPECT_EQ(o.error, "500 Internal server error");
        EXPECT_EQ(o.description, "");
        break;
      // These replies have no error text to compare; the false checked above is the whole answer.
      case Answer::kFalse: break;
    }
  }
}

}  // namespace
}  // namespace qvx::test
