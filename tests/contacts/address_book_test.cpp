// The address-book import and permission, the picture route and the per-user marks, with the
// interface events watched on the event socket.
#include "api_fixture.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <atomic>

#include "contacts/marks.hpp"
#include "keys/key_store.hpp"
#include "store/contact_permission_oauth.hpp"
#include "platform/address_book.hpp"
#include "store/installation.hpp"

namespace qvx::contacts::testing {
namespace {

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the pointer, so nothing here may delete it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ApiEnvironment);

namespace fs = std::filesystem;

// Only the eight-byte signature is that of a PNG, which is enough for the picture route to answer
// image/png. The explicit length must match the literal.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture";

// One person in the JSON shape the import reads. Without a picture image_base64 is present but
// empty, which the import takes as having none.
Json Person(const std::string& email, const std::string& first, const std::string& uid,
            const std::string& picture = "") {
  return {{"first_name", first}, {"last_name", "Test"}, {"primary_email", email}, {"uid", uid},
          {"image_base64", picture.empty() ? "" : base::Base64Encode(picture)}};
}

// Replaces the system's address book with a text the test sets, and listens on the event socket
// for what an import announces. The book's state is static because ReadBook is handed over as a
// plain function, and it is locked because imports may call it from several threads.
class AddressBookTest : public ApiTest {
 protected:
  void SetUp() override {
    // Has to come first: it opens this test's database, which the statements below change, and
    // fills token_, which the socket's address needs.
    ApiTest::SetUp();
    SetBook("approved", Json::array());
    ASSERT_TRUE(socket_.Connect(ApiEnvironment::Port(), "/websocket?access_token=" + token_));
    Events();  // our own join
    // Every row write of the mirror table is counted.
    ASSERT_TRUE(store::Exec("CREATE TABLE row_writes (n INTEGER)").ok());
    // SQLite fires this once per updated row, even when the new values equal the old ones, so an
    // import that rewrites identical data is noticed. Inserts and deletes are not counted.
    ASSERT_TRUE(store::Exec("CREATE TRIGGER count_updates AFTER UPDATE ON address_book_contacts BEGIN "
                            "INSERT INTO row_writes VALUES (1); END")
                    .ok());
  }
  void TearDown() override {
    socket_.Close();
    ApiTest::TearDown();
  }

  // The reader answers with this text from now on; reads are counted.
  void SetBookText(std::string text) {
    std::lock_guard lock(book_mu_);
    book_text_ = std::move(text);
    // Reads() therefore tells the reads since the book was last set, not since the test began.
    book_reads_ = 0;
  }
  static std::string ReadBook() {
    std::lock_guard lock(book_mu_);
    ++book_reads_;
    return book_text_;
  }
  static int Reads() {
    std::lock_guard lock(book_mu_);
    return book_reads_;
  }
  // The import with the reader above.
  static int Trigger(bool force) { return TriggerContactPermission(force, ReadBook); }
  void SetBook(const std::string& status, const Json& people) {
    SetBookText(Json{{"status", status}, {"contacts", people}}.dump());
  }

