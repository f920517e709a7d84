// The send route end to end: the outbox copy, its delivery to the SMTP peer, the refusals.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "jobs/cron.hpp"
#include "net/imap_client.hpp"
#include "sending/jobs.hpp"
#include "setup/oauth.hpp"
#include "support/fake_oauth/fake_oauth.hpp"
#include "support/fake_oauth/oauth_settings.hpp"

#include "crypto/gpg_home.hpp"
#include "crypto/pgp.hpp"
#include "base/ids.hpp"
#include "sending/send.hpp"
#include "store/email_attachment.hpp"
#include "sending/outbox.hpp"
#include "sending/protection.hpp"
#include "sending/send_api.hpp"
#include "sending_fixture.hpp"
#include "support/dovecot/dovecot_server.hpp"

namespace qvx::sending::testing {
namespace {

using nlohmann::json;

// The tests share one database and one account row, and many of them rewrite that row's port,
// password or OAuth fields without putting them back. SetUp therefore writes the outgoing settings
// anew before each test, so that the order of the tests does not matter. A test that needs other
// settings changes them after this has run.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unfiltered token list must hold at least one row, because its first element is
    // dereferenced directly. The environment has to have stored a token before any test of this
    // fixture starts.
    store::SetCurrentOauthAccessToken(*store::GetAllOauthAccessToken({}).value().begin());
    auto s = store::GetEmailSettingsByEmailAccountId(W().account.Id).value();
    s.IsAuthenticated = 1;
    s.OutgoingServerPort = W().peer->plain_port();
    s.OutgoingPassword = keys::EncryptEmailPassword(kUser, "alicepw").value();
    s.OutgoingServerHost = "127.0.0.1";
    s.OutgoingSecurityType = "plain";
    s.UseOauth = 0;
    s.EmailProvider.clear();
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against
    // settings that were not stored.
    ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
  }
};

// The "signature.asc" part of a message as it travelled, decoded ("" when there is none).
std::string SignatureAttachment(const std::string& raw) {
  // The steps go from the part's name to the blank line that ends its headers, skip the four
  // characters of that CRLF pair, and take everything up to the next boundary line. Base64 that
  // cannot be decoded also comes back as "", so a caller that asserts a non-empty result catches
  // both a missing and a damaged signature.
  const auto at = raw.find("name=\"signature.asc\"");
  if (at == std::string::npos) return "";
  const auto body = raw.find("\r\n\r\n", at) + 4;
  const auto end = raw.find("\r\n--", body);
  // Base64 in a mail part is folded into lines, so the line ends are dropped before decoding.
  std::string b64;
  for (char c : raw.substr(body, end - body)) {
    if (c != '\r' && c != '\n') b64 += c;
  }
  return base::Base64Decode(b64).value_or("");
}

// The message is followed through both halves of sending. The request only stores an outbox copy
// with status "upload" and state "start" and queues one task; the job then delivers it and moves
// the state to "smtp". The count of peer messages holding the Message-ID shows how often it really
// went out.
TEST_F(SendTest, PlainMessageGoesOutOnceWithBccOnlyInTheEnvelope) {
  const std::string subject = Unique("plain");
  auto reply = Post("/api/emails/send", Form({{"to", "bob@example.test"},
                                              {"cc", "carol@example.test"},
                                              {"bcc", "hidden@example.test"},
                                              {"subject", subject},
                                              {"content", "<p>Hello\nworld</p>"}}));
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(json::parse(reply.body), "success");
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  auto meta = store::GetQvxEmailMetaByEmailId(copy->Id).value();
  EXPECT_EQ(meta.Status, "upload");
  EXPECT_EQ(meta.State, "start");
  // The input is compared as a whole string, so the task must carry exactly this JSON, for example
  // {"EmailId":7}, with no further fields or blanks.
  ASSERT_EQ(Count("SELECT COUNT(*) AS total FROM task WHERE topic = 'UploadedEmailsTask' AND input = ?",
                  {store::Value("{\"EmailId\":" + std::to_string(copy->Id) + "}")}),
            1);

  RunJobs<UploadedEmailsTask>();
  int found = 0;
  std::string message;
  // The peer keeps the messages of earlier tests too, so the new one is picked out by its
  // Message-ID and all matches are counted, not just the first.
  for (const auto& m : W().peer->Messages()) {
    if (m.find(copy->MessageId) != std::string::npos) {
      ++found;
      message = m;
    }
  }
  ASSERT_EQ(found, 1);
  EXPECT_NE(message.find("X-Peer-Rcpt-To: bob@example.test,carol@example.test,hidden@example.test"), std::string::npos)
      << message;
  // The search starts at the first blank line. The X-Peer-Rcpt-To line before it names the hidden
  // recipient rightly, since that is the envelope, and would otherwise make this check fail.
  EXPECT_EQ(message.find("hidden@example.test", message.find("\r\n\r\n")), std::string::npos) << "Bcc in the headers";
  // The line break became a blank: the words stay apart.
  EXPECT_NE(message.find("Hello world"), std::string::npos);
  meta = store::GetQvxEmailMetaByEmailId(copy->Id).value();
  EXPECT_EQ(meta.State, "smtp");
  EXPECT_EQ(store::GetQvxEmailById(copy->Id)->IsDraft, 0);
  // The Sent copy is queued; a second run sends nothing more.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM task WHERE topic = 'CopyToImapFolderTask' AND input LIKE ?",
                  {store::Value("%\"EmailId\":" + std::to_string(copy->Id) + ",%\"sent\"%")}),
            1);
  // The task is queued again by hand for a message whose state is already "smtp". The second run
  // has to notice that state and leave the peer's count at one.
  ASSERT_TRUE(ScheduleUploadedEmailsTask(copy->Id).ok());
  RunJobs<UploadedEmailsTask>();
  found = 0;
  for (const auto& m : W().peer->Messages()) found += m.find(copy->MessageId) != std::string::npos;
  EXPECT_EQ(found, 1);
}

