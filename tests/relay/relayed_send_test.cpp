// Sends through the service end to end: the send route, the stored request, the upload job
// against the fake service, the SMTP copy on aiosmtpd opened by GnuPG, refusals and unknown
// outcomes.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "crypto/password_format.hpp"
#include "mime/header_text.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/signature_attachment.hpp"
#include "store/recipient.hpp"
#include "jobs/request_queues.hpp"
#include "relay_fixture.hpp"
#include "sending/send_api.hpp"
#include "session/services.hpp"

namespace qvx::relay::testing {
namespace {

// Each test drives the same road: a form posted to the send route stores a copy and queues a job,
// RunJobs posts it to the fake service, and the uploaded-emails job hands a copy to the SMTP peer.
// Database, fake and task rows live as long as the program, so jobs an earlier test left queued
// can run in a later one. Tests tell their own messages apart by Unique subjects and by the email
// id in a task's input.
class RelaySendTest : public ::testing::Test {
 protected:
  // Puts back what a test may have changed. One test points the client settings at a port where
  // nobody listens, and another scripts five refusals but meets only three, so two would hit the
  // next test's posts without ClearFaults.
  void SetUp() override {
    RelayEnvironment::UseServiceTokens();
    auto s = store::GetEmailSettingsByEmailAccountId(W().account.Id).value();
    s.IsAuthenticated = 1;
    s.OutgoingServerPort = W().peer->plain_port();
    ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
    service::SetClientSettings(R().fake->BaseUrl(), R().fake->options().client_id, R().fake->options().client_secret);
    R().fake->ClearFaults();
    // Expectations such as "exactly one POST" count from the start of the test, so the fake's
    // record has to be empty here.
    R().fake->ClearRequests();
  }

  // Sends through the route; returns the stored copy.
  static std::optional<store::QvxEmail> SendRelayed(const std::string& subject,
                                                    std::vector<std::pair<std::string, std::string>> fields) {
    // The vector is taken by value, so these additions don't reach the caller's list. A gtest
    // ASSERT can't be used in a function that returns a value. The status is therefore an EXPECT
    // here, and each caller asserts that the returned copy exists before it reads from it.
    fields.push_back({"subject", subject});
    fields.push_back({"is_encrypted", "1"});
    auto reply = Post("/api/emails/send", Form(fields));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return CopyBySubject(subject);
  }
};

// Bob has a key on the service and carol has none, which splits one message over two roads: carol
// is served by the service, bob by an encrypted copy over SMTP. The test follows the copy's state
// from "start" through "qvxapi" and checks who can open what.
TEST_F(RelaySendTest, PasswordlessGoesToTheServiceOnceAndItsCopyToTheVerifiedOnly) {
  const std::string subject = Unique("passwordless");
  // The comma after carol's address makes an empty second piece. The two password fields are
  // filled although a passwordless message has no use for them, and the stored passphrase must
  // still come out empty.
  auto copy = SendRelayed(subject, {{"to", "bob@example.test"},
                                    {"cc", "carol@example.test,"},
                                    {"content", "<p>relayed words</p>"},
                                    {"message_type", "passwordless"},
                                    {"message_passphrase", "ignored"},
                                    {"confirm_message_passphrase", "ignored"},
                                    {"expiration_time", "2027-01-01T00:00:00Z"}});
  ASSERT_TRUE(copy);
  auto meta = store::GetQvxEmailMetaByEmailId(copy->Id).value();
  EXPECT_EQ(meta.EmailType, "qvx_api_encrypted");
  EXPECT_EQ(meta.State, "start");
  // Stored in the service's key order, every key present; the empty piece is dropped.
  const auto stored = StoredRequest(*copy);
  // The keys are collected by iteration because StoredRequest parses into ordered_json, which
  // keeps the order of the file. A plain json object would sort them, putting "expiration_time"
  // first, and the order could not be checked.
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "recipients", "message", "passphrase", "passphrase_hint",
                                            "expiration_time", "message_type"}));
  // A verified recipient leaves the ordinary list: "to" is empty and bob stands under "verified"
  // as a bare address, while carol stays in "cc" as an object with an email and an empty name.
  EXPECT_EQ(stored["recipients"].dump(),
            R"({"to":[],"cc":[{"email":"carol@example.test","name":""}],"bcc":[],)"
            R"("verified":{"to":["bob@example.test"],"cc":[],"bcc":[]}})");
  EXPECT_EQ(stored["passphrase"], "");
  EXPECT_EQ(stored["passphrase_hint"], "");
  EXPECT_EQ(stored["message"]["body"], sending::PreparedBody("<p>relayed words</p>"));
  // The route itself posts nothing. It leaves one task whose input is the email id, and the upload
  // happens when the job runs.
  EXPECT_EQ(TaskCount("SendQvxEncryptedEmailTask", EmailIdInput(copy->Id)), 1);

  RunJobs<SendQvxEncryptedEmailTask>();
  auto posts = Received("POST", "/encrypted_emails");
  ASSERT_EQ(posts.size(), 1u);
  // For a passwordless message the file is posted as stored. Two ordered_json objects are equal
  // only if their keys also come in the same order, so this checks the order on the wire too.
  EXPECT_EQ(nlohmann::ordered_json::parse(posts[0].body), stored);
  meta = store::GetQvxEmailMetaByEmailId(copy->Id).value();
  // "qvxapi" means that the service has accepted the message while bob's SMTP copy is still owed.
  // Messages without a verified recipient go on to "smtp" in the same job, as later tests show.
  EXPECT_EQ(meta.State, "qvxapi");
  EXPECT_FALSE(store::GetQvxEmailById(copy->Id)->QvxMessageId.empty());

  // Another firing and a second scheduling post nothing more.
  ASSERT_TRUE(ScheduleSendQvxEncryptedEmailTask(copy->Id).ok());
  // Scheduling an accepted copy again reports success, yet the count of posts must stay at one:
  // whether to post is decided by the copy's state and not by the presence of a job.
  RunJobs<SendQvxEncryptedEmailTask>();
  EXPECT_EQ(Received("POST", "/encrypted_emails").size(), 1u);

  RunJobs<sending::UploadedEmailsTask>();
  // The second job delivers the copy. The peer adds the envelope recipients to the message as
  // X-Peer-Rcpt-To lines, so one search of the raw text covers both headers and envelope, and
  // carol must appear in neither.
  auto raw = W().peer->FindMessage(copy->MessageId);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("X-Peer-Rcpt-To: bob@example.test\r\n"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("QVX-Message-ID: " + store::GetQvxEmailById(copy->Id)->QvxMessageId), std::string::npos);
  EXPECT_EQ(raw->find("carol@example.test"), std::string::npos);
  const std::string armored = ArmoredBlock(*raw);
  auto by_bob = OpenWith(armored, R().bob.PrivateKey, "bob pw");
  ASSERT_TRUE(by_bob);
  EXPECT_NE(by_bob->find("relayed words"), std::string::npos);
  // The copy is encrypted to the sender's own key as well as to bob's, so the sender can read it
  // later. Eve's key shows that GnuPG really refuses a key that is not a recipient.
  EXPECT_TRUE(OpenWith(armored, W().signing.PrivateKey, kSigningPassphrase));
  EXPECT_FALSE(OpenWith(armored, R().eve.PrivateKey, "eve pw"));
}