  // Collects until the socket has been silent for `quiet`, so each call takes at least that long,
  // and an empty result only means that nothing came in that time. Events are consumed: the next
  // call sees only newer ones. Joins and messages that are not objects with a type are dropped.
  std::vector<Json> Events(std::chrono::milliseconds quiet = 400ms) {
    std::vector<Json> out;
    while (auto m = socket_.Read(quiet)) {
      auto j = Json::parse(*m, nullptr, false);
      if (j.is_object() && j.contains("type") && j["type"] != "join") out.push_back(j);
    }
    return out;
  }
  static std::vector<Json> OfType(const std::vector<Json>& events, const std::string& type) {
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  // Gives -1 both when no settings row exists and when reading it fails; otherwise 0 is a refusal
  // and 1 a grant.
  static std::int64_t Flag() {
    auto s = store::GetGeneralSettings();
    return s && *s ? (*s)->ContactPermissionAllowed : -1;
  }
  static void SetFlag(std::int64_t v) {
    store::GeneralSettings row;
    row.ContactPermissionAllowed = v;
    ASSERT_TRUE(store::CreateOrUpdateGeneralSettings(row).ok());
  }
  store::AddressBookContact Entry(const std::string& email) { return store::GetAddressBookContactByPrimaryEmail(email).value(); }

  test::WsClient socket_;
  static inline std::mutex book_mu_;  // guards the two below
  static inline std::string book_text_;
  static inline int book_reads_ = 0;
};

// The steps share one database and build on each other: the flag goes from unset to 0, 1, 0 and 1
// again. The kept entry shows whether a step touched the table, as any import of the approved book
// would replace it.
TEST_F(AddressBookTest, PermissionStates) {
  AddEntry("kept@example.test");
  SetBook("approved", Json::array({Person("new@example.test", "New", "n1")}));

  // Never decided, no force: nothing read, nothing sent.
  EXPECT_EQ(Trigger(false), -1);
  EXPECT_EQ(Reads(), 0);
  EXPECT_TRUE(Events().empty());

  // A stored refusal, no force: told again, the table untouched.
  SetFlag(0);
  EXPECT_EQ(Trigger(false), 0);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"], (Json{{"status", 0}, {"os", "darwin"}}));
  EXPECT_EQ(Reads(), 0);

  // An answer that does not decode is a failure, not a refusal.
  SetFlag(1);
  // In turn: no text, JSON cut short, an array where an object belongs, and a status that is not a
  // string.
  for (const char* text : {"", "{\"status\":", "[1]", "{\"status\":3}"}) {
    SetBookText(text);
    EXPECT_EQ(Trigger(true), -1) << text;
  }
  EXPECT_EQ(Flag(), 1);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Rows("address_book_contacts"), 1);

  // A forced read that the system refuses: flag 0, event 0, rows stay.
  SetBook("declined", Json::array());
  EXPECT_EQ(Trigger(true), 0);
  EXPECT_EQ(Flag(), 0);
  EXPECT_EQ(OfType(Events(), "ADDRESS_BOOK_CONTACT_PERMISSION_STATUS").at(0)["data"]["status"], 0);
  EXPECT_EQ(Rows("address_book_contacts"), 1);

