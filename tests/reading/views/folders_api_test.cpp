// The folder list and folder administration routes, through the local server, against a
// private Dovecot ("/" and "." as hierarchy delimiter).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "actions/actions.hpp"
#include "app/web/web_fixture.hpp"
#include "base/encoding.hpp"
#include "net/imap_client.hpp"
#include "reading/folder_list_api.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "support/dovecot/account_settings.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "sync/sync.hpp"

namespace qvx::reading {
namespace {

using app::testing::WebEnvironment;
using nlohmann::json;

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new WebEnvironment);

// Fixture for the folder routes. One web server serves all tests of the process, while each test
// has its own user, sign-in and Dovecot. StartAccount is called by the test itself so that it can
// choose the server's options; after that, Call goes through the routes, Row reads the stored
// folder and OnServer asks Dovecot.
class FoldersApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so each test gets a new user, starting with 5001. Rows left by earlier tests then
    // belong to other users and do not show up in this one's results.
    static std::int64_t next_user = 5000;
    user_ = ++next_user;
    token_ = app::testing::AddSignin(user_, base::NowUnix(), 3600);
  }
  void TearDown() override {
    // Background syncs may still use pooled connections, so they have to end before the pools are
    // deleted. Dovecot runs through both steps, because server_ is destroyed after TearDown.
    sync::WaitForBackgroundFolderSyncs();
    sync::DeleteAllImapConnectionPools();
    ::unsetenv("QVX_EXTRA_CA_FILE");
  }

  // Dovecot, alice's account for the user (enabled, primary) and its folder rows.
  void StartAccount(const qvx::testing::DovecotOptions& options = {}) {
    std::string error;
    server_ = qvx::testing::DovecotServer::Start(&error, options);
    ASSERT_NE(server_, nullptr) << error;
    ::setenv("QVX_EXTRA_CA_FILE", server_->ca_file().c_str(), 1);
    // The address holds the user id and so differs from test to test, while the Dovecot login
    // stays "alice".
    account_.EmailAccountEmail = "alice" + std::to_string(user_) + "@example.org";
    account_.EmailAccountQvxUserId = user_;
    account_.EmailAccountEnabled = 1;
    account_.EmailAccountIsPrimary = 1;
    // The account is added first because the settings row refers to its id. The folder sync comes
    // last, as it needs both, and it writes the rows that Row finds.
    ASSERT_TRUE(store::AddEmailAccount(account_).ok());
    auto s = test::DovecotImapSettings(account_.Id, account_.EmailAccountEmail, "alice", server_->imaps_port());
    ASSERT_TRUE(store::AddEmailSettings(s).ok());
    ASSERT_TRUE(sync::JustSyncFolders(sync_services_, account_, s).ok());
  }

  // Sends a request as the signed-in user. The form type is declared only when there is a form, so
  // GET and DELETE calls carry the account in the target.
  test::HttpReply Call(const std::string& method, const std::string& target, const std::string& form = "") {
    test::HeaderList h = {{"Authorization", "Bearer " + token_}};
    if (!form.empty()) h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return test::HttpCall(WebEnvironment::Port(), method, target, h, form);
  }
  std::string Acct() const { return "email_account_id=" + std::to_string(account_.Id); }

  // Asks Dovecot over a connection of its own, so the answer does not depend on the stored folder
  // rows. When connecting or logging in fails the list is empty, and OnServer then returns false.
  std::vector<std::string> ServerMailboxes() {
    net::imap::ClientOptions o;
    o.host = "localhost";
    o.port = server_->imaps_port();
    auto c = net::imap::ImapClient::Dial(o);
    std::vector<std::string> names;
    if (!c.ok() || !(*c)->Login("alice", "alicepw").ok()) return names;
    auto list = (*c)->List("", "*");
    if (list.ok()) {
      for (const auto& mb : *list) names.push_back(mb.Name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  bool OnServer(const std::string& name) {
    auto all = ServerMailboxes();
    return std::find(all.begin(), all.end(), name) != all.end();
  }
  // Returns a default row when nothing matches. Its Id is 0, which is how a test checks that a
  // folder is gone.
  store::EmailFolder Row(const std::string& full_name) {
    for (auto& f : store::GetAllEmailFolders(user_, account_.Id, "")) {
      if (f.FullName == full_name) return f;
    }
    return {};
  }

  const sync::SyncServices sync_services_ = app::SyncServicesOfRooms();
  std::int64_t user_ = 0;
  std::string token_;
  store::EmailAccount account_;
  std::unique_ptr<qvx::testing::DovecotServer> server_;
};

// Parses without exceptions: a body that is not JSON becomes a discarded value, which compares
// unequal to the expected object.
json Body(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }

TEST_F(FoldersApiTest, ListEndsWithTheEncryptedRecordUnlessOnlyParents) {
  StartAccount();
  auto all = Body(Call("GET", "/api/folders"));  // the primary account
  ASSERT_TRUE(all["folders"].is_array());
  ASSERT_GE(all["folders"].size(), 5u);
  const json& last = all["folders"].back();
  EXPECT_EQ(last["identifier"], kEncryptedFolderIdentifier);
  // The fixed identifier follows the same rule as that of a real folder, the MD5 of its full name.
  EXPECT_EQ(last["identifier"], base::Md5Hex("Encrypted"));
  EXPECT_EQ(last["ordering"], 6);
  EXPECT_EQ(last["folder_type"], "encrypted");
  EXPECT_EQ(last["folder_email_account_id"], account_.Id);
  EXPECT_EQ(last["mail_count"], 0);
  EXPECT_EQ(last["expanded"], 0);
  EXPECT_EQ(all["folders"].front()["folder_type"], "inbox");

  auto parents = Body(Call("GET", "/api/folders?only_parents=1&" + Acct()));
  // Exactly one entry fewer: the encrypted record is left out and the number of other folders
  // stays the same.
  EXPECT_EQ(parents["folders"].size(), all["folders"].size() - 1);
  EXPECT_NE(parents["folders"].back()["folder_type"], "encrypted");

  // Another user's view of an account without folders: an empty list, no record.
  auto none = Body(Call("GET", "/api/folders?email_account_id=999999"));
  EXPECT_EQ(none, json::parse(R"({"folders": []})"));
}

TEST_F(FoldersApiTest, CreateMoveRenameAndRemoveFollowTheServer) {
  StartAccount();
  const std::string inbox = Row("INBOX").Identifier;

  // A missing name is answered with 401 and an error text, while a name the mail server refuses
  // gives 400 further down.
  auto r = Call("POST", "/api/folders", "name=&" + Acct());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Body(r), json::parse(R"({"error":"Validation","error_description":"Folder name is required"})"));
  // The inbox exists but may not be a parent, hence 403. An unknown parent gives 404 instead.
  r = Call("POST", "/api/folders", "name=Work&parent=" + inbox + "&" + Acct());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Body(r)["error_description"], "Invalid parent folder");
  r = Call("POST", "/api/folders", "name=Work&parent=nosuchfolder&" + Acct());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error_description"], "Parent folder not found");

  r = Call("POST", "/api/folders", "name=Work");  // the primary account
  ASSERT_EQ(r.status, 201) << r.body;
  const json work = Body(r)["folders"][0];
  EXPECT_EQ(work["full_name"], "Work");
  EXPECT_EQ(work["ordering"], 6);
  EXPECT_EQ(work["folder_type"], "unknown");
  // The parent is given by identifier, and the route builds the full path from it: "2024" under
  // "Work" becomes "Work/2024" on the server.
  r = Call("POST", "/api/folders", "name=2024&parent=" + work["identifier"].get<std::string>() + "&" + Acct());
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string child = Body(r)["folders"][0]["identifier"];
  EXPECT_TRUE(OnServer("Work/2024"));
  // The server refuses an existing name: its text comes back.
  r = Call("POST", "/api/folders", "name=Work&" + Acct());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "Validation");

  // Same name, same parent: nothing is sent.
  EXPECT_EQ(Call("PUT", "/api/folders/" + child, "name=2024&parent=" + work["identifier"].get<std::string>() + "&" +
                                                     Acct()).status,
            204);
  EXPECT_TRUE(OnServer("Work/2024"));
  // Without a parent the child moves to the top level under its own name.
  EXPECT_EQ(Call("PUT", "/api/folders/" + child, "name=2024&" + Acct()).status, 204);
  EXPECT_TRUE(OnServer("2024"));
  EXPECT_FALSE(OnServer("Work/2024"));
  // The identifier is derived from the full name, so a move changes it. The old value in child
  // stood for "Work/2024" and no longer finds the folder.
  const std::string moved = Row("2024").Identifier;
  EXPECT_EQ(moved, base::Md5Hex("2024"));
  EXPECT_EQ(Call("PUT", "/api/folders/" + moved, "name=Archive2024&" + Acct()).status, 204);
  EXPECT_TRUE(OnServer("Archive2024"));
  // By now moved names no folder, yet the reply is about the missing name, so the name is checked
  // before the folder is looked up.
  r = Call("PUT", "/api/folders/" + moved, "name=&" + Acct());
  EXPECT_EQ(Body(r)["error_description"], "New name is required");
  EXPECT_EQ(Call("PUT", "/api/folders/" + moved, "name=x&" + Acct()).status, 404);  // renamed away

  EXPECT_EQ(Call("DELETE", "/api/folders/" + work["identifier"].get<std::string>() + "?" + Acct()).status, 204);
  EXPECT_FALSE(OnServer("Work"));
  EXPECT_EQ(Row("Work").Id, 0);
}