// No recipient is verified here, so no SMTP copy is due and the upload job finishes the message by
// itself: state "smtp" and one task that files the copy in the sent folder.
TEST_F(RelaySendTest, EncryptedPlusPostsTheDigestAndWithoutVerifiedRecipientsIsFiledInSent) {
  const std::string subject = Unique("encrypted plus");
  auto copy = SendRelayed(subject, {{"to", "carol@example.test"},
                                    {"content", "<p>x</p>"},
                                    {"message_type", "encrypted_plus"},
                                    {"message_passphrase", "open sesame"},
                                    {"confirm_message_passphrase", "open sesame"},
                                    {"password_hint", "the cave"}});
  ASSERT_TRUE(copy);
  const auto stored = StoredRequest(*copy);
  // The service gets the SHA-256 hex digest of the message password and not the password. The
  // digest is computed here independently, to be missed in the stored file and found in the posted
  // body.
  const std::string digest = base::Sha256Hex("open sesame");
  // The digest is kept protected with the user's password key pair, never in the clear.
  EXPECT_EQ(stored.dump().find(digest), std::string::npos);
  // The hint is merely Base64-encoded, so unlike the digest it can be read from the stored
  // request.
  EXPECT_EQ(stored["passphrase_hint"], base::Base64Encode("the cave"));
  RunJobs<SendQvxEncryptedEmailTask>();
  auto posts = Received("POST", "/encrypted_emails");
  ASSERT_EQ(posts.size(), 1u);
  // The posted body differs from the stored one in this field: the job turns the protected value
  // back into the digest just before the upload.
  EXPECT_EQ(json::parse(posts[0].body)["passphrase"], digest);
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->State, "smtp");
  EXPECT_EQ(TaskCount("CopyToImapFolderTask",
                      "{\"EmailId\":" + std::to_string(copy->Id) + ",\"Folder\":\"sent\",\"UpdateStatus\":1}"),
            1);
  EXPECT_FALSE(W().peer->FindMessage(copy->MessageId));
}

// A refusal is a definite answer, so the service holds nothing and posting again can't produce a
// duplicate. The copy therefore returns to "start" after each attempt, in contrast to a lost
// answer, which leaves it "posting".
TEST_F(RelaySendTest, RefusalsArePostedAgainAndLeaveOneDraftsCopy) {
  const std::string subject = Unique("refused");
  auto copy = SendRelayed(subject, {{"to", "carol@example.test"}, {"content", "<p>x</p>"}, {"message_type", "passwordless"}});
  ASSERT_TRUE(copy);
  test::FakeFault refusal;
  refusal.method = "POST";
  refusal.path = "encrypted_emails";
  refusal.status = 422;
  refusal.body = R"({"error":"quota_exceeded","error_description":"no"})";
  // Five scripted refusals outlast the three posts expected below, so no attempt can succeed by
  // running past the script.
  refusal.times = 5;
  R().fake->Script(refusal);
  // Three rounds bring three posts in all, after which the task has ended as "failed" with the
  // service's error code in its log.
  for (int run = 0; run < 3; ++run) RunJobs<SendQvxEncryptedEmailTask>();
  EXPECT_EQ(Received("POST", "/encrypted_emails").size(), 3u);
  auto rows = Tasks("SendQvxEncryptedEmailTask");
  auto it = std::find_if(rows.begin(), rows.end(), [&](const store::Task& t) { return t.Input == EmailIdInput(copy->Id); });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->Status, "failed");
  EXPECT_NE(it->Log.find("quota_exceeded"), std::string::npos);
  // Each of the three attempts fails, but the drafts folder must receive the message once, so the
  // task table may hold a single copy job for it.
  EXPECT_EQ(TaskCount("CopyToImapFolderTask", DraftCopyInput(copy->Id, 1)), 1);
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->State, "start");
}

// Both halves end without an answer from the service. What separates them is whether the request
// left: if it did, a second post could deliver the message twice; if it didn't, posting again is
// harmless.
TEST_F(RelaySendTest, AnUnknownOutcomeIsNeverPostedAgainAndAFailedConnectionIs) {
  // No answer after the request left: the service may hold the message.
  const std::string lost = Unique("lost answer");
  auto copy = SendRelayed(lost, {{"to", "carol@example.test"}, {"content", "<p>x</p>"}, {"message_type", "passwordless"}});
  ASSERT_TRUE(copy);
  test::FakeFault silent;
  silent.method = "POST";
  silent.path = "encrypted_emails";
  silent.kind = test::FakeFault::Kind::kNoAnswer;
  R().fake->Script(silent);
  RunJobs<SendQvxEncryptedEmailTask>();
  // "posting" is what remains of an attempt with no known result. It blocks further posts, and the
  // drafts copy checked next gives the user the message back to decide on.
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->State, "posting");
  EXPECT_EQ(TaskCount("CopyToImapFolderTask", DraftCopyInput(copy->Id, 1)), 1);
  // A new job is accepted for the copy, but running it must not add a second request to the one
  // the fake has recorded.
  ASSERT_TRUE(ScheduleSendQvxEncryptedEmailTask(copy->Id).ok());
  RunJobs<SendQvxEncryptedEmailTask>();
  EXPECT_EQ(Received("POST", "/encrypted_emails").size(), 1u);

  // Nobody listens: nothing left, so the copy waits to be posted again.
  const std::string down = Unique("service down");
  auto waiting = SendRelayed(down, {{"to", "carol@example.test"}, {"content", "<p>x</p>"}, {"message_type", "passwordless"}});
  ASSERT_TRUE(waiting);
  // A free port has no listener, so the connection is refused before any byte of the request is
  // sent.
  service::SetClientSettings("http://127.0.0.1:" + std::to_string(test::FreePort()) + "/", "a", "b");
  {
    // One consume gives the job a single attempt against the dead port. The next attempt is left
    // for RunJobs below, which may run only after the real address has been set again.
    SendQvxEncryptedEmailTask job;
    (void)jobs::MsgQConsume(job);
  }
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(waiting->Id)->State, "start");
  service::SetClientSettings(R().fake->BaseUrl(), R().fake->options().client_id, R().fake->options().client_secret);
  RunJobs<SendQvxEncryptedEmailTask>();
  // Carol is the sole recipient and not verified, so the accepted copy has no SMTP step and goes
  // straight to "smtp".
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(waiting->Id)->State, "smtp");
}