// The signature is taken from the message at the peer, but the text it is checked against comes
// from the stored copy. GnuPG can accept the pair only if the stored text part is what was signed,
// so a change of encoding or line ends between storing and signing would show here.
TEST_F(SendTest, SignedMessageCarriesASignatureGnuPGVerifies) {
  const std::string subject = Unique("signed");
  auto reply = Post("/api/emails/send", Form({{"to", "bob@example.test"},
                                              {"subject", subject},
                                              {"content", "<p>Signed text with a long line of words</p>"},
                                              {"is_signed", "1"},
                                              {"passphrase", kSigningPassphrase}}));
  ASSERT_EQ(reply.status, 201) << reply.body;
  RunJobs<UploadedEmailsTask>();
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  auto raw = W().peer->FindMessage(copy->MessageId);
  ASSERT_TRUE(raw);
  const std::string signature = SignatureAttachment(*raw);
  ASSERT_FALSE(signature.empty());
  // The signature covers the quoted-printable text part as it travels.
  auto data = store::GetQvxEmailDataByMessageId(copy->EmailAccountId, copy->MessageId).value();
  const std::string text = data.TextPart().value();
  ASSERT_FALSE(text.empty());
  // This ties the stored text to the message that travelled: its first 20 characters must occur in
  // the raw message. The exact bytes are left to the signature check below.
  EXPECT_NE(raw->find(text.substr(0, 20)), std::string::npos);
  crypto::testing::GpgHome gpg;
  // The fresh key ring needs the signer's public key first; without it GnuPG cannot check the
  // signature and ends with a non-zero status.
  ASSERT_EQ(gpg.Run({"--import"}, W().signing.PublicKey).status, 0);
  const auto text_file = gpg.WriteFile("text", text);
  const auto sig_file = gpg.WriteFile("text.asc", signature);
  // For a detached signature GnuPG takes the signature file first and the signed data second.
  auto verified = gpg.Run({"--verify", sig_file, text_file});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

// A signed message without text (an empty body, or one that is only a picture) is saved as a
// draft and sent like any other; its signature over the empty text verifies with GnuPG.
TEST_F(SendTest, ASignedMessageWithoutTextIsSavedAndSent) {
  // One key ring serves both contents, so the public key is imported once, ahead of the loop.
  crypto::testing::GpgHome gpg;
  ASSERT_EQ(gpg.Run({"--import"}, W().signing.PublicKey).status, 0);
  for (const std::string content : {"", "<p><img src=\"https://example.test/logo.png\" alt=\"\"></p>"}) {
    SCOPED_TRACE(content);
    const std::string subject = Unique("signed-empty");
    const std::vector<std::pair<std::string, std::string>> form = {{"to", "bob@example.test"},
                                                                   {"subject", subject},
                                                                   {"content", content},
                                                                   {"is_signed", "1"},
                                                                   {"passphrase", kSigningPassphrase}};
    // Both requests start from the same signed form. The first adds is_draft, the second adds the
    // draft's identifier instead, so the empty text is signed once while saving and once more
    // while sending from the draft.
    auto draft_form = form;
    draft_form.emplace_back("is_draft", "1");
    auto reply = Post("/api/emails/send", Form(draft_form));
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto draft = CopyBySubject(subject);
    ASSERT_TRUE(draft);

    auto send_form = form;
    send_form.emplace_back("draft_email_id", draft->Identifier);
    reply = Post("/api/emails/send", Form(send_form));
    ASSERT_EQ(reply.status, 201) << reply.body;
    RunJobs<UploadedEmailsTask>();
    // The copy is looked up again after the send, because the Message-ID searched for at the peer
    // must be that of the copy that was sent, not one remembered from the draft.
    auto copy = CopyBySubject(subject);
    ASSERT_TRUE(copy);
    auto raw = W().peer->FindMessage(copy->MessageId);
    ASSERT_TRUE(raw);
    const std::string signature = SignatureAttachment(*raw);
    ASSERT_FALSE(signature.empty()) << *raw;
    auto data = store::GetQvxEmailDataByMessageId(copy->EmailAccountId, copy->MessageId).value();
    // A message without text may lack a text part altogether, so that case counts as empty text
    // here.
    const std::string text = data.TextPart().value_or("");
    // The part may still hold blanks or line ends; what matters is that nothing is left once it is
    // canonicalized and trimmed. GnuPG below gets the untrimmed text, so it applies its own rules
    // to the same bytes.
    EXPECT_EQ(crypto::CanonicalizeAndTrim(text), "");
    auto verified = gpg.Run({"--verify", gpg.WriteFile("empty.asc", signature), gpg.WriteFile("empty.txt", text)});
    EXPECT_EQ(verified.status, 0) << verified.err;
  }
}

// One message goes to a visible and a hidden recipient, and each of them as well as the sender
// must be able to open it with nothing but their own private key. It is also signed, so each
// reader checks the signature while decrypting.
TEST_F(SendTest, EncryptedMessageOpensWithEachRecipientsKeyAndTheSenders) {
  // Generating RSA keys is slow, so the pairs are static and survive a repeated run of this test
  // in the same process.
  static const auto bob = crypto::GenerateKey(R"([{"Name":"Bob","Email":"bob@example.test"}])", "reader pw", "rsa", 2048).value();
  static const auto carol =
      crypto::GenerateKey(R"([{"Name":"Carol","Email":"carol@example.test"}])", "reader pw", "rsa", 2048).value();
  // The optional allows the key service to be ended early. It is there while the route handles the
  // request and gone before the delivery job runs, so the recipients' keys have to be used when
  // the message is stored, not when it is delivered.
  std::optional<KeyService> service(std::in_place, std::map<std::string, std::string>{
                                                       {"bob@example.test", bob.PublicKey},
                                                       {"carol@example.test", carol.PublicKey}});
  const std::string subject = Unique("encrypted");
  auto reply = Post("/api/emails/send", Form({{"to", "bob@example.test"},
                                              {"bcc", "carol@example.test"},
                                              {"subject", subject},
                                              {"content", "<p>secret words</p>"},
                                              {"is_encrypted", "1"},
                                              {"is_signed", "1"},
                                              {"passphrase", kSigningPassphrase}}));
  service.reset();
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->EmailType, "regular_encrypted");
  RunJobs<UploadedEmailsTask>();
  auto raw = W().peer->FindMessage(copy->MessageId);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("multipart/encrypted"), std::string::npos);
  EXPECT_EQ(raw->find("secret words"), std::string::npos);
  const auto begin = raw->find("-----BEGIN PGP MESSAGE-----");
  const auto end = raw->find("-----END PGP MESSAGE-----");
  ASSERT_NE(begin, std::string::npos);
  // The closing line "-----END PGP MESSAGE-----" is 25 characters long; adding 25 keeps it in the
  // cut-out block, which GnuPG needs to see the armor as complete.
  const std::string armored = raw->substr(begin, end + 25 - begin);
  struct Reader {
    std::string key, passphrase;
  };
  for (const auto& r : {Reader{bob.PrivateKey, "reader pw"}, Reader{carol.PrivateKey, "reader pw"},
                        Reader{W().signing.PrivateKey, kSigningPassphrase}}) {
    // Each reader gets a new key ring. With a shared one, a private key imported for an earlier
    // reader could open the message and hide that it was not encrypted to the later one.
    crypto::testing::GpgHome gpg;
    ASSERT_EQ(gpg.Run({"--passphrase", r.passphrase, "--import"}, r.key).status, 0);
    // The reader also needs the sender's public key; decryption works without it, but the
    // signature could then not be confirmed.
    ASSERT_EQ(gpg.Run({"--import"}, W().signing.PublicKey).status, 0);
    auto opened = gpg.Run({"--passphrase", r.passphrase, "--decrypt"}, armored);
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_NE(opened.out.find("secret words"), std::string::npos);
    // GnuPG writes the decrypted text to standard output and its verdict on the signature to
    // standard error, which is why the two checks read different streams.
    EXPECT_NE(opened.err.find("Good signature"), std::string::npos) << opened.err;
  }
}

// A server that cannot be reached or whose certificate does not match says nothing about the
// password, so the account must stay authenticated; a rejected password must clear the flag. Each
// case is tried at the two places that log in: the route before it stores anything, and the
// delivery job afterwards.
TEST_F(SendTest, OnlyARefusedLoginMarksTheAccount) {
  struct Case {
    std::string name;
    int port;
    std::string security, password;
    bool refused;
  } cases[] = {
      {"peer down", test::FreePort(), "plain", "alicepw", false},
      {"certificate for another host", W().peer->starttls_port(), "STARTTLS", "alicepw", false},
      {"wrong password", W().peer->plain_port(), "plain", "wrong", true},
  };
  // Each call also sets IsAuthenticated back to 1, so a 0 found later was written by the step just
  // tried and not left over from the case before. The ASSERT inside returns from the lambda alone;
  // the test itself goes on.
  auto set = [](int port, const std::string& security, const std::string& password) {
    auto s = store::GetEmailSettingsByEmailAccountId(W().account.Id).value();
    s.OutgoingServerPort = port;
    s.OutgoingSecurityType = security;
    s.OutgoingPassword = keys::EncryptEmailPassword(kUser, password).value();
    s.IsAuthenticated = 1;
    ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The route's login test.
    set(c.port, c.security, c.password);
    const std::string refused = Unique("refused route");
    auto reply = Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", refused}, {"content", "x"}}));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(json::parse(reply.body)["error"], "smtp");
    EXPECT_EQ(store::GetEmailSettingsByEmailAccountId(W().account.Id)->IsAuthenticated, c.refused ? 0 : 1);
    // When the login test fails, the route stores no copy, so the user is not left with an outbox
    // row for a message that was refused.
    EXPECT_FALSE(CopyBySubject(refused));

    // The delivery's, for a message stored while the server was fine.
    set(W().peer->plain_port(), "plain", "alicepw");
    const std::string queued = Unique("refused delivery");
    // The message has to pass the route's login test to be queued at all, so it is posted under
    // working settings. They are broken again before the job runs, which leaves the delivery as
    // the first to meet the fault.
    ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", queued}, {"content", "x"}})).status,
              201);
    set(c.port, c.security, c.password);
    RunJobs<UploadedEmailsTask>();
    EXPECT_EQ(store::GetEmailSettingsByEmailAccountId(W().account.Id)->IsAuthenticated, c.refused ? 0 : 1);
    EXPECT_FALSE(W().peer->FindMessage("Subject: " + queued));
  }
}