  // Granted: the flag turns, and the mirror follows the book (the route reads the system's).
  const std::string folder = ApiEnvironment::Home() + "/book-granted-" + std::to_string(me_.Id);
  fs::create_directories(folder);
  std::ofstream(folder + "/new.vcf") << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Test;New;;;\r\nUID:n1\r\n"
                                        "EMAIL:new@example.test\r\nEND:VCARD\r\n";
  ::setenv("QVX_ADDRESS_BOOK_DIR", folder.c_str(), 1);
  // The server runs in this process, so the variable set above reaches its reader. The stored flag
  // is still 0 here, and Trigger(false) would answer 0 without reading, so a result of 1 means the
  // route reads in spite of a stored refusal.
  EXPECT_EQ(Body(Api("GET", "/api/contacts/address_book"))["result"], 1);
  ::unsetenv("QVX_ADDRESS_BOOK_DIR");
  EXPECT_EQ(Flag(), 1);
  // Still one row, but a different one: the kept entry was not in the folder and has gone.
  EXPECT_EQ(Rows("address_book_contacts"), 1);
  EXPECT_TRUE(store::GetAddressBookContactByPrimaryEmail("new@example.test").ok());
  EXPECT_EQ(Body(Api("GET", "/api/contacts/is_address_book_allowed"))["result"], 1);
}

TEST_F(AddressBookTest, ImportFollowsTheBookAndWritesOnlyChanges) {
  SetFlag(1);
  SetBook("approved", Json::array({Person("ann@example.test", "Ann", "a1", kPng), Person("bob@example.test", "Bob", "b1"),
                                   Person("x/../y@example.test", "Slash", "s1", kPng)}));
  EXPECT_EQ(Trigger(false), 1);
  EXPECT_EQ(OfType(Events(), "CONTACTS").size(), 3u);
  const auto ann = Entry("ann@example.test");
  const std::string avatar_dir = base::GetRuntimeKey("address_book_avatar_dir");
  // The file is named after the row's id, so the name does not depend on what the address
  // contains.
  EXPECT_EQ(ann.Avatar, avatar_dir + "/" + std::to_string(ann.Id) + ".jpg");
  struct stat st {};
  ASSERT_EQ(::stat(ann.Avatar.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // parent_path works on the text alone: a file named after this address would have the parent
  // avatar_dir/x/.. and fail the comparison.
  EXPECT_EQ(fs::path(Entry("x/../y@example.test").Avatar).parent_path(), fs::path(avatar_dir));
  const auto written = fs::last_write_time(ann.Avatar);
  ASSERT_TRUE(store::Exec("DELETE FROM row_writes").ok());  // the first import set the picture paths

  // Unchanged: no event, no row written, no file written.
  EXPECT_EQ(Trigger(true), 1);
  EXPECT_TRUE(OfType(Events(), "CONTACTS").empty());
  EXPECT_EQ(Rows("row_writes"), 0);
  EXPECT_EQ(fs::last_write_time(ann.Avatar), written);

  // Ann is renamed and loses her picture; Bob changes address (same uid); the slash entry goes.
  SetBook("approved", Json::array({Person("ann@example.test", "Anna", "a1"), Person("robert@example.test", "Bob", "b1")}));
  // Both are fetched before the import, because afterwards neither address finds a row. The copies
  // keep the id and picture path that the checks below need.
  const auto bob_id = Entry("bob@example.test").Id;
  const auto gone = Entry("x/../y@example.test");
  EXPECT_EQ(Trigger(true), 1);
  const auto events = Events();
  const auto contacts = OfType(events, "CONTACTS");
  // One event each for Ann and Bob; the entry that left the book is announced by CONTACT_DELETED
  // instead.
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0]["data"]["contacts"][0]["first_name"], "Anna");
  EXPECT_EQ(contacts[0]["data"]["contacts"][0]["medium_avatar_url"], "");
  const auto deleted = OfType(events, "CONTACT_DELETED");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["data"], "address_book_contact-" + std::to_string(gone.Id));
  EXPECT_FALSE(fs::exists(gone.Avatar));
  // The uid b1 ties the new address to the old row, so the id survives and nothing is deleted and
  // added anew.
  EXPECT_EQ(Entry("robert@example.test").Id, bob_id);
  EXPECT_EQ(Entry("ann@example.test").Avatar, "");
  EXPECT_TRUE(fs::exists(ann.Avatar));  // the old file stays, but is no longer served
  EXPECT_EQ(Api("GET", "/address_book_avatar/preview/" + std::to_string(ann.Id)).status, 404);

  // The same address twice: one row with the later person's data.
  SetBook("approved", Json::array({Person("dup@example.test", "First", "d1"), Person("dup@example.test", "Second", "d2")}));
  EXPECT_EQ(Trigger(true), 1);
  // Ann and Robert are no longer in the book, so the one row left is the merged one. The uids d1
  // and d2 differ, so here it is the address that joins the two people.
  EXPECT_EQ(Rows("address_book_contacts"), 1);
  EXPECT_EQ(Entry("dup@example.test").FirstName, "Second");
}

TEST_F(AddressBookTest, PicturesAreServedAsDownloadsOfImageTypesOnly) {
  const std::string dir = base::GetRuntimeKey("address_book_avatar_dir");
  const auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    return dir + "/" + name;
  };
  const auto png = AddEntry("pic\"\r\nture@example.test", "P", write("p.jpg", kPng));
  const auto html = AddEntry("h@example.test", "H", write("h.jpg", "<html><script>alert(1)</script></html>"));
  const auto accented = AddEntry("jos\xc3\xa9@example.test", "J", write("j.jpg", kPng));
  const auto none = AddEntry("none@example.test");

  auto r = Api("GET", "/address_book_avatar/preview/" + std::to_string(png.Id));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPng);
  // The file is called p.jpg, so the type comes from the content and not from the name.
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // A quote would end the quoted file name early and a line break would end the header line, so
  // the three characters are dropped from the address and the rest closes up to "picture".
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"picture@example.test.jpg\"");
  EXPECT_EQ(r.Header("Content-Description"), "File Transfer");
  EXPECT_EQ(r.Header("Expires"), "0");
  EXPECT_EQ(r.Header("Cache-Control"), "must-revalidate");
  EXPECT_EQ(r.Header("Pragma"), "public");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kPng.size()));

  r = Api("GET", "/address_book_avatar/preview/" + std::to_string(html.Id));
  EXPECT_EQ(r.status, 200);
  // The content is no known image, so it goes out as plain bytes despite its .jpg name, and
  // nosniff keeps a browser from treating it as a page.
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");

  r = Api("GET", "/address_book_avatar/preview/" + std::to_string(accented.Id));
  // The accented letter is two bytes in UTF-8, so the plain name gets two underscores. The second
  // parameter carries the exact name, percent-encoded, with the @ as %40.
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"jos__@example.test.jpg\"; filename*=UTF-8''jos%C3%A9%40example.test.jpg");

  // An entry without a picture, an id that is not a number and an id without a row all get the
  // same answer.
  for (const std::string& id : {std::to_string(none.Id), std::string("abc"), std::string("999")}) {
    r = Api("GET", "/address_book_avatar/preview/" + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, R"({"error":"not_found"})") << id;
  }
}