// The message text is encrypted with the message password, and the password itself travels as an
// attached file encrypted to the keys of bob and the sender. Neither the words nor the password
// may show in the stored request, and the words may not show in the SMTP message.
TEST_F(RelaySendTest, SymmetricCarriesThePasswordFileUnderOneIdAndNoCleartext) {
  const std::string subject = Unique("symmetric");
  auto copy = SendRelayed(subject, {{"to", "bob@example.test"},
                                    {"cc", "carol@example.test"},
                                    {"content", "<p>guarded words</p>"},
                                    {"message_type", "symmetric"},
                                    {"message_passphrase", "pass phrase"},
                                    {"confirm_message_passphrase", "pass phrase"}});
  ASSERT_TRUE(copy);
  const auto stored = StoredRequest(*copy);
  EXPECT_EQ(stored.dump().find("guarded words"), std::string::npos);
  EXPECT_EQ(stored.dump().find("pass phrase"), std::string::npos);
  // The body is an armored text that the message password alone opens, and what comes out is the
  // prepared form of the content, not the raw form field.
  EXPECT_EQ(crypto::DecryptArmorToBinary(stored["message"]["body"].get<std::string>(), "pass phrase").value(),
            sending::PreparedBody("<p>guarded words</p>"));
  // The password file is appended behind the other attachments, hence back(). Its identifier must
  // be the same in the request and in the SMTP message, which is checked after the jobs have run.
  const auto& file = stored["message"]["attachments"].back();
  ASSERT_EQ(file["filename"], "message2.enc");
  const std::string id = file["identifier"];
  // rfind with position 0 can match nowhere but at the start, so this is a test for the prefix
  // "f_".
  EXPECT_EQ(id.rfind("f_", 0), 0u);
  for (const auto& [key, pw] : std::vector<std::pair<std::string, std::string>>{
           {R().bob.PrivateKey, "bob pw"}, {W().signing.PrivateKey, kSigningPassphrase}}) {
    // The decrypted file holds exactly the password, without a line end or wrapping. A reply to
    // such a message reads the password back from a file like this one.
    EXPECT_EQ(OpenWith(file["content"].get<std::string>(), key, pw).value_or(""), "pass phrase");
  }
  EXPECT_FALSE(OpenWith(file["content"].get<std::string>(), R().eve.PrivateKey, "eve pw"));

  RunJobs<SendQvxEncryptedEmailTask>();
  RunJobs<sending::UploadedEmailsTask>();
  auto raw = W().peer->FindMessage(copy->MessageId);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("X-Attachment-Id: " + id), std::string::npos) << *raw;
  EXPECT_NE(raw->find("-----BEGIN QVX MESSAGE-----"), std::string::npos);
  EXPECT_EQ(raw->find("guarded words"), std::string::npos);

  // An empty message password is refused before anything is stored.
  auto refused = Post("/api/emails/send", Form({{"to", "carol@example.test"},
                                                {"subject", Unique("no password")},
                                                {"is_encrypted", "1"},
                                                {"message_type", "symmetric"}}));
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("Secure message passphrase is required."), std::string::npos) << refused.body;
}

TEST_F(RelaySendTest, ASweepQueuesWhatWaitsWithoutAJobAndNothingTwice) {
  const std::string subject = Unique("swept");
  auto copy = SendRelayed(subject, {{"to", "carol@example.test"}, {"content", "<p>x</p>"}, {"message_type", "passwordless"}});
  ASSERT_TRUE(copy);
  // Without its task row the copy still stands at "start", but no job would ever pick it up. This
  // is the state the sweep has to repair.
  ASSERT_TRUE(store::Exec("DELETE FROM task WHERE topic = 'SendQvxEncryptedEmailTask'").ok());
  // The second call finds the job queued by the first, so the count stays at one. A sweep that
  // looked at the copy's state alone would queue it twice.
  SweepRelayOutbox(kUser);
  SweepRelayOutbox(kUser);
  EXPECT_EQ(TaskCount("SendQvxEncryptedEmailTask", EmailIdInput(copy->Id)), 1);
  SweepRelayOutbox(kOtherUser);  // another user's sign-in takes up nothing of this user's
  EXPECT_EQ(TaskCount("SendQvxEncryptedEmailTask", EmailIdInput(copy->Id)), 1);
  RunJobs<SendQvxEncryptedEmailTask>();
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->State, "smtp");
}

// The rows are set by hand to what a killed process leaves, which makes this a quick check of the
// restart alone. The next test reaches the same state with a real process.
TEST_F(RelaySendTest, AnUploadCutOffByTheEndOfTheProcessIsNotPostedAfterTheRestart) {
  const std::string subject = Unique("cut off");
  auto copy = SendRelayed(subject, {{"to", "carol@example.test"}, {"content", "<p>x</p>"}, {"message_type", "passwordless"}});
  ASSERT_TRUE(copy);
  // What a process killed while its POST was out leaves: the copy "posting", its job running.
  ASSERT_TRUE(store::Exec("UPDATE email_meta SET state = 'posting' WHERE email_id = ?", {store::Value(copy->Id)}).ok());
  // The task has to be "running" as well as the copy "posting": a row in that status belongs to a
  // worker, and WireRelay must release it before the job can run again and end.
  ASSERT_TRUE(store::Exec("UPDATE task SET status = 'running', worker_id = 99 WHERE topic = 'SendQvxEncryptedEmailTask' "
                          "AND input = ?",
                          {store::Value(EmailIdInput(copy->Id))})
                  .ok());
  app::WireRelay();  // the restart's share of the relay
  RunJobs<SendQvxEncryptedEmailTask>();
  EXPECT_TRUE(Received("POST", "/encrypted_emails").empty());
  // The job ends without a post, yet the user must still learn of the message, so its one drafts
  // copy is queued.
  EXPECT_EQ(TaskCount("CopyToImapFolderTask", DraftCopyInput(copy->Id, 1)), 1);
  auto rows = Tasks("SendQvxEncryptedEmailTask");
  auto it = std::find_if(rows.begin(), rows.end(), [&](const store::Task& t) { return t.Input == EmailIdInput(copy->Id); });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->Status, "success");  // ended, never retried
}

