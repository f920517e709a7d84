// The SMTP client against a real server (aiosmtpd): every security mode, every mechanism with
// good and bad credentials, and, through a scripted server, the replies a real one will not
// give on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "mime/message_writer.hpp"
#include "net/smtp.hpp"
#include "scripted_server.hpp"
#include "support/smtp_peer/smtp_peer.hpp"

namespace qvx::net::smtp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::ScriptedServer;
using test::ScriptStep;

// One server serves the whole suite, and its login log and stored messages carry over between
// tests. Tests therefore look messages up by a subject of their own and compare login counts
// before and after.
class SmtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The raw pointer takes ownership; TearDownTestSuite deletes it.
    peer_ = testing::SmtpPeer::Start(&error).release();
    if (!peer_) FAIL() << error;
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    // A failure in SetUpTestSuite does not keep the tests from running, and the helpers
    // dereference peer_, so each test is skipped here when the server did not start.
    if (!peer_) GTEST_SKIP() << "no SMTP peer";
  }

  // Generous deadlines and the peer's own CA. Tests shorten a single deadline to provoke a
  // time-out and clear ca_file to make the certificate unknown.
  static Options Opts() {
    Options o;
    o.connect = std::chrono::seconds(5);
    o.handshake = std::chrono::seconds(5);
    o.command = std::chrono::seconds(10);
    o.data_end = std::chrono::seconds(10);
    o.ca_file = peer_->ca_file();
    return o;
  }
  static std::string Starttls(const std::string& host = "localhost") {
    return host + ":" + std::to_string(peer_->starttls_port());
  }
  static std::string Plain() { return "127.0.0.1:" + std::to_string(peer_->plain_port()); }
  static std::string Implicit() { return peer_->tls_host() + ":" + std::to_string(peer_->tls_port()); }
  static std::size_t AuthCount() { return peer_->AuthLog().size(); }
  // An entry reads mechanism, user, outcome, as in "PLAIN alice ok"; the result is empty when
  // there is no entry yet.
  static std::string LastAuth() {
    auto log = peer_->AuthLog();
    return log.empty() ? "" : log.back();
  }
  // The marker becomes the subject by which a test finds its message again. Lookups include the CR
  // LF after it, so one subject cannot match as the beginning of a longer one.
  static std::string Mail(const std::string& marker, const std::string& body = "Hello.\r\n") {
    return "From: <alice@example.com>\r\nTo: <bob@example.com>\r\nSubject: " + marker + "\r\n\r\n" + body;
  }

  static testing::SmtpPeer* peer_;
};
testing::SmtpPeer* SmtpClientTest::peer_ = nullptr;

TEST_F(SmtpClientTest, StartTlsWithVerifiedCertificateChoosesPlainAndDelivers) {
  mime::Message m = mime::NewMixedMessage("Envelope test", "<p>hi</p>", "hi");
  m.From = {"Alice", "alice@example.com"};
  m.To = {"bob@example.com"};
  // The blind recipient is set here and again in the recipient list below; only that list makes up
  // the envelope.
  m.Bcc = {"hidden@example.com"};
  m.MessageId = "envelope-1@example.com";
  const auto sent = SendMail(Starttls(), "STARTTLS", nullptr, "alice@example.com", m.Render(),
                             {"bob@example.com", "hidden@example.com"}, "alice", "alicepw", Opts());
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  // No mechanism was passed, so the client chose PLAIN by itself.
  EXPECT_EQ(LastAuth(), "PLAIN alice ok");
  auto stored = peer_->FindMessage("envelope-1@example.com");
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, HasSubstr("X-Peer-Mail-From: alice@example.com\r\n"));
  EXPECT_THAT(*stored, HasSubstr("X-Peer-Rcpt-To: bob@example.com,hidden@example.com\r\n"));
  EXPECT_THAT(*stored, HasSubstr("X-Peer-Mail-Options: BODY=8BITMIME\r\n"));
  EXPECT_THAT(*stored, HasSubstr("X-Peer-Auth-User: alice\r\n"));
  EXPECT_THAT(*stored, HasSubstr("X-Peer-TLS: yes\r\n"));
  // The blind copy is in the envelope only, not in the message's own header.
  EXPECT_THAT(stored->substr(stored->find("\r\nFrom: ")), Not(HasSubstr("hidden@example.com")));
}