TEST_F(AddressBookTest, AVcardFolderShowsInTheCombinedListWithItsPictures) {
  const std::string folder = ApiEnvironment::Home() + "/book-" + std::to_string(me_.Id);
  fs::create_directories(folder);
  // The two cards differ on purpose: Gus has a version 3.0 card with N and an inline picture, Hal
  // a version 4.0 card with only FN and no picture.
  std::ofstream(folder + "/people.vcf")
      << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Gray;Gus;;;\r\nEMAIL:gus@example.test\r\nPHOTO;ENCODING=b;TYPE=PNG:"
      << base::Base64Encode(kPng) << "\r\nEND:VCARD\r\nBEGIN:VCARD\r\nVERSION:4.0\r\nFN:Hal\r\nEMAIL:hal@example.test\r\n"
      << "END:VCARD\r\n";
  ::setenv("QVX_ADDRESS_BOOK_DIR", folder.c_str(), 1);
  // No flag was set in this test, so the route also reads the book when nothing has been decided
  // yet.
  const auto result = Body(Api("GET", "/api/contacts/address_book"));
  ::unsetenv("QVX_ADDRESS_BOOK_DIR");
  EXPECT_EQ(result, (Json{{"result", 1}}));
  const auto list = Body(Api("GET", "/api/contacts"));
  ASSERT_EQ(list["contacts"].size(), 2u);
  std::string picture;
  // Searched by address, so the test does not depend on the order of the list.
  for (const auto& c : list["contacts"]) {
    if (c["primary_email_address"] == "gus@example.test") picture = c["medium_avatar_url"];
  }
  ASSERT_FALSE(picture.empty());
  EXPECT_EQ(Api("GET", picture).body, kPng);
}

TEST_F(AddressBookTest, ImportsStartedTogetherDoNotInterleave) {
  SetFlag(1);
  Json people = Json::array();
  for (int i = 0; i < 200; ++i) people.push_back(Person("p" + std::to_string(i) + "@example.test", "P", std::to_string(i)));
  SetBook("approved", people);
  const auto slow = [] {
    std::this_thread::sleep_for(100ms);  // both imports are well under way before either writes
    return ReadBook();
  };
  std::vector<std::jthread> imports;
  std::atomic<int> ok{0};
  // The comparison binds tighter than +=, so ok grows by one for each import that returns 1.
  for (int i = 0; i < 4; ++i) imports.emplace_back([&] { ok += TriggerContactPermission(true, slow) == 1; });
  // Destroying a jthread joins it, so all four imports have ended before the counts are read.
  imports.clear();
  EXPECT_EQ(ok, 4);
  // Imports that overlapped could each find a person missing and add them again, giving more than
  // 200 rows.
  EXPECT_EQ(Rows("address_book_contacts"), 200);
}