// A child process uploads from the same database while the fake holds back its answer, and is
// killed in between. This proves that "posting" is written to the database before the request goes
// out, since the child has no chance to write it afterwards.
TEST_F(RelaySendTest, AProcessKilledWhileItsUploadIsOutNeverPostsItAgain) {
  const std::string subject = Unique("killed");
  auto copy = SendRelayed(subject, {{"to", "carol@example.test"}, {"content", "<p>x</p>"}, {"message_type", "passwordless"}});
  ASSERT_TRUE(copy);
  test::FakeFault held;
  held.method = "POST";
  held.path = "encrypted_emails";
  held.kind = test::FakeFault::Kind::kHang;
  // The answer is held for five seconds. The loop below looks every 50 ms, so the kill normally
  // falls well inside that time and the child never sees a reply.
  held.hang_ms = 5000;
  R().fake->Script(held);
  const std::string child = std::string(QVX_TEST_BINARY_DIR) + "/tests/relay/relay_upload_child";
  const std::string database = W().home->path() + "/t.sqlite";
  const std::string url = R().fake->BaseUrl();
  // posix_spawn wants an array of char pointers ended by a null pointer. The pointers reach into
  // the three strings above, which therefore have to stay alive and unchanged until the call.
  std::vector<char*> args{const_cast<char*>(child.c_str()), const_cast<char*>(database.c_str()),
                          const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // This must stop the test on failure. Without a child, pid may still be 0, and kill(0, SIGKILL)
  // would strike the test's own process group.
  ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, args.data(), environ), 0);
  // Waits at most 200 times 50 ms, that is ten seconds, for the request to arrive. If it doesn't,
  // the child is killed all the same and the assertion after waitpid reports it, so no child
  // outlives a failed test.
  for (int i = 0; i < 200 && Received("POST", "/encrypted_emails").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGKILL can't be caught, so no handler or destructor of the child can tidy its rows. waitpid
  // then makes sure the process is gone before the database is read.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(Received("POST", "/encrypted_emails").size(), 1u);
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->State, "posting");

  app::WireRelay();  // the restart's share of the relay
  RunJobs<SendQvxEncryptedEmailTask>();
  EXPECT_EQ(Received("POST", "/encrypted_emails").size(), 1u);
  EXPECT_EQ(TaskCount("CopyToImapFolderTask", DraftCopyInput(copy->Id, 1)), 1);
}

// A send that names an existing copy through draft_email_id resumes it from its state. At "qvxapi"
// the service already has the message, so what is left is the SMTP step.
TEST_F(RelaySendTest, SendingAnAcceptedCopyAgainOnlyQueuesItsNextStep) {
  const std::string subject = Unique("resumed");
  auto copy = SendRelayed(subject, {{"to", "bob@example.test"}, {"cc", "carol@example.test"},
                                    {"content", "<p>x</p>"}, {"message_type", "passwordless"}});
  ASSERT_TRUE(copy);
  RunJobs<SendQvxEncryptedEmailTask>();
  ASSERT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->State, "qvxapi");
  // Drops the queued next step, so the single task counted below can have come only from the
  // second send.
  ASSERT_TRUE(store::Exec("DELETE FROM task WHERE topic = 'UploadedEmailsTask'").ok());
  auto reply = Post("/api/emails/send", Form({{"to", "bob@example.test"},
                                              {"subject", subject},
                                              {"is_encrypted", "1"},
                                              {"draft_email_id", copy->Identifier}}));
  EXPECT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(TaskCount("UploadedEmailsTask", EmailIdInput(copy->Id)), 1);
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->State, "qvxapi");
  EXPECT_EQ(Received("POST", "/encrypted_emails").size(), 1u);
}

// A relayed message the user received from dave, with bob and carol among its recipients.
struct Parent {
  // The fake's serial number for the parent. A reply sends it as qvx_message_id, and it comes back
  // in the "relationships" part of the stored request.
  std::string serial;
  store::QvxEmail row;
};

// Builds both sides of a received message: a record in the fake and the local rows a reply reads.
// With symmetric set, the user's copy of the password is stored in a file; otherwise carol's
// public key is stored in her recipient row.
Parent AddParent(bool symmetric, const std::string& password) {
  Parent p;
  p.serial = R().fake->WithState([&](test::FakeState& s) {
    test::FakeRelayed r;
    r.id = s.NewId();
    r.serial_num = "p" + base::NewUniqueId();
    r.from = "dave@elsewhere.test";
    r.delivery["alice@example.test"] = "delivered";
    s.relayed.push_back(r);
    return r.serial_num;
  });
  const std::string dir = store::parts::AccountFolder(W().account.GetEmailDir());
  p.row.Identifier = base::NewUniqueId();
  p.row.FolderId = store::GetEmailDraftFolder(W().account.Id).Id;
  p.row.EmailAccountId = W().account.Id;
  p.row.QvxUserId = kUser;
  p.row.MessageId = base::NewUniqueId() + "@elsewhere.test";
  p.row.QvxMessageId = p.serial;
  p.row.Id = store::AddQvxEmail(p.row).value();
  store::QvxEmailData d;
  d.EmailAccountId = W().account.Id;
  d.Identifier = base::NewUniqueId();
  d.MessageId = p.row.MessageId;
  d.QvxMessageId = p.serial;
  // A reply takes the password from the parent's password file. The parent's encrypted text is not
  // opened for it, so its content doesn't matter to these tests.
  if (symmetric) {
    d.QvxApiEncryptedMessageType = "symmetric";
    d.EncryptedDataFileName = dir + "/" + d.Identifier + "_encrypted.asc";
    d.PasswordDataFileName = dir + "/" + d.Identifier + "_message2.enc";
    EXPECT_TRUE(base::WriteFileAtomic(d.EncryptedDataFileName, "x").ok());
    // The recipients of an encryption are passed as a JSON array of Base64-encoded public keys.
    // With the user's own key alone in it, a reply needs the passphrase of that key to get at the
    // password.
    const json own = json::array({base::Base64Encode(W().signing.PublicKey)});
    EXPECT_TRUE(base::WriteFileAtomic(d.PasswordDataFileName, crypto::EncryptString(password, own.dump())->Message).ok());
  }
  EXPECT_TRUE(store::AddQvxEmailData(d).ok());
  // Bob's key is left empty because it is found on the service. Carol's is known from this row
  // alone, and in a symmetric parent she has none, so a reply can't encrypt the password file to
  // her.
  for (const auto& [address, key] : std::vector<std::pair<std::string, std::string>>{
           {"bob@example.test", ""}, {"carol@example.test", symmetric ? "" : R().carol.PublicKey}}) {
    auto user = store::FirstOrCreateEmailUser(0, address, "").value();
    store::RecipientEmail r;
    r.MessageId = p.row.MessageId;
    r.EmailUserId = user.Id;
    r.RecipientType = "To";
    r.PublicKeyContent = key;
    EXPECT_TRUE(store::CreateOrUpdateRecipientEmail(r).ok());
  }
  return p;
}

