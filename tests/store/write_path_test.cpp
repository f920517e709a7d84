// The store's write path: multi-statement operations as transactions, their files only after
// the commit, and find-or-create under concurrent writers.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "base/fs.hpp"
#include "net/http_client.hpp"
#include "net/tls_stream.hpp"
#include "store/changes.hpp"
#include "store/conversation.hpp"
#include "store/email.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/recipient.hpp"
#include "store/removal.hpp"
#include "store/threading.hpp"
#include "store_fixture.hpp"

namespace qvx::store {
namespace {

namespace fs = std::filesystem;

std::int64_t Count(const std::string& table) { return *QueryCount("SELECT count(*) AS total FROM " + table); }

class WritePathTest : public testing::StoreTest {
 protected:
  // One message in one folder of account 1 with everything that hangs on it: content record
  // and part files, send state and request file, a participant, an attachment, a conversation.
  void SeedMessage() {
    QvxEmailConversation conv;
    conv.EmailAccountId = 1;
    conv.ConversationID = NewConversationKey();
    ASSERT_TRUE(AddQvxEmailConversation(conv).ok());
    QvxEmailConversationFolder cf{0, conv.Id, 1, 3, 100};
    ASSERT_TRUE(CreateOrUpdateQvxEmailConversationFolder(cf).ok());

    copy_.EmailAccountId = 1;
    copy_.FolderId = 3;
    copy_.MessageId = "m@x";
    copy_.Identifier = "copy1";
    copy_.ConversationID = conv.Id;
    ASSERT_TRUE(AddQvxEmail(copy_).ok());

    QvxEmailData d;
    d.EmailAccountId = 1;
    d.MessageId = "m@x";
    d.Identifier = "content1";
    d.PlainTextMessageFileName = parts::PlainTextPath(kDir, d.Identifier);
    d.HtmlMessageFileName = parts::HtmlPath(kDir, d.Identifier);
    ASSERT_TRUE(parts::WritePartFile(d.PlainTextMessageFileName, "text").ok());
    ASSERT_TRUE(parts::WritePartFile(d.HtmlMessageFileName, "<p>html</p>").ok());
    auto attachment = parts::WriteAttachmentFile(kDir, d.Identifier, "a.pdf", "pdf");
    ASSERT_TRUE(attachment.ok());
    ASSERT_TRUE(AddQvxEmailData(d).ok());
    data_ = d;

    QvxEmailMeta meta;
    meta.EmailId = copy_.Id;
    meta.RequestDataFilePath = parts::RequestPath(kDir, copy_.Identifier);
    ASSERT_TRUE(parts::WritePartFile(meta.RequestDataFilePath, "{}").ok());
    ASSERT_TRUE(AddQvxEmailMeta(meta).ok());

    auto user = FirstOrCreateEmailUser(0, "a@x", "A");
    ASSERT_TRUE(user.ok());
    RecipientEmail r;
    r.MessageId = "m@x";
    r.EmailUserId = user->Id;
    r.RecipientType = "From";
    ASSERT_TRUE(FirstOrCreateRecipientEmail(r).ok());
    EmailAttachment att;
    att.EmailId = copy_.Id;
    att.MessageId = "m@x";
    att.EmailAccountId = copy_.EmailAccountId;
    att.AttachmentPath = *attachment;
    ASSERT_TRUE(AddEmailAttachment(att).ok());

    files_ = {data_.PlainTextMessageFileName, data_.HtmlMessageFileName, meta.RequestDataFilePath,
              parts::AttachmentFolder(kDir, data_.Identifier)};
  }

  std::int64_t RowsOfTheMessage() {
    std::int64_t n = 0;
    for (const char* t : {"email", "qvx_email_data", "email_meta", "recipient_email", "email_attachment",
                          "qvx_email_conversations", "qvx_email_conversation_folders"}) {
      n += Count(t);
    }
    return n;
  }