TEST_F(FoldersApiTest, CheckedAccountRoutesRefuseWithoutTheirAccount) {
  StartAccount();
  const std::string trash = Row("Trash").Identifier;
  struct Case {
    const char* method;
    std::string target;
    std::string form;
    int status;
  };
  // Without an account, renaming and deleting answer 403, while emptying and expanding answer 404.
  // With a valid account, 403 also means that the folder is not the trash or that no role mapping
  // was sent, and 401 that the ids for reordering are missing.
  const Case cases[] = {
      {"PUT", "/api/folders/" + trash, "name=Bin", 403},
      {"DELETE", "/api/folders/" + trash, "", 403},
      {"PUT", "/api/folders/" + trash + "/empty_trash", "", 404},
      {"PUT", "/api/folders/" + trash + "/expand", "expand=1", 404},
      // Another user's account id counts as no account.
      {"PUT", "/api/folders/" + trash + "/expand", "expand=1&email_account_id=" + std::to_string(account_.Id + 1), 404},
      {"PUT", "/api/folders/nosuchfolder/expand", "expand=1&" + Acct(), 404},
      {"PUT", "/api/folders/" + Row("Junk").Identifier + "/empty_trash", Acct(), 403},
      {"PUT", "/api/folders/reorder", Acct(), 401},
      {"POST", "/api/folders/map_special_folders", Acct(), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.form);
    auto r = Call(c.method, c.target, c.form);
    EXPECT_EQ(r.status, c.status);
    // The 401 reply is left out because the empty body is expected of the 403 and 404 refusals.
    if (c.status != 401) {
      EXPECT_EQ(r.body, "");
    }
  }
  // The refused rename and delete must not have reached Dovecot.
  EXPECT_TRUE(OnServer("Trash"));
  EXPECT_EQ(Call("GET", "/api/folders/sync").status, 204);
}