// An upload and a signature image of the user's, the image one of the user's own that belongs to
// no account (as the settings page keeps them), in files of the home folder.
struct Uploads {
  store::EmailAttachment upload;
  store::SignatureAttachment image;
  std::string content;  // a body linking both
};

// The database ids have to exist before the body can link the files, so both rows are added first.
// With ids 7 and 3 the body holds /attachment/download/7 and /signature_attachment/download/3, and
// sending must replace both with cid: links.
Uploads AddUploads() {
  Uploads u;
  u.upload.FileName = "notes.txt";
  u.upload.AttachmentPath = W().home->path() + "/" + base::NewUniqueId() + "_notes";
  u.upload.QvxUserId = kUser;
  u.upload.XAttachmentId = base::CreateAttachmentId(false);
  EXPECT_TRUE(base::WriteFileAtomic(u.upload.AttachmentPath, "upload words").ok());
  u.upload.Id = store::AddEmailAttachment(u.upload).value();
  u.image.FileName = "logo.png";
  u.image.AttachmentPath = W().home->path() + "/" + base::NewUniqueId() + "_logo";
  u.image.QvxUserId = kUser;
  u.image.EmailAccountId = 0;
  u.image.XAttachmentId = base::CreateAttachmentId(true);
  u.image.Inline = 1;
  EXPECT_TRUE(base::WriteFileAtomic(u.image.AttachmentPath, "logo pixels").ok());
  u.image.Id = store::AddSignatureAttachment(u.image).value();
  u.content = "<p>see</p><img src=\"/attachment/download/" + std::to_string(u.upload.Id) +
              "\"><img src=\"/signature_attachment/download/" + std::to_string(u.image.Id) + "\">";
  return u;
}

// The attachment id an inner text gives the part of a file name.
std::string AttachmentIdOf(const std::string& inner, const std::string& file_name) {
  // Matching the whole line, line ends included, keeps a longer file name that merely contains
  // this one from being taken.
  const auto name = inner.find("\r\nname: " + file_name + "\r\n");
  if (name == std::string::npos) return "";
  // Searches backwards from the name line for the nearest id. This relies on each part writing its
  // X-Attachment-Id header before its name.
  const auto header = inner.rfind("X-Attachment-Id: ", name);
  if (header == std::string::npos) return "";
  // "X-Attachment-Id: " is 17 characters long, so the id starts there and runs to the end of that
  // line.
  const auto begin = header + 17;
  return inner.substr(begin, inner.find("\r\n", begin) - begin);
}

// The armored PGP copy stored with a local copy.
std::string StoredArmor(const store::QvxEmail& copy) {
  // A missing row or file gives an empty string. GnuPG can't open that, so the caller's
  // expectations fail with a message instead of the program stopping on a bad access.
  auto data = store::GetQvxEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (!data) return "";
  return base::ReadFile(data->EncryptedDataFileName).value_or("");
}

TEST_F(RelaySendTest, UploadsAndTheUsersSignatureImagesTravelInTheRequestAndTheCopy) {
  const Uploads u = AddUploads();
  const std::string subject = Unique("with images");
  auto copy = SendRelayed(subject, {{"to", "bob@example.test"},
                                    {"cc", "carol@example.test"},
                                    {"content", u.content},
                                    {"attachments", std::to_string(u.upload.Id)},
                                    {"signature_attachments", std::to_string(u.image.Id)},
                                    {"message_type", "passwordless"}});
  ASSERT_TRUE(copy);
  const auto stored = StoredRequest(*copy);
  const auto& files = stored["message"]["attachments"];
  // Uploads come before signature images in the list, and the checks by index below depend on it.
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0]["filename"], "notes.txt");
  EXPECT_EQ(files[0]["identifier"], u.upload.XAttachmentId);
  EXPECT_EQ(files[1]["filename"], "logo.png");
  EXPECT_EQ(files[1]["identifier"], u.image.XAttachmentId);
  EXPECT_EQ(files[1]["content"], mime::UrlSafeBase64Encode("logo pixels"));
  const std::string body = stored["message"]["body"];
  EXPECT_NE(body.find("cid:" + u.upload.XAttachmentId), std::string::npos) << body;
  EXPECT_NE(body.find("cid:" + u.image.XAttachmentId), std::string::npos) << body;
  EXPECT_EQ(body.find("download/"), std::string::npos) << body;

  // The copy: the upload under its own id, the image inline under a fresh one.
  const auto inner = OpenWith(StoredArmor(*copy), R().bob.PrivateKey, "bob pw").value_or("");
  EXPECT_EQ(AttachmentIdOf(inner, "notes.txt"), u.upload.XAttachmentId) << inner;
  const std::string image_id = AttachmentIdOf(inner, "logo.png");
  EXPECT_EQ(image_id.rfind("f_", 0), 0u) << inner;
  // The request names the image by its stored id but the PGP copy gives it a new one, so the link
  // in the copy has to be rewritten to the new id. A link to the stored id would show no image
  // there.
  EXPECT_NE(image_id, u.image.XAttachmentId);
  EXPECT_NE(inner.find("cid:" + image_id), std::string::npos) << inner;
  EXPECT_EQ(inner.find("download/"), std::string::npos) << inner;
  // The upload is cleaned; the image stays.
  EXPECT_FALSE(store::GetEmailAttachmentById(u.upload.Id).ok());
  EXPECT_TRUE(store::GetSignatureAttachmentById(u.image.Id).ok());
  // Sent on, so no later test finds it waiting.
  RunJobs<SendQvxEncryptedEmailTask>();
  RunJobs<sending::UploadedEmailsTask>();
}