  static constexpr const char* kDir = "ACCOUNT";
  QvxEmail copy_;
  QvxEmailData data_;
  std::vector<std::string> files_;
};

TEST_F(WritePathTest, AFailedRemovalRemovesNoRowAndNoFile) {
  SeedMessage();
  const std::int64_t rows = RowsOfTheMessage();
  ASSERT_EQ(rows, 7);

  // The copy's own delete fails after the content record, send state and shared rows went.
  ASSERT_TRUE(ExecScript("CREATE TRIGGER refuse BEFORE DELETE ON email BEGIN SELECT RAISE(ABORT, 'refused'); END").ok());
  auto failed = DeleteSingleQvxEmailData(kDir, copy_);
  EXPECT_FALSE(failed.status.ok());
  EXPECT_FALSE(failed.conversation_removed);
  EXPECT_EQ(RowsOfTheMessage(), rows);
  for (const auto& f : files_) EXPECT_TRUE(fs::exists(f)) << f;
  ASSERT_TRUE(ExecScript("DROP TRIGGER refuse").ok());

  // Inside a caller's transaction that then fails, the files wait for a commit that never comes.
  auto outer = InTransaction([&]() -> Status {
    auto r = DeleteSingleQvxEmailData(kDir, copy_);
    EXPECT_TRUE(r.status.ok());
    EXPECT_TRUE(r.conversation_removed);
    return base::MakeError("caller gives up");
  });
  EXPECT_FALSE(outer.ok());
  EXPECT_EQ(RowsOfTheMessage(), rows);
  for (const auto& f : files_) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST_F(WritePathTest, FilesGoAfterTheRowsAndAFailingFileLeavesNoRow) {
  SeedMessage();
  // The HTML part cannot be removed (a folder with something in it stands at its path).
  fs::remove(data_.HtmlMessageFileName);
  fs::create_directories(data_.HtmlMessageFileName + "/inside");
  auto r = DeleteSingleQvxEmailData(kDir, copy_);
  EXPECT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_TRUE(r.conversation_removed);
  EXPECT_EQ(RowsOfTheMessage(), 0);
  EXPECT_TRUE(fs::exists(data_.HtmlMessageFileName));
  for (const auto& f : files_) {
    if (f != data_.HtmlMessageFileName) {
      EXPECT_FALSE(fs::exists(f)) << f;
    }
  }
}

TEST_F(WritePathTest, TwoThreadsStoringTheSameMessageLeaveOneRowEach) {
  constexpr int kMessages = 60;
  std::barrier start(2);
  std::atomic<int> failures{0};
  // Each thread stores every message into its own folder (an inbox and an all-mail folder
  // fetched at once): content record if missing, conversation, copy, participants.
  auto store = [&](std::int64_t folder) {
    start.arrive_and_wait();
    for (int i = 0; i < kMessages; ++i) {
      const std::string id = "msg" + std::to_string(i) + "@x";
      // Participants straight through the store's own find-or-create.
      for (const auto& [address, role] : {std::pair{"alice@x", "From"}, std::pair{"bob@x", "To"}}) {
        auto user = FirstOrCreateEmailUser(0, address, address);
        if (!user) {
          ++failures;
          continue;
        }
        RecipientEmail r;
        r.MessageId = id;
        r.EmailUserId = user->Id;
        r.RecipientType = role;
        if (!FirstOrCreateRecipientEmail(r)) ++failures;
      }
      // Threading and storing the copy as one transaction of the caller.
      auto s = InTransaction([&]() -> Status {
        if (!GetQvxEmailDataByMessageId(1, id)) {
          QvxEmailData d;
          d.EmailAccountId = 1;
          d.MessageId = id;
          if (auto a = AddQvxEmailData(d); !a) return a.error();
        }
        MailHeaders h{{"Message-ID", "<" + id + ">"}, {"From", "alice@x"}, {"To", "bob@x"}};
        auto conv = getConversationID(1, folder, h, "Subject " + std::to_string(i));
        if (!conv) return conv.error();
        QvxEmail e;
        e.EmailAccountId = 1;
        e.FolderId = folder;
        e.MessageId = id;
        e.ConversationID = *conv;
        if (auto a = AddQvxEmail(e); !a) return a.error();
        return {};
      });
      if (!s) ++failures;
    }
  };
  std::thread a(store, 1), b(store, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("email_user"), 2);
  EXPECT_EQ(Count("recipient_email"), 2 * kMessages);
  EXPECT_EQ(Count("qvx_email_data"), kMessages);
  EXPECT_EQ(Count("qvx_email_conversations"), kMessages);
  EXPECT_EQ(Count("email"), 2 * kMessages);
  EXPECT_EQ(Count("qvx_email_conversation_folders"), 2 * kMessages);
  // Both copies of a message share its conversation, which counted both.
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM (SELECT message_id FROM email GROUP BY message_id "
                        "HAVING count(DISTINCT conversation_id) != 1)"),
            0);
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM qvx_email_conversations WHERE num_messages != 2"), 0);
}

TEST_F(WritePathTest, NestedTransactionsUndoOnlyTheirOwnWrites) {
  auto s = InTransaction([&]() -> Status {
    QvxEmailConversation kept;
    kept.ConversationID = "kept";
    if (auto a = AddQvxEmailConversation(kept); !a) return a.error();
    auto inner = InTransaction([&]() -> Status {
      QvxEmailConversation dropped;
      dropped.ConversationID = "dropped";
      if (auto a = AddQvxEmailConversation(dropped); !a) return a.error();
      return base::MakeError("inner step fails");
    });
    EXPECT_FALSE(inner.ok());
    return {};  // the outer work goes on and commits
  });
  ASSERT_TRUE(s.ok()) << s.error().message;
  auto rows = Query("SELECT conversation_id FROM qvx_email_conversations");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0].AsText(), "kept");
}