TEST_F(SmtpClientTest, EveryMechanismWithGoodAndBadCredentials) {
  // auth_line is what the server logs for the attempt and error_part a piece of the expected
  // error. With an empty token the client picks the mechanism: PLAIN on the STARTTLS listener,
  // LOGIN on the plain one. A token selects XOAUTH2.
  struct Case {
    std::string name, address, security, user, password, token;
    bool ok;
    std::string auth_line, error_part;
  } cases[] = {
      {"PLAIN good", Starttls(), "starttls", "bob", "bobpw", "", true, "PLAIN bob ok", ""},
      {"PLAIN bad", Starttls(), "starttls", "bob", "wrong", "", false, "PLAIN bob fail", "535"},
      {"LOGIN good", Plain(), "plain", "alice", "alicepw", "", true, "LOGIN alice ok", ""},
      {"LOGIN bad", Plain(), "None", "alice", "nope", "", false, "LOGIN alice fail", "535"},
      {"XOAUTH2 good", Starttls(), "STARTTLS", "alice", "", "token-alice", true, "XOAUTH2 alice ok", ""},
      {"XOAUTH2 bad", Starttls(), "STARTTLS", "alice", "", "expired", false, "XOAUTH2 alice fail",
       "XOAUTH2 authentication error (401)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null mechanism leaves the choice to the client. SendMail gets a raw pointer, so the test
    // keeps ownership for the length of the call.
    auto xoauth2 = c.token.empty() ? nullptr : sasl::NewXoauth2Client(c.user, c.token);
    const auto sent = SendMail(c.address, c.security, xoauth2.get(), "alice@example.com", Mail(c.name),
                               {"bob@example.com"}, c.user, c.password, Opts());
    EXPECT_EQ(sent.ok(), c.ok) << (sent.ok() ? "" : sent.error().message);
    if (!sent.ok()) {
      EXPECT_THAT(sent.error().message, HasSubstr(c.error_part));
      EXPECT_EQ(sent.error().kind, base::ErrorKind::kUnauthorized);  // the refused login has its own kind
    }
    EXPECT_EQ(LastAuth(), c.auth_line);
    // A refused login must leave no message behind, so the lookup has to agree with the expected
    // outcome both ways.
    EXPECT_EQ(peer_->FindMessage("Subject: " + c.name + "\r\n").has_value(), c.ok);

    // The second session starts with a mechanism client of its own.
    xoauth2 = c.token.empty() ? nullptr : sasl::NewXoauth2Client(c.user, c.token);
    // The login test must reach the same verdict as the send did with these credentials.
    const auto validated = ValidateSMTPConnection(c.address, c.security, xoauth2.get(), c.user, c.password, Opts());
    EXPECT_EQ(validated.ok(), c.ok) << (validated.ok() ? "" : validated.error().message);
    EXPECT_EQ(LastAuth(), c.auth_line);
  }
}

TEST_F(SmtpClientTest, TlsTypesNeverSendCredentialsWithoutTls) {
  // The log already holds other tests' logins, so only an unchanged count shows that none of the
  // six sessions below, a send and a login test for each of three types, got as far as AUTH.
  const std::size_t before = AuthCount();
  // The plain listener offers no STARTTLS: a TLS type stops before AUTH.
  for (const char* type : {"STARTTLS", "starttls_accept_all", "Plain"}) {
    // The capitalised "Plain" is not the type "plain": it insists on STARTTLS like the other two.
    SCOPED_TRACE(type);
    auto sent = SendMail(Plain(), type, nullptr, "alice@example.com", Mail("no tls"), {"bob@example.com"}, "alice",
                         "alicepw", Opts());
    ASSERT_FALSE(sent.ok());
    EXPECT_THAT(sent.error().message, HasSubstr("STARTTLS"));
    EXPECT_FALSE(ValidateSMTPConnection(Plain(), type, nullptr, "alice", "alicepw", Opts()).ok());
  }
  EXPECT_EQ(AuthCount(), before);
}

TEST_F(SmtpClientTest, PlainTypeOnAStartTlsOnlyServer) {
  // Off port 465 both the send and the login test take the offered STARTTLS, unverified: the
  // certificate names "localhost", the address is a bare loopback one, and no CA is given.
  Options untrusted = Opts();
  untrusted.ca_file.clear();
  for (const char* type : {"plain", "None"}) {
    SCOPED_TRACE(type);
    const std::string subject = std::string("plain on starttls ") + type;
    auto sent = SendMail(Starttls("127.0.0.1"), type, nullptr, "alice@example.com", Mail(subject), {"bob@example.com"},
                         "alice", "alicepw", untrusted);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    auto stored = peer_->FindMessage("Subject: " + subject + "\r\n");
    ASSERT_TRUE(stored);
    // The type asks for plain, yet the message arrived over TLS because the server offered it.
    EXPECT_THAT(*stored, HasSubstr("X-Peer-TLS: yes\r\n"));
    EXPECT_EQ(LastAuth(), "PLAIN alice ok");
    EXPECT_TRUE(ValidateSMTPConnection(Starttls("127.0.0.1"), type, nullptr, "alice", "alicepw", untrusted).ok());
  }
  // This entry point takes port and host apart. The name and CA are right here, so only the
  // password decides between the two calls.
  EXPECT_TRUE(ValidateSMTPServer(peer_->starttls_port(), "localhost", "STARTTLS", "alice", "alicepw", Opts()).ok());
  EXPECT_FALSE(ValidateSMTPServer(peer_->starttls_port(), "localhost", "STARTTLS", "alice", "bad", Opts()).ok());
}

TEST_F(SmtpClientTest, CertificateForAnotherHostIsRefusedUnlessAcceptAll) {
  const std::size_t before = AuthCount();
  // The CA is known, but the certificate does not name 127.0.0.1.
  auto refused = SendMail(Starttls("127.0.0.1"), "STARTTLS", nullptr, "alice@example.com", Mail("wrong host"),
                          {"bob@example.com"}, "alice", "alicepw", Opts());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, base::ErrorKind::kTls) << refused.error().message;
  Options untrusted = Opts();
  untrusted.ca_file.clear();
  // The reverse case: the name is right and the CA is missing.
  EXPECT_FALSE(ValidateSMTPConnection(Starttls(), "starttls", nullptr, "alice", "alicepw", untrusted).ok());
  // Both attempts ended in the handshake, before any credentials were sent.
  EXPECT_EQ(AuthCount(), before);

  // The accept-all type has to waive both checks at once: the address is not in the certificate
  // and no CA is given.
  auto accepted = SendMail(Starttls("127.0.0.1"), "STARTTLS (Accept all certificates)", nullptr, "alice@example.com",
                           Mail("accept all"), {"bob@example.com"}, "alice", "alicepw", untrusted);
  EXPECT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_TRUE(peer_->FindMessage("Subject: accept all\r\n"));
}