// Carol has no key on the service, yet the reply can be encrypted to her because the parent's
// recipient row supplies her key. Bob's comes from the service, which is why he alone also gets
// the SMTP copy.
TEST_F(RelaySendTest, ARelayedReplyIsEncryptedToEveryRecipientAndPostedAsAReply) {
  const Parent parent = AddParent(false, "");
  const std::string subject = Unique("Re: relayed");
  auto copy = SendRelayed(subject, {{"to", "carol@example.test"},
                                    {"cc", "bob@example.test"},
                                    {"content", "<p>my answer</p>"},
                                    {"qvx_message_id", parent.serial},
                                    {"message_parent_id", parent.row.Identifier}});
  ASSERT_TRUE(copy);
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->EmailType, "qvx_api_encrypted_reply");
  EXPECT_EQ(copy->InReplyToMessageId, parent.row.MessageId);
  const auto stored = StoredRequest(*copy);
  // The key is present with a null value when there is no password file; a password-protected
  // parent gives an array with one entry instead.
  EXPECT_TRUE(stored["message"]["encrypted-attachments"].is_null());
  EXPECT_EQ(stored["relationships"].dump(),
            R"({"reply-to":{"data":{"type":"encrypted-emails","serial_num":")" + parent.serial + R"("}}})");
  EXPECT_EQ(stored["recipients"]["to"].dump(), R"([{"email":"carol@example.test","name":""}])");
  EXPECT_EQ(stored["recipients"]["verified"]["cc"].dump(), R"(["bob@example.test"])");
  const std::string body = stored["message"]["encrypted-body"];
  EXPECT_EQ(body.find("my answer"), std::string::npos);
  EXPECT_NE(OpenWith(body, R().carol.PrivateKey, "carol pw").value_or("").find("my answer"), std::string::npos);
  EXPECT_FALSE(OpenWith(body, R().eve.PrivateKey, "eve pw"));

  RunJobs<SendQvxEncryptedEmailTask>();
  auto posts = Received("POST", "/encrypted_replies");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json::parse(posts[0].body), stored);
  EXPECT_EQ(store::GetQvxEmailMetaByEmailId(copy->Id)->State, "qvxapi");
  RunJobs<sending::UploadedEmailsTask>();
  auto raw = W().peer->FindMessage(copy->MessageId);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("X-Peer-Rcpt-To: bob@example.test\r\n"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("In-Reply-To: <" + parent.row.MessageId + ">"), std::string::npos);
  EXPECT_TRUE(OpenWith(ArmoredBlock(*raw), R().bob.PrivateKey, "bob pw"));
}

// Here the files sit inside the encrypted reply instead of beside it in the request. Unlike in the
// copy of a passwordless message, the image keeps its stored id, and its Content-ID and the cid:
// link must both carry that id.
TEST_F(RelaySendTest, ARelayedReplyCarriesItsSignatureImagesUnderTheirOwnIds) {
  const Parent parent = AddParent(false, "");
  const Uploads u = AddUploads();
  const std::string subject = Unique("Re: with images");
  auto copy = SendRelayed(subject, {{"to", "carol@example.test"},
                                    {"content", u.content},
                                    {"attachments", std::to_string(u.upload.Id)},
                                    {"signature_attachments", std::to_string(u.image.Id)},
                                    {"qvx_message_id", parent.serial},
                                    {"message_parent_id", parent.row.Identifier}});
  ASSERT_TRUE(copy);
  const std::string body = StoredRequest(*copy)["message"]["encrypted-body"];
  const auto inner = OpenWith(body, R().carol.PrivateKey, "carol pw").value_or("");
  EXPECT_EQ(AttachmentIdOf(inner, "notes.txt"), u.upload.XAttachmentId) << inner;
  EXPECT_EQ(AttachmentIdOf(inner, "logo.png"), u.image.XAttachmentId) << inner;
  EXPECT_NE(inner.find("Content-ID: <" + u.image.XAttachmentId + ">"), std::string::npos) << inner;
  EXPECT_NE(inner.find("cid:" + u.image.XAttachmentId), std::string::npos) << inner;
  EXPECT_EQ(inner.find("download/"), std::string::npos) << inner;
  RunJobs<SendQvxEncryptedEmailTask>();
  RunJobs<sending::UploadedEmailsTask>();
}

// The user's passphrase opens the signing key, the key opens the parent's password file, and the
// password found there encrypts the reply. The same password is then sent along, encrypted anew to
// bob and the sender.
TEST_F(RelaySendTest, APasswordProtectedReplyReusesTheParentsPasswordForTheVerifiedOnly) {
  const Parent parent = AddParent(true, "parent secret");
  const std::string subject = Unique("Re: guarded");
  auto copy = SendRelayed(subject, {{"to", "carol@example.test"},
                                    {"cc", "bob@example.test"},
                                    {"content", "<p>guarded answer</p>"},
                                    {"qvx_message_id", parent.serial},
                                    {"message_parent_id", parent.row.Identifier},
                                    {"passphrase", kSigningPassphrase}});
  ASSERT_TRUE(copy);
  const auto stored = StoredRequest(*copy);
  ASSERT_EQ(stored["message"]["encrypted-attachments"].size(), 1u);
  const auto& file = stored["message"]["encrypted-attachments"][0];
  EXPECT_EQ(file["filename"], "message2.enc");
  const std::string content = file["content"];
  EXPECT_EQ(OpenWith(content, R().bob.PrivateKey, "bob pw").value_or(""), "parent secret");
  EXPECT_EQ(OpenWith(content, W().signing.PrivateKey, kSigningPassphrase).value_or(""), "parent secret");
  // Carol has no known key in this parent, so the file can't be opened with hers. Its entry still
  // goes to the service with the reply.
  EXPECT_FALSE(OpenWith(content, R().carol.PrivateKey, "carol pw"));
  auto inner = crypto::DecryptArmorToBinary(stored["message"]["encrypted-body"].get<std::string>(), "parent secret");
  ASSERT_TRUE(inner.ok());
  EXPECT_NE(inner->find("guarded answer"), std::string::npos);

  RunJobs<SendQvxEncryptedEmailTask>();
  ASSERT_EQ(Received("POST", "/encrypted_replies").size(), 1u);
  RunJobs<sending::UploadedEmailsTask>();
  auto raw = W().peer->FindMessage(copy->MessageId);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("X-Attachment-Id: " + file["identifier"].get<std::string>()), std::string::npos) << *raw;

  // Without the passphrase that opens the user's keys nothing is stored.
  const std::string refused = Unique("Re: wrong passphrase");
  // The same request with a passphrase that doesn't open the key is refused at the route, before a
  // copy exists that a sweep could later pick up.
  auto reply = Post("/api/emails/send", Form({{"to", "carol@example.test"},
                                              {"subject", refused},
                                              {"is_encrypted", "1"},
                                              {"qvx_message_id", parent.serial},
                                              {"passphrase", "wrong"}}));
  EXPECT_EQ(reply.status, 401);
  EXPECT_FALSE(CopyBySubject(refused));
}