// The account asks for no encryption, but this port offers AUTH only after STARTTLS. Sending can
// succeed only if the client upgrades the connection by itself, and the peer's own X-Peer-TLS line
// proves that it did.
TEST_F(SendTest, APlainAccountOnAServerThatWantsStartTlsSendsOverTls) {
  auto s = store::GetEmailSettingsByEmailAccountId(W().account.Id).value();
  s.OutgoingServerPort = W().peer->starttls_port();  // AUTH only after STARTTLS
  s.OutgoingSecurityType = "None";
  ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
  const std::string subject = Unique("opportunistic");
  ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", subject}, {"content", "x"}})).status,
            201);
  RunJobs<UploadedEmailsTask>();
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  auto raw = W().peer->FindMessage(copy->MessageId);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("X-Peer-TLS: yes\r\n"), std::string::npos);
}

// The test gives the account a refresh token the fake provider issued and an access token the peer
// rejects. The login test in the route then has to fail, renew and store the new pair, and the
// later delivery has to work from what was stored.
TEST_F(SendTest, AnExpiredTokenIsRenewedThroughTheProviderAndStoredSealed) {
  test::FakeOauthProvider provider;
  ASSERT_TRUE(provider.Start().ok());
  test::OauthSettings settings;
  settings.Set("QVX_GOOGLE_TOKEN_URL", provider.Base("google") + "/token");
  settings.Set("QVX_GOOGLE_CODE_TOKEN_URL", provider.Base("google") + "/token");
  provider.access_token = "token-alice";  // the one the SMTP peer accepts
  provider.AddCode("code", {"alice@example.test", "Alice", ""});
  // Redeeming the code first yields a refresh token the provider knows; an invented one would not
  // allow the renewal that is tested here.
  auto first = setup::GetClientAuthorizationTokenFromCode("google", "code");
  ASSERT_TRUE(first.ok()) << first.error().message;

  auto s = store::GetEmailSettingsByEmailAccountId(W().account.Id).value();
  s.UseOauth = 1;
  s.EmailProvider = store::Providers().GoogleProviderName;
  s.AccessToken = keys::EncryptEmailPassword(kUser, "expired").value();
  s.RefreshToken = keys::EncryptEmailPassword(kUser, first->RefreshToken).value();
  ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());

  const std::string subject = Unique("oauth");
  auto reply = Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", subject}, {"content", "x"}}));
  ASSERT_EQ(reply.status, 201) << reply.body;
  // The login test refused the stored token, which was then renewed once.
  EXPECT_EQ(W().peer->AuthLog().back(), "XOAUTH2 alice fail");
  EXPECT_EQ(provider.TokenLog().back(), "google refresh_token form");

  // The renewed tokens are stored as the setup room stores them: sealed, never in the clear.
  s = store::GetEmailSettingsByEmailAccountId(W().account.Id).value();
  EXPECT_EQ(s.IsAuthenticated, 1);
  EXPECT_EQ(s.AccessToken.find("token-alice"), std::string::npos);
  EXPECT_EQ(keys::ReadStoredSecret(kUser, s.AccessToken).value_or(""), "token-alice");
  // The provider hands out a new refresh token with the renewal, and the new one must replace the
  // old. If the stored secret cannot be read, the fallback is the old token, which makes this
  // check fail instead of passing unnoticed.
  EXPECT_NE(keys::ReadStoredSecret(kUser, s.RefreshToken).value_or(first->RefreshToken), first->RefreshToken);

  // The delivery logs in with the renewed token.
  RunJobs<UploadedEmailsTask>();
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  auto raw = W().peer->FindMessage(copy->MessageId);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("X-Peer-Auth-User: alice\r\n"), std::string::npos);
  // The last login is now a successful one with XOAUTH2, so the delivery read the renewed token
  // from the database.
  EXPECT_EQ(W().peer->AuthLog().back(), "XOAUTH2 alice ok");
  provider.Stop();
}

TEST_F(SendTest, RefusalsOfTheRoute) {
  // An empty description means that only the status is checked for that case. The form fields are
  // sent as given, which matters for the address list with a blank after its comma: the route
  // refuses it as an invalid address.
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string description;
  };
  const std::vector<Case> cases = {
      {{{"subject", "no one"}}, 401, "Recipient list is empty."},
      // No recipient is told before an unknown parent.
      {{{"subject", "no one"}, {"message_parent_id", "nope"}}, 401, "Recipient list is empty."},
      {{{"to", "bob@example.test"}, {"message_parent_id", "nope"}}, 401, "Invalid reply to message."},
      {{{"to", "bob@example.test"}, {"email_account_id", "999"}}, 403, ""},
      {{{"to", "bob@example.test, carol@example.test"}, {"subject", "blank"}}, 401, "Invalid Recipient Address"},
      {{{"to", "bob@example.test"}, {"is_signed", "1"}, {"passphrase", "wrong"}}, 401, ""},
  };
  for (const auto& c : cases) {
    auto reply = Post("/api/emails/send", Form(c.form));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.description.empty()) {
      EXPECT_EQ(json::parse(reply.body)["error_description"], c.description);
    }
  }
}

// The relayed kinds are the relay room's: start-up refuses to run without them, and the route
// answers that relayed sending is not available when it was given none.
TEST(RelayedSendingOfTheRoute, StartUpChecksItAndTheRouteTellsWhenItIsMissing) {
  // A default-made set of functions has SendRelayed empty, and Check names the first thing it
  // finds missing. The set the application builds must pass the same check.
  EXPECT_EQ(RelayedSending{}.Check().error().message, "relayed sending: SendRelayed is not set");
  EXPECT_TRUE(app::RelayedSendingOfApp(app::SyncServicesOfRooms()).Check().ok());
  web::Response res;
  RelayNotImplemented(res);
  EXPECT_EQ(res.status, 501);
  EXPECT_NE(res.body.find("Relayed sending is not implemented yet"), std::string::npos);
}

