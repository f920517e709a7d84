#pragma once
// A signed-in user with one account against a private Dovecot (folders synchronised, plus an
// "Archive" mailbox), a second IMAP session to read every outcome, and the interface events
// recorded from the hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "actions/actions.hpp"
#include "base/ids.hpp"
#include "jobs/background.hpp"
#include "net/imap_client.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/oauth_access_token.hpp"
#include "store/qvx_user.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "support/event_hub_runner.hpp"
#include "support/recording_socket.hpp"
#include "support/request_queue_recorder.hpp"
#include "support/temp_home.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"
#include "web/hub.hpp"

namespace qvx::actions::testing {

inline constexpr std::int64_t kUser = 42;
inline constexpr std::int64_t kOtherUser = 43;

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetUpUserFolders();
    auto s = store::OpenDatabaseAt(home_.path() + "/test.sqlite", qvx::store::DropChanges);
    ASSERT_TRUE(s.ok()) << s.error().message;
    sync::DeleteAllImapConnectionPools();
    // No socket reads the hub here: a refused login that synchronisation (also on behalf of an
    // action) reports tells the interface nothing; the store's changes are dropped.
    test::KeepEventHubRunning();
    store::QvxUser user;
    user.QvxId = kUser;
    user.IsQvxUser = 1;
    ASSERT_TRUE(store::AddQvxUser(user).ok());
    store::OauthAccessToken t;
    t.Id = 1;
    t.ResourceOwnerId = kUser;
    t.CreatedAt = 0;
    t.ExpiresIn = 1LL << 40;
    store::SetCurrentOauthAccessToken(t);
    // The interface events are recorded as the hub hands them to a socket.
    socket_name_ = "actions-test-" + std::to_string(++sockets_);
    ASSERT_TRUE(web::EventHub().Subscribe({socket_name_, socket_}));
    // The hub takes the socket on its own thread: once a published event reaches it, every
    // later one does.
    for (int i = 0; i < 500 && socket_->Messages().empty(); ++i) {
      PublishFlush("subscribed");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(socket_->Messages().empty());

    std::string error;
    const auto options = ServerOptions();
    server_ = qvx::testing::DovecotServer::Start(&error, options);
    ASSERT_NE(server_, nullptr) << error;
    ::setenv("QVX_EXTRA_CA_FILE", server_->ca_file().c_str(), 1);
    peer_ = Peer("alice", "alicepw");
    ASSERT_NE(peer_, nullptr);
    account_ = AddAccount("alice", kUser, server_->imaps_port(), "SSL/TLS");
    auto settings = store::GetEmailSettingsByEmailAccountId(account_.Id);
    ASSERT_TRUE(settings.ok());
    if (!options.prefix.empty()) {
      // The full run, which finds the roles and creates the missing role folders.
      ASSERT_TRUE(sync::SyncFolders(sync_services_, account_, *settings).ok());
      sync::WaitForBackgroundFolderSyncs();
      return;
    }
    if (!options.archive) {
      ASSERT_TRUE(peer_->Create("Archive").ok());
    }
    ASSERT_TRUE(sync::JustSyncFolders(sync_services_, account_, *settings).ok());
  }

  // The server a test case runs against.
  virtual qvx::testing::DovecotOptions ServerOptions() const { return {}; }

  void TearDown() override {
    (void)jobs::StopBackgroundRuns(std::chrono::seconds(30));
    sync::WaitForMessageTasks();
    sync::DeleteAllImapConnectionPools();
    web::EventHub().Leave(socket_name_);
    store::ClearOauthAccessToken();
    ::unsetenv("QVX_EXTRA_CA_FILE");
    store::CloseDatabase();
  }