TEST_F(FoldersApiTest, EmptyTrashRemovesEveryMessageThereAndHere) {
  StartAccount();
  ASSERT_TRUE(server_->Seed("alice", "Trash", 3));
  auto trash = Row("Trash");
  // A local row without a UID that matches none of the three seeded messages. It can go only if
  // emptying clears the folder's rows as a whole, not message by message.
  store::QvxEmail copy;
  copy.EmailAccountId = account_.Id;
  copy.FolderId = trash.Id;
  copy.QvxUserId = user_;
  copy.MessageId = "<gone@example.org>";
  copy.Identifier = "trashcopy" + std::to_string(user_);
  ASSERT_TRUE(store::AddQvxEmail(copy).ok());

  auto r = Call("PUT", "/api/folders/" + trash.Identifier + "/empty_trash", Acct());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::parse(R"({"status": 1})"));
  EXPECT_FALSE(store::GetQvxEmailById(copy.Id).ok());
  // Asks the server for its count, since the local rows alone would not show that the seeded
  // messages are gone.
  auto left = sync::GrabFolderStatus(sync_services_, account_, "Trash");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->MailCount, 0u);
}

TEST_F(FoldersApiTest, ReorderRolesAndExpand) {
  StartAccount();
  ASSERT_EQ(Call("POST", "/api/folders", "name=A&" + Acct()).status, 201);
  ASSERT_EQ(Call("POST", "/api/folders", "name=B&" + Acct()).status, 201);
  const auto a = Row("A"), b = Row("B");
  // The list decodes to B's id, "x" and A's id. The entry that is no number is skipped without
  // using up a position, so B gets 6 and A gets 7.
  EXPECT_EQ(Call("PUT", "/api/folders/reorder",
                 "ids=" + std::to_string(b.Id) + "%2Cx%2C" + std::to_string(a.Id) + "&" + Acct()).status,
            204);
  EXPECT_EQ(Row("B").Ordering, 6);
  EXPECT_EQ(Row("A").Ordering, 7);

  // A takes the sent role: the old Sent folder becomes one of the user's with A's order.
  const auto old_sent = Row("Sent");
  ASSERT_EQ(old_sent.FolderType, "sent");
  // The encoded keys read folders[0][identifier] and folders[0][folder_type], one numbered pair
  // for each mapping.
  EXPECT_EQ(Call("POST", "/api/folders/map_special_folders",
                 "folders%5B0%5D%5Bidentifier%5D=" + a.Identifier + "&folders%5B0%5D%5Bfolder_type%5D=sent&" + Acct())
                .status,
            204);
  // The two folders trade places: A takes the sent role with order 1 and is hidden, while the old
  // Sent folder gets A's former order 7 and becomes visible.
  EXPECT_EQ(Row("A").FolderType, "sent");
  EXPECT_EQ(Row("A").Ordering, 1);
  EXPECT_EQ(Row("A").Visible, 0);
  EXPECT_EQ(Row("Sent").FolderType, "unknown");
  EXPECT_EQ(Row("Sent").Ordering, 7);
  EXPECT_EQ(Row("Sent").Visible, 1);
  // An unknown folder after a good entry: 403, the first stays applied.
  EXPECT_EQ(Call("POST", "/api/folders/map_special_folders",
                 "folders%5B0%5D%5Bidentifier%5D=" + b.Identifier +
                     "&folders%5B0%5D%5Bfolder_type%5D=archive&folders%5B1%5D%5Bidentifier%5D=nope&folders%5B1%5D%5B"
                     "folder_type%5D=junk&" + Acct())
                .status,
            403);
  // Entries are applied one after the other, so the failure of the second does not undo the first.
  EXPECT_EQ(Row("B").FolderType, "archive");

  auto r = Call("PUT", "/api/folders/" + b.Identifier + "/expand", "expand=1&" + Acct());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["folder"]["expanded"], 1);
  EXPECT_EQ(Row("B").Expanded, 1);
  // Text that is not a number counts as 0, so "no" collapses the folder and is not refused.
  EXPECT_EQ(Call("PUT", "/api/folders/" + b.Identifier + "/expand", "expand=no&" + Acct()).status, 200);
  EXPECT_EQ(Row("B").Expanded, 0);
}