TEST_F(AddressBookTest, ProviderTokensAreStoredEncrypted) {
  keys::SetKeyBitsForTesting(2048);
  // The second save is for the same user and provider, so it must replace the first: one row,
  // holding access-2.
  for (const char* access : {"access-1", "access-2"}) {
    EXPECT_EQ(SaveOauthContactPermissionSettings(me_, "google", {access, "refresh-secret", 1700000000}), 1);
  }
  EXPECT_EQ(Flag(), 1);
  ASSERT_EQ(Rows("contact_permission_oauth_settings"), 1);
  auto row = store::GetContactPermissionOauthSettingsByQvxIdAndOauthServiceProvider(alice_, "google").value();
  EXPECT_EQ(row.AccessToken.find("access-2"), std::string::npos);
  // The key belongs to the user's service id, alice_, not to the local row id in me_.Id.
  EXPECT_EQ(keys::DecryptEmailPassword(alice_, row.AccessToken).value(), "access-2");
  EXPECT_EQ(keys::DecryptEmailPassword(alice_, row.RefreshToken).value(), "refresh-secret");
  EXPECT_EQ(row.TokenExpiresAt, 1700000000);
  EXPECT_EQ(row.IsAuthenticated, 1);
}

TEST_F(AddressBookTest, RemovingAnEntryMarksItForTheUserOnly) {
  const auto plain = AddEntry("plain@example.test");
  // Removing an entry no contact of the user has: a mark, and no service call.
  for (int round = 0; round < 2; ++round) {
    // The second round finds the mark already set; it must succeed again and leave a single mark.
    auto r = DeleteAddressBookContactForQvxUser(me_, plain.Id);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.error, "");
  }
  EXPECT_EQ(Rows("address_book_contact_tracks", "primary_email = 'plain@example.test' AND invited = 0 AND deleted = 1"), 1);
  EXPECT_TRUE(fake_.Requests().empty());
  // The entry itself stays in the mirror; the removal exists only as the user's mark.
  EXPECT_EQ(Rows("address_book_contacts"), 1);

  // Clearing the invited mark leaves the removal; an invited entry removed is no longer invited.
  MarkAddressBookContactTrackInvited(alice_, "plain@example.test");
  ASSERT_TRUE(MarkAddressBookContactTrackNotInvitedByPrimaryEmail(alice_, "plain@example.test").ok());
  EXPECT_EQ(Rows("address_book_contact_tracks", "deleted = 1 AND invited = 0"), 1);
  const auto invited = AddEntry("inv@example.test");
  MarkAddressBookContactTrackInvited(alice_, "inv@example.test");
  EXPECT_EQ(DeleteAddressBookContactForQvxUser(me_, invited.Id).status, 204);
  EXPECT_EQ(Rows("address_book_contact_tracks", "primary_email = 'inv@example.test' AND deleted = 1 AND invited = 0"), 1);

  // The entry's address is a service contact: the service deletes first.
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  Relate(alice_, bob_id, "friend");
  // Bob is now a friend on both sides, in the fake service and in the local tables, so removing
  // his entry involves a service call.
  const auto bob = AddContact(me_, bob_id, "Bob", "bob@example.test", "friend");
  const auto bob_entry = AddEntry("bob@example.test");
  // The fault is used up by one call, so the first removal fails and the repeat further down goes
  // through.
  fake_.Script({"DELETE", "contacts/" + std::to_string(bob_id)});
  auto refused = DeleteAddressBookContactForQvxUser(me_, bob_entry.Id);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.error, "Qvx user contact deletion failed");
  // The failed service call leaves everything local as it was, friendship and marks alike, so the
  // removal can simply be repeated. Friendships go by local row ids, marks by the service id.
  EXPECT_TRUE(store::GetFriendship(me_.Id, bob.Id).ok());
  EXPECT_EQ(Rows("address_book_contact_tracks", "primary_email = 'bob@example.test'"), 0);
  EXPECT_EQ(DeleteAddressBookContactForQvxUser(me_, bob_entry.Id).status, 204);
  // Once the service agrees, the cached user row goes as well, and only then is the entry marked
  // as deleted.
  EXPECT_FALSE(store::GetQvxUserByQvxId(bob_id).ok());
  EXPECT_EQ(Rows("address_book_contact_tracks", "primary_email = 'bob@example.test' AND deleted = 1"), 1);

  EXPECT_EQ(DeleteAddressBookContactForQvxUser(me_, 424242).status, 404);
}

}  // namespace
}  // namespace qvx::contacts::testing