// The reply road checks its record before anything else: a reply needs a To. No relayed
// send or reply queues the mail check that follows a plain or regular encrypted send.
TEST_F(RelaySendTest, ARelayedReplyWithoutToIsRefusedAndNoRelayedSendQueuesAMailCheck) {
  const Parent parent = AddParent(false, "");
  auto& checks = jobs::Queues().PublishEmailRequest;  // no consumer runs here
  // The queue is shared by the whole program, so checks queued by earlier tests are taken out
  // before counting starts.
  while (checks.TryPop()) {
  }
  auto refused = Post("/api/emails/send", Form({{"cc", "carol@example.test"},
                                                {"subject", Unique("Re: nobody in to")},
                                                {"is_encrypted", "1"},
                                                {"qvx_message_id", parent.serial}}));
  ASSERT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(json::parse(refused.body), json({{"error", "validation_error"}, {"error_description", "To Can not be empty"}}));

  auto sent = SendRelayed(Unique("relayed, no check"),
                          {{"to", "eve@example.test"}, {"content", "<p>x</p>"}, {"message_type", "passwordless"}});
  ASSERT_TRUE(sent);
  auto answered = SendRelayed(Unique("Re: no check"), {{"to", "carol@example.test"},
                                                       {"content", "<p>x</p>"},
                                                       {"qvx_message_id", parent.serial}});
  ASSERT_TRUE(answered);

  // A plain send queues its check 15 seconds later; one a relayed send queued would come
  // before it, so every check is in the queue soon after the plain send's.
  auto plain = Post("/api/emails/send", Form({{"to", "bob@example.test"}, {"subject", Unique("plain, checked")}}));
  ASSERT_EQ(plain.status, 201) << plain.body;
  // The 15 seconds of the plain send's delay plus three to spare.
  const auto last = std::chrono::steady_clock::now() + std::chrono::seconds(18);
  std::vector<jobs::EmailRequestEvent> queued;
  // The loop goes on after the first event until the time is up, each wait being the time that
  // remains. Stopping at the first one would hide a second check and make the count of one
  // meaningless.
  for (auto now = std::chrono::steady_clock::now(); now < last; now = std::chrono::steady_clock::now()) {
    auto check = checks.PopFor(std::chrono::duration_cast<std::chrono::milliseconds>(last - now));
    if (check) queued.push_back(*check);
  }
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].UserId, store::CurrentQvxUserId());
  EXPECT_EQ(queued[0].EmailAccountId, 0);
}

// A signed reply without any verified recipient is told in the log as encrypted, not as
// signed: only a signed reply to a verified recipient is.
TEST_F(RelaySendTest, ARelayedReplysEncryptionFailureIsLoggedAsItsRecipientsDecide) {
  // No recipient is verified: carol's key comes from the parent's row. The request asks for a
  // signature with a wrong passphrase, so encryption fails, and the wording of the log line shows
  // which case was chosen.
  const Parent parent = AddParent(false, "");
  ::testing::internal::CaptureStdout();
  auto reply = Post("/api/emails/send", Form({{"to", "carol@example.test"},
                                              {"subject", Unique("Re: bad passphrase")},
                                              {"content", "<p>x</p>"},
                                              {"is_encrypted", "1"},
                                              {"is_signed", "1"},
                                              {"passphrase", "not the passphrase"},
                                              {"qvx_message_id", parent.serial}}));
  // The capture ends before the checks, so that their own output reaches the console and the next
  // capture can start.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.status, 401) << reply.body;
  EXPECT_NE(out.find("qvxpgp.EncryptAndSignString running."), std::string::npos) << out;
  EXPECT_NE(out.find("Encryption error"), std::string::npos) << out;
  // "SignEncryption error" contains "Encryption error", so the check above would pass for either
  // wording. This line is what tells them apart.
  EXPECT_EQ(out.find("SignEncryption error"), std::string::npos) << out;
}