// An encrypted message is signed with an active private key for mail; the key the user
// record points at does not do when it is no longer active.
TEST_F(SendTest, ASignedEncryptedMessageNeedsAnActiveMailKey) {
  const auto user = store::GetQvxUserByQvxId(kUser).value();
  auto key = store::GetPgpKeyById(user.ActivePrivateKeyId).value();
  // Only IsActive changes; the user record goes on pointing at this key. That separates "a key is
  // named" from "the key may be used". The form has no recipient but is a draft, so the refusal
  // can come from the key check.
  key.IsActive = 0;
  ASSERT_TRUE(store::UpdatePgpKeyById(key).ok());
  const std::string subject = Unique("signed draft");
  auto reply = Post("/api/emails/send", Form({{"subject", subject},
                                              {"is_encrypted", "1"},
                                              {"is_signed", "1"},
                                              {"is_draft", "1"},
                                              {"passphrase", kSigningPassphrase}}));
  // The key is made active again before anything about the reply is asserted. An ASSERT that fails
  // ends the test at once, and the shared key would stay inactive for the tests that sign after
  // this one.
  key.IsActive = 1;
  ASSERT_TRUE(store::UpdatePgpKeyById(key).ok());
  ASSERT_EQ(reply.status, 401) << reply.body;
  const auto body = json::parse(reply.body);
  EXPECT_EQ(body["error"], "");
  EXPECT_EQ(body["error_description"], "No private key exist");
  EXPECT_FALSE(CopyBySubject(subject));
}

// Saving under an identifier replaces the old draft with a new row, so each step must use the
// identifier of the latest copy. Sending claims the draft, and a second request for the same one
// is turned away.
TEST_F(SendTest, ADraftCanBeSentOnceAndSavedAnyNumberOfTimes) {
  const std::string subject = Unique("draft");
  ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", subject}, {"is_draft", "1"}})).status,
            201);
  auto draft = CopyBySubject(subject);
  ASSERT_TRUE(draft);
  // Saving again is never refused.
  ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"},
                                            {"subject", subject + " v2"},
                                            {"is_draft", "1"},
                                            {"draft_email_id", draft->Identifier}}))
                .status,
            201);
  auto v2 = CopyBySubject(subject + " v2");
  ASSERT_TRUE(v2);
  EXPECT_FALSE(store::GetQvxEmailByIdentifier(draft->Identifier).ok()) << "the replaced draft is removed";
  // The form is built once and posted twice, as a double click would do. The first post gets 201,
  // the second 401, although nothing in the form differs.
  const auto send = Form({{"to", "bob@example.test"}, {"subject", subject + " sent"}, {"draft_email_id", v2->Identifier}});
  EXPECT_EQ(Post("/api/emails/send", send).status, 201);
  auto again = Post("/api/emails/send", send);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(json::parse(again.body)["error_description"], "Message is already being sent.");
}

// A foreign attachment is answered with 404, the same as an id that does not exist, so the answer
// does not reveal that the row is there. A foreign account is answered with 403.
TEST_F(SendTest, AnotherUsersRowsAreAbsent) {
  auto other = SendingEnvironment::AddAccount(kOtherUser, "mallory@example.test", "M", "x", true);
  store::EmailAttachment upload;
  upload.FileName = "secret.txt";
  upload.AttachmentPath = "/etc/hostname";
  upload.QvxUserId = kOtherUser;
  const auto id = store::AddEmailAttachment(upload).value();
  auto reply = Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"attachments", std::to_string(id)}}));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(Call("GET", "/api/email_attachment/" + std::to_string(id)).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/email_attachment/" + std::to_string(id)).status, 404);
  // The refused DELETE must have had no effect, so the row is read past the route, straight from
  // the store.
  EXPECT_TRUE(store::GetEmailAttachmentById(id).ok());
  // Another user's account cannot send.
  EXPECT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"email_account_id", std::to_string(other.Id)}}))
                .status,
            403);
}

// Saving a copy writes files and database rows and then runs the follow-up step. Here that step
// reports an error, and everything written before it has to be undone: the email row, its data row
// and the files.
TEST_F(SendTest, AFailingSaveLeavesNothing) {
  mime::Message m = mime::NewMixedMessage("all or nothing", "<p>x</p>", "x");
  m.From = {"A", "alice@example.test"};
  m.To = {"bob@example.test"};
  m.MessageId = base::CleanMessageId(base::GenerateMessageId("alice@example.test"));
  mime::Attachment a;
  a.Filename = a.DisplayName = "a.txt";
  a.Data = "data";
  m.Attachments.push_back(a);
  SendEmailRequest r;
  r.To = "bob@example.test";
  SaveOptions options;
  options.follow_up = [](std::int64_t) -> base::Status { return base::MakeError("queue full", base::ErrorKind::kDb); };
  const auto folder = store::parts::AccountFolder(W().account.GetEmailDir());
  // Counts the regular files in the whole tree below the account's folder. A default-made iterator
  // of the same type marks the end of the walk.
  auto files = [&] {
    std::size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != decltype(it)(); ++it) n += it->is_regular_file();
    return n;
  };
  const auto before = files();
  // Other tests leave emails behind, so the total is compared with the count taken before. The
  // subject below is used by this test alone and can be checked against zero.
  const auto copies = Count("SELECT COUNT(*) AS total FROM email");
  auto stored = SaveEmailAsLocalDraft(W().account, kTypeRegular, m, r, options);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email"), copies);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM qvx_email_data WHERE subject = 'all or nothing'"), 0);
  EXPECT_EQ(files(), before);
}

// Filing into the server's folders, on Dovecot.
class FilingTest : public SendTest {
 protected:
  // Dovecot is started once for all tests of this class, since a start per test would be slow. The
  // static pointer owns the server after release(), and TearDownTestSuite has to delete it. Its
  // mail folders therefore keep the messages of earlier tests, which is why the tests search by
  // Message-ID.
  static void SetUpTestSuite() {
    std::string error;
    dovecot_ = qvx::testing::DovecotServer::Start(&error).release();
    ASSERT_NE(dovecot_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }
  // The order matters: the base SetUp stores the outgoing settings first, and the row is then read
  // again before the incoming server is added, so neither half overwrites the other.
  void SetUp() override {
    SendTest::SetUp();
    auto s = WithIncomingPeer(store::GetEmailSettingsByEmailAccountId(W().account.Id).value(), dovecot_->imap_port());
    ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
  }
  // The files of a maildir folder that hold the text.
  static std::vector<std::string> Holding(const std::string& folder, const std::string& text) {
    // A maildir keeps messages in "cur" and, until a client has seen them, in "new", so both are
    // searched. Each result is the file name, a line break and the content, because the name
    // carries the message's flags. A folder that does not exist yet gives an empty list.
    std::vector<std::string> out;
    for (const char* sub : {"/cur", "/new"}) {
      const std::string dir = dovecot_->Maildir("alice", folder) + sub;
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string body = base::ReadFile(e.path().string()).value_or("");
        if (body.find(text) != std::string::npos) out.push_back(e.path().filename().string() + "\n" + body);
      }
    }
    return out;
  }
  static inline qvx::testing::DovecotServer* dovecot_ = nullptr;
};

TEST_F(FilingTest, SentMailIsFiledOnceAndTheLocalCopyMovesIntoSent) {
  const std::string subject = Unique("filed");
  ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", subject}, {"content", "<p>x</p>"}}))
                .status,
            201);
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  test::WsClient socket;
  ASSERT_TRUE(socket.Connect(W().port, "/websocket?access_token=" + W().token,
                             {{"Origin", "http://localhost:" + std::to_string(W().port)}}));
  ASSERT_EQ(socket.Read(), "\"\"\n");  // its own join: events from here on reach it
  RunJobs<UploadedEmailsTask>();
  // This job has something to do only after the delivery above, which queues the copy into the
  // Sent folder once the server has taken the message.
  RunJobs<CopyToImapFolderTask>();
  EXPECT_EQ(Holding("Sent", copy->MessageId).size(), 1u);
  // The list learns of the moved copy through the reading room's thread item.
  std::vector<std::string> types;
  // The jobs have already finished, so their events are waiting at the socket. Reading goes on
  // until nothing arrives for 700 ms, since the number of events is not fixed.
  while (auto text = socket.Read(std::chrono::milliseconds(700))) {
    // With exceptions switched off, text that is not JSON gives a discarded value; it is not an
    // object and is passed over.
    auto j = json::parse(*text, nullptr, false);
    if (j.is_object()) types.push_back(j.value("type", ""));
  }
  EXPECT_NE(std::find(types.begin(), types.end(), "EMAIL_SENT"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "CONVERSATION"), types.end());
  auto moved = store::GetQvxEmailById(copy->Id).value();
  EXPECT_EQ(moved.FolderId, store::GetEmailSentFolder(W().account.Id).Id);
  EXPECT_FALSE(moved.IsLocal);
  // The meta row belongs to the outbox. Once the copy counts as an ordinary message of the Sent
  // folder, the row has to be gone.
  EXPECT_FALSE(store::GetQvxEmailMetaByEmailId(copy->Id).ok());
}