  bool HasEvent(const std::string& line) {
    const auto events = Events();
    return std::find(events.begin(), events.end(), line) != events.end();
  }
  static void PublishFlush(const std::string& marker) {
    web::Event flush;
    flush.Content = {{"type", "TEST_FLUSH"}, {"data", marker}};
    web::Publish(std::move(flush));
  }
  // The events the socket received so far, once those sent before the call have reached it:
  // "EMAIL_REMOVE <identifier>", "CONVERSATION_REMOVE <key>", "EMAIL <identifier>", and the
  // bare type of any other.
  std::vector<std::string> Events() {
    const std::string marker = "flush-" + std::to_string(++flushes_);
    PublishFlush(marker);
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      out.clear();
      bool flushed = false;
      for (const auto& text : socket_->Messages()) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) continue;
        const std::string type = j.value("type", "");
        if (type == "TEST_FLUSH") {
          flushed = flushed || j["data"] == marker;
          continue;
        }
        if (type == "EMAIL_REMOVE" || type == "CONVERSATION_REMOVE") {
          out.push_back(type + " " + j["data"].get<std::string>());
        } else if (type == "EMAIL") {
          out.push_back(type + " " + j["data"].value("identifier", "?"));
        } else {
          out.push_back(type);
        }
      }
      if (flushed) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the events did not reach the socket";
    return out;
  }

  std::unique_ptr<net::imap::ImapClient> Peer(const std::string& user, const std::string& password) {
    net::imap::ClientOptions o;
    o.host = "localhost";
    o.port = server_->imaps_port();
    auto c = net::imap::ImapClient::Dial(o);
    EXPECT_TRUE(c.ok()) << c.error().message;
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->Login(user, password).ok());
    return std::move(*c);
  }

  store::EmailAccount AddAccount(const std::string& user, std::int64_t owner, int port, const std::string& security) {
    store::EmailAccount a;
    a.EmailAccountEmail = user + "@example.org";
    a.EmailAccountQvxUserId = owner;
    a.EmailAccountEnabled = 1;
    a.EmailAccountIsPrimary = owner == kUser && user == "alice" ? 1 : 0;
    a.ConversationViewEnabled = false;
    EXPECT_TRUE(store::AddEmailAccount(a).ok());
    store::EmailSettings s;
    s.EmailAccountId = a.Id;
    s.EmailAddress = a.EmailAccountEmail;
    s.IncomingUsername = user;
    s.IncomingPassword = user + "pw";  // a stored secret that is no armored message is read as it is
    s.IncomingServerType = "imap";
    s.IncomingServerHost = "localhost";
    s.IncomingServerPort = port;
    s.IncomingSecurityType = security;
    s.IsAuthenticated = 1;
    EXPECT_TRUE(store::AddEmailSettings(s).ok());
    return a;
  }

  store::EmailFolder Folder(const std::string& full_name, const store::EmailAccount* account = nullptr) {
    const auto& a = account ? *account : account_;
    for (auto& f : store::GetAllEmailFolders(a.EmailAccountQvxUserId, a.Id, "")) {
      if (f.FullName == full_name) return f;
    }
    ADD_FAILURE() << "no folder " << full_name;
    return {};
  }

  // Appends a message with that Message-ID to the mailbox (through the peer) and stores its
  // row; returns the row.
  store::QvxEmail AddMessage(const std::string& mailbox, const std::string& message_id, bool with_uid = true,
                             std::int64_t conversation = 0, net::imap::ImapClient* peer = nullptr,
                             const store::EmailAccount* account = nullptr) {
    auto* p = peer ? peer : peer_.get();
    const auto& a = account ? *account : account_;
    const std::string text = "From: a@example.org\r\nTo: alice@example.org\r\nSubject: " + message_id +
                             "\r\nMessage-ID: <" + message_id + ">\r\n\r\nbody\r\n";
    auto r = p->Append(mailbox, {}, std::nullopt, text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    store::QvxEmail e;
    e.Identifier = base::NewUniqueId();
    e.UniqueIdentifier = with_uid && r.ok() ? std::to_string(r->Uid) : "";
    e.FolderId = Folder(mailbox, &a).Id;
    e.EmailAccountId = a.Id;
    e.QvxUserId = a.EmailAccountQvxUserId;
    e.MessageId = message_id;
    e.Subject = message_id;
    e.ConversationID = conversation;
    e.TimeSent = 1700000000;
    EXPECT_TRUE(store::AddQvxEmail(e).ok());
    // Its content record, which the interface's list item shows.
    if (!store::GetQvxEmailDataByMessageId(a.Id, message_id).ok()) {
      store::QvxEmailData d;
      d.EmailAccountId = a.Id;
      d.QvxUserId = a.EmailAccountQvxUserId;
      d.MessageId = message_id;
      d.Identifier = base::NewUniqueId();
      d.Subject = message_id;
      d.FromEmailAddress = "a@example.org";
      d.TimeSent = e.TimeSent;
      EXPECT_TRUE(store::AddQvxEmailData(d).ok());
    }
    return e;
  }

  // UIDs in the mailbox whose Message-ID header is that one, read by the peer; each with its flags.
  std::vector<std::vector<std::string>> Copies(const std::string& mailbox, const std::string& message_id,
                                               net::imap::ImapClient* peer = nullptr) {
    auto* p = peer ? peer : peer_.get();
    EXPECT_TRUE(p->Select(mailbox, true).ok());
    net::imap::SearchCriteria c;
    c.Header.emplace_back("Message-ID", message_id);
    auto uids = p->UidSearch(c);
    EXPECT_TRUE(uids.ok());
    std::vector<std::vector<std::string>> out;
    if (!uids.ok() || uids->empty()) return out;
    EXPECT_TRUE(p->UidFetch(net::imap::SeqSet::Of(*uids), {"FLAGS"}, [&](net::imap::Message m) {
                   out.push_back(m.Flags.value_or(std::vector<std::string>{}));
                 }).ok());
    return out;
  }
  static bool Has(const std::vector<std::string>& flags, const std::string& flag) {
    for (const auto& f : flags) {
      if (f == flag) return true;
    }
    return false;
  }

  test::TempHome home_;
  // Synchronisation's services (no OAuth account or relayed copy here) and what it queues.
  const sync::SyncServices sync_services_{};
  test::RequestQueueRecorder queues_;
  std::unique_ptr<qvx::testing::DovecotServer> server_;
  std::unique_ptr<net::imap::ImapClient> peer_;
  store::EmailAccount account_;
  std::shared_ptr<test::RecordingSocket> socket_ = std::make_shared<test::RecordingSocket>();
  std::string socket_name_;
  static inline int sockets_ = 0;
  int flushes_ = 0;
};

}  // namespace qvx::actions::testing