TEST_F(SmtpClientTest, ImplicitTlsOnPort465) {
  // The client decides on implicit TLS by the port number, so another port cannot stand in when
  // 465 is taken or needs privileges.
  if (peer_->tls_port() != 465) GTEST_SKIP() << "cannot bind port 465 here";
  // The certificate names "localhost", the listener is a bare loopback address.
  auto accepted = SendMail(Implicit(), "SSL/TLS (Accept all certificates)", nullptr, "alice@example.com",
                           Mail("implicit tls"), {"bob@example.com"}, "alice", "alicepw", Opts());
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_TRUE(peer_->FindMessage("Subject: implicit tls\r\n"));
  EXPECT_EQ(LastAuth(), "PLAIN alice ok");
  // "starttls" on port 465 still means implicit TLS, with the host name checked.
  auto refused = ValidateSMTPConnection(Implicit(), "starttls", nullptr, "alice", "alicepw", Opts());
  // The address does not match the certificate, and this type does not waive the check.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, base::ErrorKind::kTls);
  // "plain" on port 465 is plain TCP: the TLS listener never greets.
  Options quick = Opts();
  // Both sides wait for the other to speak first, so only this deadline ends the session; the
  // usual 10 s would just slow the test.
  quick.command = std::chrono::milliseconds(1500);
  auto plain = ValidateSMTPConnection(Implicit(), "plain", nullptr, "alice", "alicepw", quick);
  EXPECT_FALSE(plain.ok());
}