// The upload's outcome is logged once, by the upload, with the service's answer; a stored
// request that is not JSON fails with the decoder's error.
TEST_F(RelaySendTest, AnUploadLogsTheServicesAnswerOnceAndADecodingFailureAsSuch) {
  RunJobs<SendQvxEncryptedEmailTask>();  // what earlier tests left waiting
  auto copy = SendRelayed(Unique("logged refusal"),
                          {{"to", "carol@example.test"}, {"content", "<p>x</p>"}, {"message_type", "passwordless"}});
  ASSERT_TRUE(copy);
  test::FakeFault refusal;
  refusal.method = "POST";
  refusal.path = "encrypted_emails";
  refusal.status = 422;
  refusal.body = R"({"error":"quota_exceeded","error_description":"over the quota"})";
  R().fake->Script(refusal);
  ::testing::internal::CaptureStdout();
  {
    SendQvxEncryptedEmailTask job;  // one firing: the refused attempt alone
    (void)jobs::MsgQConsume(job);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> calls;
  // Gathers each log line from "API call POST" to its line end, then searches on from the next
  // character. Lines about other paths are left out, so further calls made by the job don't
  // disturb the count.
  for (std::size_t at = out.find("API call POST"); at != std::string::npos; at = out.find("API call POST", at + 1)) {
    std::string line = out.substr(at, out.find('\n', at) - at);
    if (line.find("encrypted_emails") != std::string::npos) calls.push_back(std::move(line));
  }
  // One line for the start and one for the failure. A third would mean that the outcome was logged
  // a second time higher up.
  ASSERT_EQ(calls.size(), 2u) << out;
  EXPECT_NE(calls[0].find("encrypted_emails started"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find("API call POST /encrypted_emails failed. code: 422 reason"), std::string::npos) << calls[1];
  EXPECT_NE(calls[1].find("over the quota"), std::string::npos) << calls[1];

  auto broken = SendRelayed(Unique("broken request"),
                            {{"to", "carol@example.test"}, {"content", "<p>x</p>"}, {"message_type", "passwordless"}});
  ASSERT_TRUE(broken);
  const auto meta = store::GetQvxEmailMetaByEmailId(broken->Id).value();
  // The copy and its job stay valid and only the request file is spoiled, so the failure arises
  // when the job decodes the file.
  ASSERT_TRUE(base::WriteFileAtomic(meta.RequestDataFilePath, "{not json").ok());
  ::testing::internal::CaptureStdout();
  RunJobs<SendQvxEncryptedEmailTask>();
  const std::string decode = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(decode.find("json decode failed"), std::string::npos) << decode;
  auto rows = Tasks("SendQvxEncryptedEmailTask");
  auto it = std::find_if(rows.begin(), rows.end(), [&](const store::Task& t) { return t.Input == EmailIdInput(broken->Id); });
  ASSERT_NE(it, rows.end());
  // "parse error" is the wording of the JSON library's own exception, so this shows that the
  // task's log keeps the decoder's message and not just a general failure.
  EXPECT_NE(it->Log.find("parse error"), std::string::npos) << it->Log;
}

// Three messages are brought to three different ends, and the sign-ins must tell them apart. Two
// have ended and must be left alone even after their task rows are gone; the third never finished
// and is taken up once. The failure events on the socket show how often each was handled.
TEST_F(RelaySendTest, SignInsTakeUpOnlyUploadsThatNeverFinished) {
  test::WsClient socket;
  ASSERT_TRUE(socket.Connect(W().port, "/websocket?access_token=" + W().token,
                             {{"Origin", "http://localhost:" + std::to_string(W().port)}}));
  ASSERT_EQ(socket.Read(), "\"\"\n");  // its own join: events from here on reach it
  const Parent parent = AddParent(false, "");
  auto reply_to_parent = [&](const std::string& subject) {
    return SendRelayed(subject, {{"to", "carol@example.test"},
                                 {"content", "<p>x</p>"},
                                 {"qvx_message_id", parent.serial},
                                 {"message_parent_id", parent.row.Identifier}});
  };
  // A reply whose upload got no answer: ended, its outcome unknown.
  auto unanswered = reply_to_parent(Unique("Re: unanswered"));
  ASSERT_TRUE(unanswered);
  test::FakeFault silent;
  silent.method = "POST";
  silent.path = "encrypted_replies";
  silent.kind = test::FakeFault::Kind::kNoAnswer;
  R().fake->Script(silent);
  RunJobs<SendQvxEncryptedEmailTask>();
  ASSERT_EQ(store::GetQvxEmailMetaByEmailId(unanswered->Id)->State, "posting");
  // A reply refused in each of its runs: ended, failed.
  auto refused = reply_to_parent(Unique("Re: refused"));
  ASSERT_TRUE(refused);
  test::FakeFault refusal;
  refusal.method = "POST";
  refusal.path = "encrypted_replies";
  refusal.status = 422;
  refusal.body = R"({"error":"quota_exceeded","error_description":"no"})";
  refusal.times = 3;
  R().fake->Script(refusal);
  for (int run = 0; run < 3; ++run) RunJobs<SendQvxEncryptedEmailTask>();
  // One request from the unanswered reply and three from the refused one. The same number is
  // checked at the end, so one more post by a sign-in would show.
  ASSERT_EQ(Received("POST", "/encrypted_replies").size(), 4u);
  // A message cut off while its upload was out, whose job went with the task rows: never
  // finished, so the next sign-in takes it up (and ends it without posting).
  auto cut_off = SendRelayed(Unique("cut off"), {{"to", "carol@example.test"}, {"content", "<p>x</p>"},
                                                 {"message_type", "passwordless"}});
  ASSERT_TRUE(cut_off);
  ASSERT_TRUE(store::Exec("UPDATE email_meta SET state = 'posting' WHERE email_id = ?", {store::Value(cut_off->Id)}).ok());
  ASSERT_TRUE(store::Exec("DELETE FROM task WHERE topic = 'SendQvxEncryptedEmailTask'").ok());

  // Two token refreshes, then a sign-in after a logout that deleted every task row.
  for (int signin = 0; signin < 3; ++signin) {
    // By the third round no task row is left to show that an upload has ended. That knowledge has
    // to come from elsewhere, or both finished replies would be queued again.
    if (signin == 2) {
      ASSERT_TRUE(store::Exec("DELETE FROM task").ok());
    }
    app::SweepRelayOutboxAtSignin();  // what each sign-in does after restarting the schedule
    // Several rounds after each sign-in give a job queued by mistake time to run and to send its
    // event or its post.
    for (int run = 0; run < 3; ++run) RunJobs<SendQvxEncryptedEmailTask>();
  }

  std::map<std::string, int> failed;
  // Reads until the socket has been quiet for 700 ms, which is taken as the end of the events.
  while (auto text = socket.Read(std::chrono::milliseconds(700))) {
    // With exceptions turned off, text that is not JSON gives a discarded value. The is_object
    // test skips it, along with frames that are plain strings.
    auto j = json::parse(*text, nullptr, false);
    if (j.is_object() && j.value("type", "") == "EMAIL_SEND_FAILED" && j["data"].is_object()) {
      ++failed[j["data"].value("identifier", "")];
    }
  }
  EXPECT_EQ(failed[unanswered->Identifier], 1);
  // One event for each of the three refused attempts, all sent before the first sign-in. An
  // identifier that never arrived would read as 0, because the map's operator[] creates the entry.
  EXPECT_EQ(failed[refused->Identifier], 3);
  EXPECT_EQ(failed[cut_off->Identifier], 1);
  EXPECT_EQ(Received("POST", "/encrypted_replies").size(), 4u);
  EXPECT_TRUE(Received("POST", "/encrypted_emails").empty());
}

// The content of 4096 characters is about four times the lowered limit. The check must come before
// storing, so that a refused message leaves no copy behind.
TEST_F(RelaySendTest, ACopyOverTheSizeLimitStoresNothing) {
  base::Configuration config = base::Config();
  config.MaxAttachmentSize = 0.001;  // about one kibibyte
  base::SetConfigForTesting(config);
  const std::string subject = Unique("too large");
  auto reply = Post("/api/emails/send", Form({{"to", "carol@example.test"},
                                              {"subject", subject},
                                              {"is_encrypted", "1"},
                                              {"message_type", "passwordless"},
                                              {"content", "<p>" + std::string(4096, 'x') + "</p>"}}));
  // The limit is raised again before the checks, since the configuration is shared by the whole
  // program and later sends would otherwise be refused.
  config.MaxAttachmentSize = 25;
  base::SetConfigForTesting(config);
  EXPECT_EQ(reply.status, 401);
  EXPECT_NE(reply.body.find("max_upload_limit"), std::string::npos) << reply.body;
  EXPECT_FALSE(CopyBySubject(subject));
}

}  // namespace
}  // namespace qvx::relay::testing

// The environment is registered before the run starts, and gtest takes ownership of it and deletes
// it. Its SetUp runs once before the first test and its TearDown once after the last, which is why
// the tests share one server, database and fake.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qvx::relay::testing::RelayEnvironment());
  return RUN_ALL_TESTS();
}
