// Threading of a first synchronisation against a real Dovecot: the messages of one thread,
// spread over INBOX and Sent and stored newest first, end in one conversation.
#include <chrono>
#include <string>

#include "base/config.hpp"
#include "net/imap_client.hpp"
#include "store/conversation.hpp"
#include "store/email.hpp"
#include "support/local_signin.hpp"
#include "sync/messages.hpp"
#include "sync_fixture.hpp"

namespace qvx::sync::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBob = "\"Bob Example\" <bob@example.org>";
constexpr const char* kAlice = "alice@example.org";

std::string Message(const std::string& from, const std::string& to, const std::string& subject, const std::string& date,
                    const std::string& message_id, const std::string& references = "",
                    const std::string& in_reply_to = "") {
  std::string m = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: " + date +
                  "\r\nMessage-ID: <" + message_id + ">\r\n";
  if (!in_reply_to.empty()) m += "In-Reply-To: <" + in_reply_to + ">\r\n";
  if (!references.empty()) m += "References: " + references + "\r\n";
  return m + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee you there.\r\n";
}

class ThreadingSyncTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    base::SetRuntimeKey("qvx_mail_dir", home_.path() + "/mail");
    test::SignInLocalUser(kUser);
  }

  void TearDown() override {
    DeleteAllEmailAccountImapIdleConnection();
    store::ClearOauthAccessToken();
    WaitForImapIdleThreads();
    WaitForMessageTasks();
    SyncTest::TearDown();
  }

  // The account with its folder rows, made while nobody is signed in (no IDLE watch starts).
  store::EmailAccount Ready() {
    auto a = AddAccount();
    store::ClearOauthAccessToken();
    EXPECT_TRUE(JustSyncFolders(services_, a, Settings(a)).ok());
    WaitForImapIdleThreads();
    test::SignInLocally(kUser);
    return a;
  }

  void Append(const std::string& folder, const std::string& message) {
    net::imap::ClientOptions o;
    o.host = "localhost";
    o.port = server_->imaps_port();
    auto c = net::imap::ImapClient::Dial(o);
    ASSERT_TRUE(c.ok()) << c.error().message;
    ASSERT_TRUE((*c)->Login("alice", "alicepw").ok());
    ASSERT_TRUE((*c)->Append(folder, {"\\Seen"}, std::nullopt, message).ok());
  }

  void Sync(const store::EmailAccount& a, const std::string& folder) {
    auto f = Folder(a, folder);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(SyncEmails(services_, a, Settings(a), {*f}, {}).ok());
    WaitForMessageTasks();
  }

  std::int64_t ConversationOf(const store::EmailAccount& a, const std::string& message_id) {
    auto copy = store::GetQvxEmailByMessageId(a.Id, message_id);
    EXPECT_TRUE(copy.ok()) << message_id;
    return copy.ok() ? copy->ConversationID : -1;
  }
};

// Bob writes, Alice answers from Sent, Bob answers again with full References. INBOX is
// stored newest first, so Bob's second message starts the conversation and his first one,
// which carries no References, arrives after it; Alice's answer comes last with Sent.
TEST_F(ThreadingSyncTest, AThreadStoredNewestFirstIsOneConversation) {
  ASSERT_TRUE(Start());
  Append("INBOX", Message(kBob, kAlice, "Lunch", "Tue, 14 Nov 2023 10:00:00 +0000", "lunch-1@example.org"));
  Append("Sent", Message(kAlice, kBob, "Re: Lunch", "Tue, 14 Nov 2023 10:30:00 +0000", "lunch-2@example.org",
                         "<lunch-1@example.org>", "lunch-1@example.org"));
  Append("INBOX", Message(kBob, kAlice, "Re: Lunch", "Tue, 14 Nov 2023 11:00:00 +0000", "lunch-3@example.org",
                          "<lunch-1@example.org> <lunch-2@example.org>", "lunch-2@example.org"));
  auto a = Ready();
  Sync(a, "INBOX");
  Sync(a, "Sent");

  const auto c = ConversationOf(a, "lunch-3@example.org");
  ASSERT_GT(c, 0);
  EXPECT_EQ(ConversationOf(a, "lunch-1@example.org"), c);
  EXPECT_EQ(ConversationOf(a, "lunch-2@example.org"), c);
  auto conversation = store::GetQvxEmailConversationById(c);
  ASSERT_TRUE(conversation.ok());
  // The second and third copy joined by References, each adding one.
  EXPECT_EQ(conversation->NumMessages, 3);
  EXPECT_EQ(conversation->Subject, "Lunch");
}

}  // namespace
}  // namespace qvx::sync::testing