TEST_F(SmtpClientTest, ASlowFinalReplyIsAwaitedUntilTheDataDeadline) {
  // The server scans the message before its 250: longer than a command may take.
  peer_->SetDataHandling(std::chrono::milliseconds(0), std::chrono::milliseconds(1500));
  Options o = Opts();
  // The reply takes 1500 ms: over this 700 ms command limit but within the 10 s of data_end.
  // Success shows that the final reply has its own deadline.
  o.command = std::chrono::milliseconds(700);
  auto sent = SendMail(Plain(), "plain", nullptr, "alice@example.com", Mail("slow scan"), {"bob@example.com"}, "alice",
                       "alicepw", o);
  EXPECT_TRUE(sent.ok()) << sent.error().message;
  // Past the data deadline the call fails as a time-out, though the server kept the message.
  o.data_end = std::chrono::milliseconds(700);
  auto late = SendMail(Plain(), "plain", nullptr, "alice@example.com", Mail("late reply"), {"bob@example.com"}, "alice",
                       "alicepw", o);
  // Restored before the assertions, because a failing ASSERT returns at once and the server is
  // shared with later tests.
  peer_->SetDataHandling({}, {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, base::ErrorKind::kTimeout) << late.error().message;
  // A time-out here does not mean the message was lost; a caller that sends again may deliver it
  // twice.
  EXPECT_TRUE(peer_->FindMessage("Subject: late reply\r\n"));
}

TEST_F(SmtpClientTest, AMessageAcceptedBeforeAQuitWithoutReplyCountsAsSent) {
  // The peer ends a session that delivered a message at QUIT, without the 221.
  peer_->SetDropQuitAfterData(true);
  auto sent = SendMail(Plain(), "plain", nullptr, "alice@example.com", Mail("dropped at quit"), {"bob@example.com"},
                       "alice", "alicepw", Opts());
  // A login test sends no message: its QUIT still has to be answered.
  auto probe = ValidateSMTPConnection(Plain(), "plain", nullptr, "alice", "alicepw", Opts());
  // The setting is taken back before the results are checked, as the server is shared.
  peer_->SetDropQuitAfterData(false);
  // The 250 after the data has already settled the outcome, so the missing answer to QUIT does not
  // turn it into an error.
  EXPECT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_TRUE(peer_->FindMessage("Subject: dropped at quit\r\n"));
  EXPECT_TRUE(probe.ok()) << probe.error().message;
}

TEST_F(SmtpClientTest, DotStuffingAndLineEnds) {
  // The lone "." in the middle would end the message early if it went out as it is. The client has
  // to double each leading dot, and the server takes one off again.
  const std::string body = ".leading dot\n..two dots\n.\nbare LF line\r\nlast line without end";
  auto sent = SendMail(Plain(), "plain", nullptr, "alice@example.com", Mail("dots", body), {"bob@example.com"},
                       "alice", "alicepw", Opts());
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  auto stored = peer_->FindMessage("Subject: dots\r\n");
  ASSERT_TRUE(stored);
  // Bare LF becomes CR LF, the existing CR LF is not doubled, and the last line gets the line end
  // it lacked. The dots come back exactly as written.
  EXPECT_THAT(*stored,
              HasSubstr("\r\n\r\n.leading dot\r\n..two dots\r\n.\r\nbare LF line\r\nlast line without end\r\n"));
  EXPECT_THAT(*stored, HasSubstr("X-Peer-Mail-Options: \r\n"));  // no 8BITMIME offered: plain MAIL
}

// ---- replies a real server does not give on demand -------------------------------------------

const std::string kGreeting = "220 test ESMTP\r\n";

// A refused EHLO is followed by HELO on the same connection. Such a session has no extensions, so
// neither AUTH nor a body type may be sent. The 251 reply to RCPT counts as acceptance just like
// 250.
TEST(SmtpScripted, RefusedEhloFallsBackToHeloWithoutExtensions) {
  ScriptedServer server({{"", kGreeting},
                         {"EHLO localhost", "502 no EHLO\r\n"},
                         {"HELO localhost", "250 hi\r\n"},
                         {"MAIL FROM:<a@example.com>", "250 ok\r\n"},
                         {"RCPT TO:<b@example.com>", "251 will forward\r\n"},
                         {"DATA", "354 go\r\n"},
                         {"<DATA>", "250 queued\r\n"},
                         {"QUIT", "221 bye\r\n"}});
  // A caller's mechanism is not used when the server offers no AUTH.
  auto xoauth2 = sasl::NewXoauth2Client("a", "t");
  auto sent = SendMail(server.address(), "None", xoauth2.get(), "a@example.com", "Subject: x\r\n\r\nx\r\n",
                       {"b@example.com"}, "a", "", {});
  EXPECT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_TRUE(server.Followed());
  const auto lines = server.Received();
  // The script compares prefixes only, so a MAIL line with parameters would pass Followed(); this
  // count needs the exact line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "MAIL FROM:<a@example.com>"), 1);  // no BODY=8BITMIME
}

// PLAIN wins over LOGIN whatever their order in the list. LOGIN is used when it stands alone, and
// a list with neither of them still leads to PLAIN.
TEST(SmtpScripted, MechanismChoiceFollowsTheAdvertisedList) {
  struct Case {
    std::string auth;
    // LOGIN has an empty initial response, which leaves a space at the end of its line. PLAIN's
    // line carries user "a" and password "pw" in base64.
    std::string expected_line;
  } cases[] = {
      {"LOGIN", "AUTH LOGIN "},
      {"LOGIN PLAIN", "AUTH PLAIN AGEAcHc="},
      {"PLAIN LOGIN", "AUTH PLAIN AGEAcHc="},
      {"CRAM-MD5", "AUTH PLAIN AGEAcHc="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    ScriptedServer server({{"", kGreeting},
                           {"EHLO", "250-test\r\n250 AUTH " + c.auth + "\r\n"},
                           {"AUTH", "535 no\r\n"},
                           {"*", "501 cancelled\r\n"},
                           {"QUIT", "221 bye\r\n"}});
    auto result = ValidateSMTPConnection(server.address(), "plain", nullptr, "a", "pw", {});
    ASSERT_FALSE(result.ok());
    // The error is the server's answer to AUTH. The client still cancels with "*" and quits, but
    // the 501 to that does not replace the first error.
    EXPECT_EQ(result.error().message, "535 no");
    EXPECT_EQ(result.error().kind, base::ErrorKind::kUnauthorized);
    const auto lines = server.Received();
    // The index below needs two lines: the first is EHLO, the second AUTH.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.expected_line);
    EXPECT_TRUE(server.Followed());
  }
}

// The server's challenge differs from the expected one only in case. The client must not answer it
// with the user name; it sends "*" to cancel and then quits.
TEST(SmtpScripted, LoginChallengeInOtherCaseAbortsTheExchange) {
  ScriptedServer server({{"", kGreeting},
                         {"EHLO", "250-test\r\n250 AUTH LOGIN\r\n"},
                         {"AUTH LOGIN ", "334 dXNlcm5hbWU6\r\n"},  // "username:"
                         {"*", "501 cancelled\r\n"},
                         {"QUIT", "221 bye\r\n"}});
  auto result = ValidateSMTPConnection(server.address(), "None", nullptr, "a", "pw", {});
  ASSERT_FALSE(result.ok());
  // The error comes from the client's own mechanism, and the 501 to the cancellation does not hide
  // it.
  EXPECT_EQ(result.error().message, sasl::kErrUnexpectedServerChallenge);
  EXPECT_EQ(result.error().kind, base::ErrorKind::kSasl);  // not a refusal: the account stays authenticated
  EXPECT_TRUE(server.Followed());
}

TEST(SmtpScripted, Xoauth2FailureChallengeIsAbortedThenQuit) {
  // {"status":"401","schemes":"bearer"}
  ScriptedServer server({{"", kGreeting},
                         {"EHLO", "250-test\r\n250 AUTH XOAUTH2\r\n"},
                         {"AUTH XOAUTH2 dXNlcj1hAWF1dGg9QmVhcmVyIHQBAQ==", "334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\r\n"},
                         {"*", "535 failed\r\n"},
                         {"QUIT", "221 bye\r\n"}});
  auto xoauth2 = sasl::NewXoauth2Client("a", "t");
  auto result = ValidateSMTPConnection(server.address(), "None", xoauth2.get(), "a", "", {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "XOAUTH2 authentication error (401)");
  // The refusal is recognised from the JSON challenge; the 535 comes only afterwards, in answer to
  // "*".
  EXPECT_EQ(result.error().kind, base::ErrorKind::kUnauthorized);
  EXPECT_TRUE(server.Followed());
  // EHLO, AUTH, "*" and QUIT, with nothing sent in between.
  EXPECT_EQ(server.Received().size(), 4u);
}

// Callers can tell wrong credentials from passing trouble by the error kind: 535 is a refusal, 454
// an ordinary SMTP error, and a dropped connection is reported as closed.
TEST(SmtpScripted, OnlyARefusedLoginCountsAsRefused) {
  struct Case {
    std::string name;
    std::vector<ScriptStep> script;
    base::ErrorKind kind;
  } cases[] = {
      {"535 to the password",
       {{"", kGreeting},
        {"EHLO", "250-test\r\n250 AUTH LOGIN\r\n"},
        {"AUTH LOGIN ", "334 VXNlcm5hbWU6\r\n"},
        {"YQ==", "334 UGFzc3dvcmQ6\r\n"},
        {"cHc=", "535 5.7.8 bad credentials\r\n"},
        {"*", "501 cancelled\r\n"},
        {"QUIT", "221 bye\r\n"}},
       base::ErrorKind::kUnauthorized},
      {"454 try later",
       {{"", kGreeting},
        {"EHLO", "250-test\r\n250 AUTH PLAIN\r\n"},
        {"AUTH PLAIN", "454 4.7.0 temporary failure\r\n"},
        {"*", "501 cancelled\r\n"},
        {"QUIT", "221 bye\r\n"}},
       base::ErrorKind::kSmtp},
      {"connection closed at AUTH",
       {{"", kGreeting}, {"EHLO", "250-test\r\n250 AUTH PLAIN\r\n"}, {"AUTH PLAIN", "<CLOSE>"}},
       base::ErrorKind::kClosed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto sent = SendMail(server.address(), "None", nullptr, "a@example.com", "x\r\n", {"b@example.com"}, "a", "pw", {});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, c.kind) << sent.error().message;
    // Received() waits for the session to end, so no line can still arrive after the count.
    const auto lines = server.Received();
    // A failed login ends the session before the envelope, whatever the reason for the failure.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("MAIL"); }), 0);
  }
  // Nobody listening: a network failure.
  const std::string address = "127.0.0.1:" + std::to_string(test::UnusedPort());
  auto down = SendMail(address, "None", nullptr, "a@example.com", "x\r\n", {"b@example.com"}, "a", "pw", {});
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().kind, base::ErrorKind::kUnauthorized);
}

// One refused recipient fails the whole send: the remaining recipients are not tried, and the
// message is not delivered to just some of them.
TEST(SmtpScripted, RefusedRecipientStopsTheEnvelope) {
  ScriptedServer server({{"", kGreeting},
                         {"EHLO", "250 test\r\n"},
                         {"MAIL", "250 ok\r\n"},
                         {"RCPT TO:<one@example.com>", "550 no such user\r\n"}});
  auto sent = SendMail(server.address(), "plain", nullptr, "a@example.com", "x", {"one@example.com", "two@example.com"},
                       "", "", {});
  ASSERT_FALSE(sent.ok());
  // The server's reply is passed on as the error text, code included.
  EXPECT_EQ(sent.error().message, "550 no such user");
  const auto lines = server.Received();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "RCPT TO:<two@example.com>"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DATA"), 0);
}

TEST(SmtpScripted, LineBreaksInAnEnvelopeAddressAreRefused) {
  // There is no RCPT step because the client has to fail by itself, before it writes the address.
  ScriptedServer server({{"", kGreeting}, {"EHLO", "250 test\r\n"}, {"MAIL", "250 ok\r\n"}});
  auto sent = SendMail(server.address(), "plain", nullptr, "a@example.com", "x",
                       {"b@example.com>\r\nRCPT TO:<evil@example.com"}, "", "", {});
  ASSERT_FALSE(sent.ok());
  // Written as it stands, the address would split into two lines, and the second would be a RCPT
  // command of its own. No part of it may reach the server.
  for (const auto& line : server.Received()) EXPECT_THAT(line, Not(HasSubstr("evil")));
}

TEST(SmtpScripted, ServerThatStopsAnsweringRunsIntoTheDeadline) {
  // command covers the greeting and the EHLO reply, data_end the answer to the finished message;
  // the cases below run into both.
  Options quick;
  quick.command = std::chrono::milliseconds(800);
  quick.data_end = std::chrono::milliseconds(800);
  struct Case {
    std::string name;
    std::vector<ScriptStep> script;
  } cases[] = {
      {"no greeting", {{"", "<SILENCE>"}}},
      {"no EHLO reply", {{"", kGreeting}, {"EHLO", "<SILENCE>"}}},
      {"no reply to the data",
       {{"", kGreeting},
        {"EHLO", "250 test\r\n"},
        {"MAIL", "250 ok\r\n"},
        {"RCPT", "250 ok\r\n"},
        {"DATA", "354 go\r\n"},
        {"<DATA>", "<SILENCE>"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const auto started = std::chrono::steady_clock::now();
    auto sent = SendMail(server.address(), "plain", nullptr, "a@example.com", "x\r\n", {"b@example.com"}, "", "", quick);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, base::ErrorKind::kTimeout) << sent.error().message;
    // The server itself gives up only after 20 s without input, so ending within 10 s shows that
    // the client's deadline did it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST(SmtpScripted, AnEndlessReplyFailsTheCommandAndIsNotKept) {
  // The two cases reach different limits. A 16-byte line meets the 1000-line limit after about
  // 16,000 bytes. A line of about 60 KiB passes 262,144 bytes at the fifth, since four make about
  // 245,800 and five about 307,200.
  struct Case {
    std::string name;
    std::string line;
    std::string error;
  } cases[] = {
      {"endless lines", "250-AUTH PLAIN\r\n", "longer than 1000 lines"},
      {"few but long lines", "250-" + std::string(60 * 1024, 'X') + "\r\n", "longer than 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{"", kGreeting}, {"EHLO", "<ENDLESS>" + c.line}});
    auto st = ValidateSMTPConnection(server.address(), "plain", nullptr, "", "", {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, base::ErrorKind::kProtocol) << st.error().message;
    EXPECT_THAT(st.error().message, HasSubstr(c.error));
    // The client hung up after its limit: what the server got out is that limit plus what
    // the sockets buffer, far from the 64 MB it was ready to send.
    EXPECT_LT(server.EndlessBytes(), std::size_t{32} << 20);
  }
}

TEST(SmtpScripted, RepliesTricklingInByteByByteRunIntoTheCommandDeadline) {
  Options quick;
  quick.command = std::chrono::milliseconds(1000);
  // 300 bytes at 200 ms each. A byte arrives well within every second, so a deadline restarted at
  // each read would never expire; the limit has to cover the whole reply.
  const std::string drip = "<DRIP>" + std::string(300, 'x');  // a minute of one byte at a time
  // Neither dripped text contains a line end, so no reply is ever complete, not even the greeting
  // that begins with a valid 220.
  struct Case {
    std::string name;
    std::vector<ScriptStep> script;
  } cases[] = {
      {"greeting", {{"", "<DRIP>220 " + std::string(300, 'x')}}},
      {"EHLO reply", {{"", kGreeting}, {"EHLO", drip}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const auto started = std::chrono::steady_clock::now();
    auto st = ValidateSMTPConnection(server.address(), "plain", nullptr, "", "", quick);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, base::ErrorKind::kTimeout) << st.error().message;
    // Leaves slow machines room but stays far below the minute the full text would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

TEST(SmtpScripted, OnlyTheReplyToTheDataDecidesTheSend) {
  // The steps shared by all cases, up to the 354; each case adds only what happens after the
  // message has been sent.
  const std::vector<ScriptStep> to_data = {{"", kGreeting},
                                           {"EHLO", "250 test\r\n"},
                                           {"MAIL", "250 ok\r\n"},
                                           {"RCPT", "250 ok\r\n"},
                                           {"DATA", "354 go\r\n"}};
  struct Case {
    std::string name;
    std::vector<ScriptStep> rest;
    bool sent;
  } cases[] = {
      {"accepted, connection closed at QUIT", {{"<DATA>", "250 queued\r\n"}, {"QUIT", "<CLOSE>"}}, true},
      {"accepted, QUIT refused", {{"<DATA>", "250 queued\r\n"}, {"QUIT", "500 what\r\n"}}, true},
      // The server may or may not hold the message: not sent, and not a refusal either.
      {"connection closed after the data, before its reply", {{"<DATA>", "<CLOSE>"}}, false},
      {"data refused", {{"<DATA>", "554 rejected\r\n"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = to_data;
    script.insert(script.end(), c.rest.begin(), c.rest.end());
    ScriptedServer server(script);
    auto sent = SendMail(server.address(), "plain", nullptr, "a@example.com", "x\r\n", {"b@example.com"}, "", "", {});
    // Once the data is accepted, neither a closed connection nor a 500 at QUIT changes the result.
    EXPECT_EQ(sent.ok(), c.sent) << (sent.ok() ? "" : sent.error().message);
    EXPECT_TRUE(server.Followed());
    // When the connection closes before the reply, nobody knows whether the server kept the
    // message. The error must not be kSmtp, the kind used for replies such as 454, because the
    // server gave none.
    if (!sent.ok() && c.rest.front().reply == "<CLOSE>") {
      EXPECT_NE(sent.error().kind, base::ErrorKind::kSmtp);
    }
  }
}

}  // namespace
}  // namespace qvx::net::smtp