// Announced changes reach the listener only once their writes are committed, in the order
// they were announced; a rolled-back transaction or savepoint announces nothing.
TEST_F(WritePathTest, ChangesReachTheListenerAfterCommitAndNeverAfterRollback) {
  std::vector<std::string> heard;
  CloseDatabase();
  ASSERT_TRUE(OpenDatabaseAt(home_.path() + "/changes.sqlite", [&](const Change& c) {
                if (auto* removed = std::get_if<EmailRemoved>(&c.kind)) heard.push_back(removed->identifier);
              }).ok());
  Announce(EmailRemoved{"outside"});
  EXPECT_EQ(heard, std::vector<std::string>{"outside"});
  heard.clear();

  auto s = InTransaction([&]() -> Status {
    Announce(EmailRemoved{"first"});
    (void)InTransaction([&]() -> Status {
      Announce(EmailRemoved{"undone"});
      return base::MakeError("inner step fails");
    });
    Announce(EmailRemoved{"second"});
    EXPECT_TRUE(heard.empty()) << "nothing is heard before the commit";
    return {};
  });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));

  heard.clear();
  (void)InTransaction([&]() -> Status {
    Announce(EmailRemoved{"rolled back"});
    return base::MakeError("fails");
  });
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(OpenDatabaseAt(home_.path() + "/other.sqlite", ChangeListener{}).ok())
      << "a database without a listener does not open";
}

// A full disk during a copy's insert makes the engine end the whole transaction. The work
// that goes on after the failure must not be committed on its own.
TEST_F(WritePathTest, WritesAfterTheEngineEndedTheTransactionAreRefused) {
  auto pages = Query("PRAGMA page_count");
  ASSERT_TRUE(pages.ok());
  const std::int64_t full = pages->rows.at(0).at(0).AsInt();
  bool disk_full = false;
  auto s = InTransaction([&]() -> Status {
    // The page limit is the writer's own setting; it is read back through the transaction's
    // connection, so it takes effect on the statements below.
    if (auto q = Query("PRAGMA max_page_count = " + std::to_string(full)); !q) return q.error();
    for (int i = 0; i < 200 && !disk_full; ++i) {
      QvxEmail e;
      e.EmailAccountId = 1;
      e.FolderId = 1;
      e.MessageId = "full" + std::to_string(i) + "@x";
      e.Subject = std::string(2000, 'x');
      disk_full = !AddQvxEmail(e).ok();
    }
    (void)Query("PRAGMA max_page_count = 1073741823");
    QvxEmailConversation after;
    after.ConversationID = "after the failure";
    auto a = AddQvxEmailConversation(after);
    EXPECT_FALSE(a.ok()) << "a write after the engine's rollback went through";
    return {};
  });
  ASSERT_TRUE(disk_full);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Count("qvx_email_conversations"), 0);
  EXPECT_EQ(Count("email"), 0);
}

TEST_F(WritePathTest, FindOrCreateStepsInsideACallersTransactionGoWithIt) {
  // Inside a transaction the find-or-create steps and threading join it: the caller's rollback
  // takes their rows too, and a later commit keeps them.
  auto store = [&](bool fail) {
    return InTransaction([&]() -> Status {
      auto user = FirstOrCreateEmailUser(0, "alice@x", "Alice");
      if (!user) return user.error();
      RecipientEmail r;
      r.MessageId = "m@x";
      r.EmailUserId = user->Id;
      r.RecipientType = "From";
      if (auto a = FirstOrCreateRecipientEmail(r); !a) return a.error();
      auto conv = getConversationID(1, 1, {{"Message-ID", "<m@x>"}, {"From", "alice@x"}}, "Hello");
      if (!conv) return conv.error();
      if (fail) return base::MakeError("the copy could not be stored");
      return {};
    });
  };
  EXPECT_FALSE(store(true).ok());
  for (const char* table : {"email_user", "recipient_email", "qvx_email_conversations", "qvx_email_conversation_folders"})
    EXPECT_EQ(Count(table), 0) << table;
  ASSERT_TRUE(store(false).ok());
  ASSERT_TRUE(store(false).ok());  // found, not created again
  EXPECT_EQ(Count("email_user"), 1);
  EXPECT_EQ(Count("recipient_email"), 1);
  EXPECT_EQ(Count("qvx_email_conversation_folders"), 2);
}

// A network call that starts inside a transaction would keep every other writer waiting for
// its peer: the test builds stop the process there. Outside a transaction the call goes ahead
// (here to a closed port, so it fails).
TEST_F(WritePathTest, ANetworkCallStartedInsideATransactionStopsTheProcess) {
  net::HttpRequest request;
  request.url = "http://127.0.0.1:9/";
  request.timeout = std::chrono::seconds(5);
  net::DialOptions dial;
  dial.host = "127.0.0.1";
  dial.port = 9;
  dial.transport = net::Transport::kPlain;
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"HTTP request", [&] { EXPECT_FALSE(net::Perform(request).ok()); }},
      {"connection", [&] { EXPECT_FALSE(net::TlsStream::Dial(dial).ok()); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    call();
    EXPECT_DEATH((void)InTransaction([&] {
                   call();
                   return Status{};
                 }),
                 "network call \\(" + what + "\\) started while this thread holds the store's writer");
  }
}

}  // namespace
}  // namespace qvx::store