TEST_F(FilingTest, DraftsAreFiledWithTheirFlagAndBccAndNeverTwice) {
  const std::string subject = Unique("draft filed");
  ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"},
                                            {"bcc", "hidden@example.test"},
                                            {"subject", subject},
                                            {"is_draft", "1"}}))
                .status,
            201);
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  // For a draft this firing sends nothing and only queues the filing. The direct call below then
  // stands for the attempt whose answer was lost, and the queued job is the second attempt that
  // must not add another file.
  RunJobs<UploadedEmailsTask>();
  // An APPEND whose answer was lost runs again: the folder already holds the Message-ID.
  ASSERT_TRUE(CopyToImapFromDraft(app::SyncServicesOfRooms(), *copy, "draft", false).ok());
  RunJobs<CopyToImapFolderTask>();
  auto files = Holding("Drafts", copy->MessageId);
  ASSERT_EQ(files.size(), 1u);
  // Bcc is kept in a filed draft, unlike in a message that is sent: the user must find the hidden
  // recipients again when going on with the draft.
  EXPECT_NE(files[0].find("hidden@example.test"), std::string::npos);
  // A maildir name ends with its flags after ":2,", and D stands for draft. Flags are kept in
  // alphabetical order, so D comes directly after the comma even when others follow, as in
  // ":2,DS". Only the first line of the result is searched, as that is the file name.
  EXPECT_NE(files[0].substr(0, files[0].find('\n')).find(",D"), std::string::npos) << files[0].substr(0, 80);
  EXPECT_EQ(W().peer->FindMessage(copy->MessageId), std::nullopt) << "a draft is never sent";
  auto filed = store::GetQvxEmailById(copy->Id).value();
  EXPECT_FALSE(filed.IsLocal);
}

TEST_F(FilingTest, AReplacedDraftIsRemovedFromTheServer) {
  const std::string subject = Unique("replaced draft");
  ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", subject}, {"is_draft", "1"}})).status,
            201);
  auto draft = CopyBySubject(subject);
  ASSERT_TRUE(draft);
  RunJobs<UploadedEmailsTask>();
  RunJobs<CopyToImapFolderTask>();
  ASSERT_EQ(Holding("Drafts", draft->MessageId).size(), 1u);
  // The copy as synchronisation would leave it: with its server UID.
  {
    // The connection lives in this block alone and is let go before the next request, which needs
    // the same account's mail server itself.
    auto conn = sync::BorrowImapConnection(app::SyncServicesOfRooms(), "test", W().account.Id);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    ASSERT_TRUE((*conn)->Select("Drafts", false).ok());
    net::imap::SearchCriteria c;
    c.Header = {{"Message-ID", draft->MessageId}};
    auto uids = (*conn)->UidSearch(c);
    // UIDs count within the selected folder, and exactly one hit is required: none would mean the
    // draft was not filed, two would leave open which of them belongs to the row.
    ASSERT_TRUE(uids.ok() && uids->size() == 1u);
    auto row = store::GetQvxEmailById(draft->Id).value();
    row.UniqueIdentifier = std::to_string(uids->front());
    ASSERT_TRUE(store::UpdateQvxEmailById(row).ok());
  }
  ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"},
                                            {"subject", subject + " v2"},
                                            {"is_draft", "1"},
                                            {"draft_email_id", draft->Identifier}}))
                .status,
            201);
  // No job runs between the request and this check, so replacing a draft takes the old one off the
  // server within the request itself.
  EXPECT_TRUE(Holding("Drafts", draft->MessageId).empty());
  EXPECT_FALSE(store::GetQvxEmailById(draft->Id).ok());
}

// The peer's way of taking the data, put back when the test ends.
struct DataHandling {
  // The first time is how long the peer waits before it stores a message, the second how long it
  // holds back its reply afterwards. With a folder given, the peer also files the message there,
  // like a provider that keeps sent mail by itself.
  DataHandling(std::chrono::milliseconds before, std::chrono::milliseconds after, const std::string& file_into = "") {
    W().peer->SetDataHandling(before, after, file_into);
  }
  ~DataHandling() { W().peer->SetDataHandling({}, {}); }
};

// Runs firings of the delivery jobs in a child process of this program.
pid_t StartDeliveryChild() {
  // The child is this same program started again with --deliver-child, which main handles before
  // GoogleTest starts. Runtime keys exist only in the memory of the process, so the folders are
  // handed over as KEY=VALUE arguments; without them the child would look for mail files
  // elsewhere.
  std::vector<std::string> args = {"/proc/self/exe", "--deliver-child", W().home->path() + "/t.sqlite"};
  for (const char* key : {"AppUserConfigDir", "AppUserCacheDir", "AppUserLogDir", "qvx_mail_dir",
                          "qvx_signature_attachment_dir", "address_book_avatar_dir"}) {
    args.push_back(std::string(key) + "=" + base::GetRuntimeKey(key));
  }
  // The pointers refer into the strings of args, so args must not change from here on. The list
  // ends with a null pointer, as execv requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The argument list is complete before the fork. This process has other threads, so the child
  // may do very little between fork and exec; it calls just execv, or _exit with 127 if that
  // fails.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// The condition is checked first and then about every 50 ms, so one that already holds costs no
// wait. False means the limit has passed, and the caller has to assert on it.
template <class Pred>
bool WaitFor(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The account is marked as one of a provider that files sent mail by itself, and the peer plays
// that part by writing into Dovecot's Sent folder. The program must then move its local copy
// without uploading another, so one file is the right count, not two.
TEST_F(FilingTest, AProviderThatFilesSentMailGetsNoSecondCopy) {
  auto s = store::GetEmailSettingsByEmailAccountId(W().account.Id).value();
  s.EmailProvider = store::Providers().GoogleProviderName;
  ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
  DataHandling filing({}, {}, dovecot_->Maildir("alice", "Sent"));
  const std::string subject = Unique("filed by the provider");
  ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", subject}, {"content", "x"}})).status,
            201);
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  RunJobs<UploadedEmailsTask>();
  RunJobs<CopyToImapFolderTask>();
  EXPECT_EQ(Holding("Sent", copy->MessageId).size(), 1u);
  // The comma after the id keeps the pattern exact: for id 5 it matches "EmailId":5, but not
  // "EmailId":55,.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM task WHERE topic = 'CopyToImapFolderTask' AND input LIKE ?",
                  {store::Value("%\"EmailId\":" + std::to_string(copy->Id) + ",%")}),
            0);
  auto moved = store::GetQvxEmailById(copy->Id).value();
  EXPECT_EQ(moved.FolderId, store::GetEmailSentFolder(W().account.Id).Id);
  EXPECT_FALSE(moved.IsLocal);
  EXPECT_FALSE(store::GetQvxEmailMetaByEmailId(copy->Id).ok());
}