TEST_F(FoldersApiTest, ReadAndUnreadReachTheServerAndEveryCopy) {
  StartAccount();
  ASSERT_TRUE(server_->Seed("alice", "INBOX", 2));  // both seen
  const auto inbox = Row("INBOX");
  store::QvxEmail copy;
  copy.EmailAccountId = account_.Id;
  copy.FolderId = inbox.Id;
  copy.QvxUserId = user_;
  copy.MessageId = "<seeded@x>";
  // Ties the row to the first seeded message on the server. The second message has no row and must
  // keep its flag.
  copy.UniqueIdentifier = "1";
  copy.IsRead = 1;
  copy.Identifier = "rr" + std::to_string(user_);
  ASSERT_TRUE(store::AddQvxEmail(copy).ok());
  store::QvxEmail other = copy;  // the same message in another folder, no UID
  // Cleared so that the copy is added as a row of its own.
  other.Id = 0;
  other.FolderId = Row("Trash").Id;
  other.UniqueIdentifier = "";
  other.Identifier = "rr-other" + std::to_string(user_);
  ASSERT_TRUE(store::AddQvxEmail(other).ok());

  // Lists the UIDs in INBOX that lack \Seen, asked over a separate connection so that the result
  // is the server's own state.
  auto unseen = [&] {
    net::imap::ClientOptions o;
    o.host = "localhost";
    o.port = server_->imaps_port();
    auto c = net::imap::ImapClient::Dial(o);
    EXPECT_TRUE(c.ok() && (*c)->Login("alice", "alicepw").ok() && (*c)->Select("INBOX", true).ok());
    net::imap::SearchCriteria q;
    q.WithoutFlags = {"\\Seen"};
    auto r = (*c)->UidSearch(q);
    return r.ok() ? *r : std::vector<std::uint32_t>{};
  };
  // Called directly, outside a request: the actions act for the signed-in user only.
  store::OauthAccessToken current;
  current.Id = 1;
  current.ResourceOwnerId = user_;
  current.CreatedAt = base::NowUnix();
  current.ExpiresIn = 3600;
  store::SetCurrentOauthAccessToken(current);
  // Names one copy only. The row in Trash has another identifier and no UID, so its change below
  // shows that the action reaches it through the shared Message-ID.
  ASSERT_TRUE(actions::ReadUnreadEmails(sync_services_, account_, {copy.Identifier}, "unread").ok());
  // UID 2 is absent, so the flag was removed from the named message alone.
  EXPECT_EQ(unseen(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(store::GetQvxEmailById(other.Id)->IsRead, 0);
  ASSERT_TRUE(actions::ReadUnreadEmails(sync_services_, account_, {copy.Identifier}, "read").ok());
  EXPECT_TRUE(unseen().empty());
  EXPECT_EQ(store::GetQvxEmailById(copy.Id)->IsRead, 1);
}

TEST_F(FoldersApiTest, DotDelimiterTurnsSlashesIntoDots) {
  qvx::testing::DovecotOptions options;
  options.separator = ".";
  StartAccount(options);
  // %2F is an encoded slash, so the requested name is "Work/2024". On this server the slash has to
  // become the delimiter, giving "Work.2024".
  auto r = Call("POST", "/api/folders", "name=Work%2F2024&" + Acct());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Body(r)["folders"][0]["full_name"], "Work.2024");
  EXPECT_TRUE(OnServer("Work.2024"));
}

}  // namespace
}  // namespace qvx::reading