TEST_F(FilingTest, AMessageTheServerAcceptedIsSentOnceThoughItsQuitGoesUnanswered) {
  // The destructor switches the peer back even when an ASSERT leaves the test early; the setting
  // would otherwise spoil later deliveries.
  struct DropQuit {
    DropQuit() { W().peer->SetDropQuitAfterData(true); }
    ~DropQuit() { W().peer->SetDropQuitAfterData(false); }
  } drop;
  const std::string subject = Unique("quit unanswered");
  ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", subject}, {"content", "x"}})).status,
            201);
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  test::WsClient socket;
  ASSERT_TRUE(socket.Connect(W().port, "/websocket?access_token=" + W().token,
                             {{"Origin", "http://localhost:" + std::to_string(W().port)}}));
  ASSERT_EQ(socket.Read(), "\"\"\n");  // its own join: events from here on reach it
  // One firing is enough to deliver. The other two give a wrongly queued retry the chance to show
  // itself as a second DATA for the same Message-ID.
  for (int firing = 0; firing < 3; ++firing) RunJobs<UploadedEmailsTask>();
  RunJobs<CopyToImapFolderTask>();

  const auto data = W().peer->DataLog();
  EXPECT_EQ(std::count(data.begin(), data.end(), "<" + copy->MessageId + ">"), 1);
  std::vector<std::string> types;
  while (auto text = socket.Read(std::chrono::milliseconds(700))) {
    auto j = json::parse(*text, nullptr, false);
    // Events of other messages may arrive on the same socket, so only those that carry this copy's
    // identifier are counted.
    if (j.is_object() && j["data"].is_object() && j["data"].value("identifier", "") == copy->Identifier) {
      types.push_back(j.value("type", ""));
    }
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), "EMAIL_SENT"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "EMAIL_SEND_FAILED"), 0);
  EXPECT_EQ(Holding("Sent", copy->MessageId).size(), 1u);
  EXPECT_TRUE(Holding("Drafts", copy->MessageId).empty());
  EXPECT_EQ(store::GetQvxEmailById(copy->Id)->FolderId, store::GetEmailSentFolder(W().account.Id).Id);
}

// The two cases end the child on either side of the moment the peer stores the message. The
// database looks the same after both, with the state still at "start", so the next run has to tell
// them apart: in the first case it sends again, in the second it finds the message in the Sent
// folder and must not.
TEST_F(FilingTest, AProgramKilledInTheMiddleOfTheDataNeitherLosesNorDuplicatesTheMessage) {
  struct Case {
    std::string name;
    bool peer_stored;      // killed after the peer stored the message (its reply lost), or before
    bool provider_files;   // the provider files sent mail itself (the peer also files into Sent)
    std::size_t in_sent;   // copies on the server's Sent folder at the end
  } cases[] = {
      {"killed before the peer stored it: sent again", false, false, 0},
      {"killed with the reply lost, provider files sent mail: found in Sent", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store::GetEmailSettingsByEmailAccountId(W().account.Id).value();
    s.EmailProvider = c.provider_files ? store::Providers().GoogleProviderName : "";
    ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
    const std::string subject = Unique("killed");
    ASSERT_EQ(Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", subject}, {"content", "x"}})).status,
              201);
    auto copy = CopyBySubject(subject);
    ASSERT_TRUE(copy);
    const std::string id = copy->MessageId;
    {
      // The delay is twice the 60 seconds WaitFor allows, so the child is still held inside the
      // data phase when it is killed.
      const auto wait = std::chrono::seconds(120);
      // One delay is always zero. If the peer is to have stored the message, it stores at once and
      // holds its reply for 120 s; otherwise it waits 120 s before storing.
      DataHandling slow(c.peer_stored ? std::chrono::milliseconds(0) : wait, c.peer_stored ? wait : std::chrono::milliseconds(0),
                        c.provider_files ? dovecot_->Maildir("alice", "Sent") : "");
      const pid_t child = StartDeliveryChild();
      ASSERT_GT(child, 0);
      // Each case has its own sign that the moment has come: a stored message can be found at the
      // peer, while one that is held back appears only in the log of received data.
      const bool mid_data = WaitFor([&] {
        if (c.peer_stored) return W().peer->FindMessage(id).has_value();
        const auto log = W().peer->DataLog();
        return std::find(log.begin(), log.end(), "<" + id + ">") != log.end();
      });
      ::kill(child, SIGKILL);
      // Waiting for the child makes sure it has ended before the database is used again, and the
      // result is asserted only after the kill, so a failure leaves no child behind.
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(mid_data) << "the child never reached the data";
      // The state moves on only after the server's reply, so a process killed before it read the
      // reply leaves "start" behind.
      EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->State, "start");
    }
    // The next start puts the interrupted job back; its run finishes the delivery.
    ResumeInterruptedDeliveries();
    // The slow data handling ended with the block above, so this delivery gets its reply at once.
    RunJobs<UploadedEmailsTask>();
    std::size_t at_peer = 0;
    for (const auto& m : W().peer->Messages()) at_peer += m.find(id) != std::string::npos;
    EXPECT_EQ(at_peer, 1u);
    // In the first case the Sent folder is still empty, because the job that files the copy is not
    // run here; in the second the peer itself put the one file there.
    EXPECT_EQ(Holding("Sent", id).size(), c.in_sent);
    if (c.provider_files) {
      EXPECT_EQ(store::GetQvxEmailById(copy->Id)->FolderId, store::GetEmailSentFolder(W().account.Id).Id);
    } else {
      EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->State, "smtp");
    }
  }
}

// An SMTP server that takes every message up to its final dot and then never answers: a
// delivery to it waits out the data deadline. Login tests (greeting, EHLO, QUIT) pass.
class HangingSmtpServer {
 public:
  // The address is left at port 0, so the system picks a free port, and getsockname reads back
  // which one. The thread starts last, when the socket is listening and the port is known.
  HangingSmtpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The thread must have ended before the sockets are closed, since it uses them without a lock.
  // It looks at the stop request at least about every 100 ms, the limit of its poll, so the join
  // is short.
  ~HangingSmtpServer() {
    thread_.request_stop();
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  int Hung() const { return hung_.load(); }  // sessions past the final dot, left unanswered

 private:
  // The buffer holds received bytes that do not yet form a whole line. Once in_data is set it
  // stays set, because no session gets past its final dot.
  struct Conn {
    int fd;
    std::string buffer;
    bool in_data = false;
  };
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The list is built anew on each round: entry 0 is the listening socket and entry i belongs
      // to conns_[i - 1]. A connection accepted in this round is appended at the end, so it moves
      // no other entry and is polled from the next round on.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns_.push_back({c, {}});
          Say(c, "220 hangs ESMTP\r\n");
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        Conn& c = conns_[i - 1];
        char chunk[4096];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        // A closed connection keeps its place in conns_, so the positions stay matched with the
        // poll list; its socket is closed in the destructor.
        if (n <= 0) continue;
        c.buffer.append(chunk, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one. From "EHLO x\r\nQU" the loop answers
        // the EHLO and leaves "QU" in the buffer until the rest arrives.
        for (auto nl = c.buffer.find("\r\n"); nl != std::string::npos; nl = c.buffer.find("\r\n")) {
          const std::string line = c.buffer.substr(0, nl);
          c.buffer.erase(0, nl + 2);
          if (c.in_data) {
            if (line == ".") ++hung_;  // and no answer, ever
            continue;
          }
          if (line.starts_with("EHLO")) Say(c.fd, "250-hangs\r\n250 8BITMIME\r\n");
          else if (line.starts_with("DATA")) {
            c.in_data = true;
            Say(c.fd, "354 go on\r\n");
          } else if (line.starts_with("QUIT")) Say(c.fd, "221 bye\r\n");
          else Say(c.fd, "250 ok\r\n");
        }
      }
    }
  }
  // The client may already have closed its end. MSG_NOSIGNAL turns that into an ignored error,
  // where a SIGPIPE would end the whole test program.
  static void Say(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  int fd_ = -1;
  int port_ = 0;
  std::vector<Conn> conns_;  // only the serving thread touches them until it has ended
  std::atomic<int> hung_{0};
  std::jthread thread_;
};

// The real scheduler runs here with several workers, not single firings, because the question is
// whether one waiting delivery blocks others. The hanging server takes one message of the second
// account and never answers; the first account's mail must still go through.
TEST_F(SendTest, AServerThatHangsAfterTheDataHoldsOnlyItsOwnAccountsMail) {
  HangingSmtpServer hanging;
  const auto stuck = SendingEnvironment::AddAccount(kUser, Unique("stuck") + "@example.test", "Stuck", "alicepw", false);
  auto s = store::GetEmailSettingsByEmailAccountId(stuck.Id).value();
  s.OutgoingServerPort = hanging.port();
  ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());

  jobs::ResumeClaiming();
  ASSERT_TRUE(jobs::MsgQInitTask(UploadedEmailsTask{}).ok());
  jobs::Cron().SetWorkerCount(8);
  jobs::Cron().Start();
  // The destructor also runs when an ASSERT leaves the test early, and before the hanging server
  // is destroyed, which was declared first. Its order counts: no new firings, then an end to the
  // running delivery, which would wait for minutes, then a wait until it is out. The leftover rows
  // go last, so that no later test picks them up.
  struct StopDeliveries {
    ~StopDeliveries() {
      jobs::Cron().Remove("UploadedEmailsTask");
      jobs::Cron().Stop();
      jobs::RequestStopOfRunningTasks();  // the hung delivery ends with "interrupted"
      (void)jobs::Cron().WaitForFirings(std::chrono::seconds(30));
      jobs::RemoveSpecificBackgroundTasks("UploadedEmailsTask");
      jobs::RemoveSpecificBackgroundTasks("CopyToImapFolderTask");
    }
  } stop_deliveries;

  const auto sent = [](const std::string& subject, std::int64_t account) {
    return Post("/api/emails/send", Form({{"to", "bob@example.test"},
                                          {"subject", subject},
                                          {"content", "x"},
                                          {"email_account_id", std::to_string(account)}}))
        .status;
  };
  // More messages for the hanging server than there are delivery lanes.
  for (int i = 0; i < UploadedEmailsTask::kDeliveryLanes + 1; ++i) {
    // If each queued message could take a lane of its own, these would fill all lanes with
    // deliveries to the hanging server and leave none for the other account.
    ASSERT_EQ(sent(Unique("to the hanging server"), stuck.Id), 201);
  }
  const auto waits = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  // The other account's message is sent only when a delivery is known to hang. Sent earlier, it
  // could slip through first and the test would prove nothing.
  ASSERT_TRUE(waits([&] { return hanging.Hung() >= 1; })) << "the first delivery never reached the final dot";

  // The other account's message goes while the first still waits for its answer (600 s), and
  // the hanging account's other messages wait for their turn behind it.
  const std::string subject = Unique("past the hanging server");
  ASSERT_EQ(sent(subject, W().account.Id), 201);
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(waits([&] { return W().peer->FindMessage(copy->MessageId).has_value(); }))
      << "the message of the other account did not reach its server";
  // Still one session, although several more messages were queued for that server: mail of the
  // same account goes one at a time.
  EXPECT_EQ(hanging.Hung(), 1);
}

// The boundary is fixed, so the caller must name the same one in the Content-Type, and the data
// must not contain it. Names and values go in unescaped; a test that wants a quote in a file name
// has to write the backslash itself.
std::string Multipart(const std::string& file_name, const std::string& data,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZ--\r\n";
  return body;
}

TEST_F(SendTest, UploadsAreServedSafelyAndTheirLimitHolds) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  // The file name comes with folders in front. They must not reach the stored path or the download
  // name, which below is plain page.html.
  auto up = Post("/api/email_attachment", Multipart("a/b/page.html", "<html><body>hi</body></html>", {{"inline", "2"}}),
                 type);
  ASSERT_EQ(up.status, 200) << up.body;
  auto j = json::parse(up.body)["attachment"];
  EXPECT_EQ(j["inline"], 2);
  // A search from the end that may start only at position 0 finds the text just when the value
  // begins with it, so 0 means the prefix is there.
  EXPECT_EQ(j["x_attachment_id"].get<std::string>().rfind("f_", 0), 0u);
  EXPECT_EQ(j["file_name"].get<std::string>().rfind("page.html", 0), 0u);
  const std::string id = std::to_string(j["id"].get<std::int64_t>());
  auto row = store::GetEmailAttachmentById(std::stoll(id)).value();
  EXPECT_EQ(row.QvxUserId, kUser);
  // The stored upload may be read and written by its owner and by nobody else, which is mode 0600.
  EXPECT_EQ(std::filesystem::status(row.AttachmentPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto got = Call("GET", "/attachment/download/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "<html><body>hi</body></html>");
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream") << "a page never renders as ours";
  EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.Header("Content-Disposition"), "attachment; filename=\"page.html\"");

  // A name that would break the header loses its quotes; a non-ASCII one also goes encoded.
  auto odd = Post("/api/email_attachment", Multipart("r\u00e9sum\u00e9 \\\"x.png", "\x89PNG\r\n\x1a\n....", {}), type);
  ASSERT_EQ(odd.status, 200) << odd.body;
  const std::string odd_id = std::to_string(json::parse(odd.body)["attachment"]["id"].get<std::int64_t>());
  auto png = Call("GET", "/api/email_attachment/" + odd_id);
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  EXPECT_EQ(png.Header("Content-Disposition").find('\\'), std::string::npos) << png.Header("Content-Disposition");
  // The accented letter is two bytes in UTF-8, C3 and A9, and each is written as a percent code in
  // the encoded form of the name.
  EXPECT_NE(png.Header("Content-Disposition").find("filename*=UTF-8''r%C3%A9sum%C3%A9"), std::string::npos)
      << png.Header("Content-Disposition");

  // 25 MiB exactly passes, one byte more does not.
  auto config = base::Config();
  // The limit is given in MiB, so 1.0 means 1048576 bytes.
  config.MaxAttachmentSize = 1.0;  // 1 MiB keeps the test light; the rule is the same
  base::SetConfigForTesting(config);
  // The file alone is measured, not the request: with the boundary lines and part headers this
  // body is larger than 1 MiB and still passes.
  EXPECT_EQ(Post("/api/email_attachment", Multipart("ok.bin", std::string(1048576, 'a'), {}), type).status, 200);
  auto big = Post("/api/email_attachment", Multipart("big.bin", std::string(1048577, 'a'), {}), type);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(json::parse(big.body)["error"], "upload");
  EXPECT_EQ(json::parse(big.body)["error_description"], "File size exceed(25 MB).");
  // The configuration is shared by the whole process, so the usual limit is restored for the tests
  // that follow.
  config.MaxAttachmentSize = 25.0;
  base::SetConfigForTesting(config);
  EXPECT_EQ(Post("/api/email_attachment", "", type).status, 400);

  EXPECT_EQ(Call("DELETE", "/api/email_attachment/" + id).status, 204);
  // The path comes from the row read before the DELETE, since the row can no longer be asked for
  // it. The request has to remove both the row and the file.
  EXPECT_FALSE(std::filesystem::exists(row.AttachmentPath));
  EXPECT_EQ(Call("GET", "/api/email_attachment/" + id).status, 404);
}

TEST_F(SendTest, AnUploadTravelsInTheMessageAndIsCleanedAfterTheSend) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  auto up = Post("/api/email_attachment", Multipart("pic.png", "\x89PNG\r\n\x1a\npixels", {{"inline", "1"}}), type);
  ASSERT_EQ(up.status, 200);
  auto j = json::parse(up.body)["attachment"];
  const auto id = j["id"].get<std::int64_t>();
  // The path is kept now because the send removes the row it comes from.
  const auto path = store::GetEmailAttachmentById(id)->AttachmentPath;
  const std::string subject = Unique("with upload");
  ASSERT_EQ(Post("/api/emails/send",
                 Form({{"to", "bob@example.test"},
                       {"subject", subject},
                       {"attachments", std::to_string(id)},
                       {"content", "<img src=\"/attachment/download/" + std::to_string(id) + "\">"}}))
                .status,
            201);
  // Row and file are gone as soon as the request has been answered, before the delivery has run.
  // The stored copy must therefore hold the picture itself, or the job would have nothing to send.
  EXPECT_FALSE(store::GetEmailAttachmentById(id).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  auto copy = CopyBySubject(subject);
  ASSERT_TRUE(copy);
  RunJobs<UploadedEmailsTask>();
  auto raw = W().peer->FindMessage(copy->MessageId);
  ASSERT_TRUE(raw);
  // The download link in the text works only inside the program. In the message it has become a
  // cid link that names the attached part by its x_attachment_id.
  EXPECT_NE(raw->find("cid:" + j["x_attachment_id"].get<std::string>()), std::string::npos);
  // The 14 bytes of the picture give 20 Base64 characters, which fit on one line, so they can be
  // searched for without regard to folding.
  EXPECT_NE(raw->find(base::Base64Encode("\x89PNG\r\n\x1a\npixels")), std::string::npos);
}

TEST(DownloadLinks, WholeLinksOnly) {
  struct Case {
    // A link is replaced together with whatever leads up to it, such as a slash or a host. It must
    // match as a whole: id 5 leaves the link to 55 alone, and the attachment prefix leaves
    // "signature_attachment/download/5" alone although it occurs inside it.
    std::string html, prefix;
    std::int64_t id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(<img src="attachment/download/5">)", "attachment/download/", 5, R"(<img src="cid:c">)"},
      {R"(<img src="http://127.0.0.1:9/attachment/download/5">)", "attachment/download/", 5, R"(<img src="cid:c">)"},
      {R"(<img src="attachment/download/55">)", "attachment/download/", 5, R"(<img src="attachment/download/55">)"},
      {R"(<img src="signature_attachment/download/5">)", "attachment/download/", 5,
       R"(<img src="signature_attachment/download/5">)"},
      {R"(<img src="/signature_attachment/download/5">)", "signature_attachment/download/", 5, R"(<img src="cid:c">)"},
      {R"(a attachment/download/5 b attachment/download/5)", "attachment/download/", 5, "a cid:c b cid:c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceDownloadLink(c.html, c.prefix, c.id, "c"), c.want) << c.html;
}

TEST(PreparedBody, ReindentedWithoutLineBreaks) {
  struct Case {
    std::string content;
    std::vector<std::string> kept;  // texts the body still holds, in order
  };
  const std::vector<Case> cases = {
      {"<p>Hello\r\nworld</p>\n<p>again</p>", {"<p>", "Hello world", "</p>", "<p>", "again", "</p>"}},
      {"<div><b>bold</b> and <i>it\ralic</i></div>", {"<b>", "bold", "</b>", "and", "<i>", "it alic", "</i>"}},
      {"<pre>a  b</pre>", {"<pre>a  b</pre>"}},
      {"<img src=\"attachment/download/5\">", {"<img src=\"attachment/download/5\">"}},
  };
  for (const auto& c : cases) {
    const std::string body = PreparedBody(c.content);
    EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos) << body;
    // Each search starts where the last text was found, so the texts must appear in the listed
    // order, with any amount of indentation between them.
    std::size_t at = 0;
    for (const auto& k : c.kept) {
      at = body.find(k, at);
      ASSERT_NE(at, std::string::npos) << k << " in " << body;
    }
  }
  // The printer's indentation is there; an empty body stays empty.
  EXPECT_NE(PreparedBody("<p>x</p>").find("  <p>"), std::string::npos);
  EXPECT_EQ(PreparedBody(""), "");
  // The pair "\r\n" counts as one line break and gives one blank, not two; a lone "\r" inside a
  // word gives one as well, so "it\ralic" becomes "it alic".
  EXPECT_EQ(PreparedBody("\r\n"), " ");
}

TEST(Protection, ChoiceFromTheRecipientsKeys) {
  KeyService service({{"keyed1@x.test", "KEY"}, {"keyed2@x.test", "KEY"}});
  struct Case {
    std::string to, cc, bcc, want;
  };
  const std::vector<Case> cases = {
      {"", "", "", kRegularEncryption},
      {"keyed1@x.test", "keyed2@x.test", "", kRegularEncryption},
      {"keyed1@x.test, keyed2@x.test", "", "", kRegularEncryption},
      {"keyed1@x.test,", "", "", kEncryptedEmails},
      {"keyed1@x.test", "", "plain@x.test", kEncryptedEmails},
  };
  for (const auto& c : cases) {
    auto p = GetEncryptionTypeFromRecipients(kUser, std::nullopt, c.to, c.cc, c.bcc);
    EXPECT_EQ(p.type, c.want) << c.to << "|" << c.cc << "|" << c.bcc;
  }
  // The second address has a blank before it in the list, yet its entry is found under the bare
  // address, so addresses are trimmed before they become keys of the map.
  auto p = GetEncryptionTypeFromRecipients(kUser, std::nullopt, "keyed1@x.test, keyed2@x.test", "", "");
  ASSERT_EQ(p.recipients.size(), 2u);
  EXPECT_TRUE(p.recipients.at("keyed2@x.test").Verified);
  EXPECT_EQ(p.recipients.at("keyed2@x.test").PublicKeySource, "api");
}

}  // namespace
}  // namespace qvx::sending::testing

namespace {

// The child of the kill test: firings of the delivery jobs on the test's database.
// argv: program --deliver-child DATABASE KEY=VALUE...
int RunDeliveryChild(int argc, char** argv) {
  using namespace qvx;
  base::SetConfigForTesting(base::Configuration());
  // The pairs start at argument 3, behind the mode switch and the database path, and are set
  // before any job looks for a folder.
  for (int i = 3; i < argc; ++i) {
    const std::string pair = argv[i];
    // The split is at the first equals sign, so a value may contain more of them.
    const auto eq = pair.find('=');
    base::SetRuntimeKey(pair.substr(0, eq), pair.substr(eq + 1));
  }
  if (!store::OpenDatabaseAt(argv[2], qvx::store::DropChanges).ok()) return 2;
  // Each firing takes one row: rows other tests left come first.
  sending::UploadedEmailsTask job;
  // Twenty firings leave room for older rows ahead of the one under test. Results are ignored,
  // because the parent judges the outcome from the peer and the database and normally kills this
  // process inside one of the firings.
  for (int i = 0; i < 20; ++i) (void)jobs::MsgQConsume(job);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child branches off before GoogleTest and the environment are set up. It must use the
  // parent's database and mail server, and creating the environment here would build a second set.
  // At least three arguments are required because the database path is read from argv[2].
  if (argc >= 3 && std::string(argv[1]) == "--deliver-child") return RunDeliveryChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qvx::sending::testing::SendingEnvironment());
  return RUN_ALL_TESTS();
}
