// Contact pages, counts, suggestions and the contact tables on one small fixture.
#include <filesystem>
#include <fstream>

#include "contacts/contacts.hpp"
#include "contacts_fixture.hpp"
#include "store/address_book_contact.hpp"
#include "store/recipient.hpp"
#include "store/social_media.hpp"

namespace qvx::contacts::testing {
namespace {

// Each test starts from the same rows: five contacts of the fixture's user, one per relation
// status, plus address book entries, tracking rows and a saved address that partly overlap them.
// The tests then read these rows through the page, count and suggestion functions, so a row added
// in SetUp can change the expected lists and totals in several tests at once.
class ListsTest : public ContactsTest {
 protected:
  // The base SetUp runs first because the helpers below read me_ and alice_. A failed ASSERT here
  // is fatal, so the test body is then skipped.
  void SetUp() override {
    ContactsTest::SetUp();
    ann_ = Relation(101, "Ann", "Anders", "ann@example.test", "friend", "full");
    bob_ = Relation(102, "Bob", "Blue", "bob@example.test", "blocked", "full");
    ivy_ = Relation(103, "Ivy", "Ink", "ivy@example.test", "invited", "");
    rex_ = Relation(104, "Rex", "Red", "rex@example.test", "requested", "partial");
    nat_ = Relation(105, "Nat", "Null", "nat@example.test", "not-invited", "");
    // Ann also owns a second account address.
    store::EmailAccount a;
    a.EmailAccountEmail = "anna.work@example.test";
    a.EmailAccountQvxUserId = 101;
    ASSERT_TRUE(store::AddEmailAccount(a).ok());
    store::SocialMedia link;
    link.ServerId = 7;
    link.QvxUserId = 101;
    link.SiteType = "twitter";
    link.ProfileUrl = "https://x.example/ann";
    ASSERT_TRUE(store::AddSocialMedia(link).ok());

    Book("Ivy", "Book", "ivy@example.test");   // an invited contact's address: listed, "invited"
    Book("Ann", "Book", "ann@example.test");   // a friend's address: hidden
    zed_ = Book("Zed", "Zero", "zed@example.test");
    tia_ = Book("Tia", "Tag", "tia@example.test", "/tmp/none.png");
    del_ = Book("Del", "Gone", "del@example.test");
    // Tia is marked invited and Del deleted. Zed gets no tracking row and so shows the default
    // status.
    Track("tia@example.test", 1, 0);
    Track("del@example.test", 0, 1);
    store::SavedEmailUser sent;
    sent.QvxUserId = alice_;
    sent.EmailAddress = "bostored@example.test";
    ASSERT_TRUE(store::AddSavedEmailUser(sent).ok());
  }

  // Links a cached user to me_ in both places that hold the status, the user row and the
  // friendship row. The friendship carries two ids for the contact: the local row id in
  // FriendUserId and the service id in ServerFriendUserId. The checks use EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  store::QvxUser Relation(std::int64_t qvx_id, const std::string& first, const std::string& last,
                          const std::string& address, const std::string& status, const std::string& trust) {
    store::QvxUser u = CacheUser(qvx_id, first, address);
    u.LastName = last;
    u.QvxUserStatus = status;
    EXPECT_TRUE(store::UpdateQvxUserById(u).ok());
    store::Friendship f;
    f.UserId = me_.Id;
    f.FriendUserId = u.Id;
    f.ServerFriendUserId = qvx_id;
    f.FriendshipStatus = status;
    f.TrustLevel = trust;
    EXPECT_TRUE(store::AddFriendship(f).ok());
    return u;
  }
  std::int64_t Book(const std::string& first, const std::string& last, const std::string& address,
                    const std::string& avatar = "") {
    store::AddressBookContact c;
    c.FirstName = first;
    c.LastName = last;
    c.PrimaryEmail = address;
    c.Avatar = avatar;
    return store::AddAddressBookContact(c).value();
  }
  // Tracking rows are tied to an entry by its address, not its row id, and to the owner by the
  // service id alice_ rather than me_.Id.
  void Track(const std::string& address, int invited, int deleted) {
    store::AddressBookContactTrack t;
    t.PrimaryEmail = address;
    t.QvxId = alice_;
    t.Invited = invited;
    t.Deleted = deleted;
    ASSERT_TRUE(store::AddAddressBookContactTrack(t).ok());
  }
  // Keeps the row order, so comparing the result checks sorting as well as membership. Both name
  // members must be present, since reading a missing key of a const JSON object is undefined.
  static std::vector<std::string> Names(const nlohmann::ordered_json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["first_name"].get<std::string>() + " " + r["last_name"].get<std::string>());
    return out;
  }

  store::QvxUser ann_, bob_, ivy_, rex_, nat_;
  std::int64_t zed_ = 0, tia_ = 0, del_ = 0;
};

using V = std::vector<std::string>;

TEST_F(ListsTest, SecureContactPages) {
  struct Case {
    std::string relation;
    Filter filter;
    V names;
  };
  // An empty relation lists only the friend and the not-invited contact, while ignore_contact_type
  // lists all five. Only lower-case "desc" reverses the order; "DESC" leaves it ascending. A limit
  // that is no number gives an empty page, and limitstart 1 with limit 1 skips Ann and returns
  // Nat.
  const Case cases[] = {
      {"", {{"order_by", "first_name"}}, {"Ann Anders", "Nat Null"}},
      {"", {{"order_by", "name"}, {"order_dir", "DESC"}}, {"Ann Anders", "Nat Null"}},
      {"", {{"order_by", "name"}, {"order_dir", "desc"}}, {"Nat Null", "Ann Anders"}},
      {"", {{"ignore_contact_type", "1"}, {"order_by", "first_name"}},
       {"Ann Anders", "Bob Blue", "Ivy Ink", "Nat Null", "Rex Red"}},
      {"blocked", {}, {"Bob Blue"}},
      {"", {{"q", " ANNA.W "}}, {"Ann Anders"}},  // an account address, any letter case
      {"", {{"q", "%"}}, {}},                     // wildcards match themselves
      {"", {{"email", "anna.work@example.test"}}, {"Ann Anders"}},
      {"", {{"limit", "x"}}, {}},
      {"", {{"order_by", "first_name"}, {"limitstart", "1"}, {"limit", "1"}}, {"Nat Null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relation + " " + nlohmann::json(c.filter).dump());
    EXPECT_EQ(Names(GetUserContactsByType(me_.Id, c.relation, c.filter)), c.names);
  }

  auto rows = GetUserContactsByType(me_.Id, "friend", {});
  // Fatal, because rows[0] is read next.
  ASSERT_EQ(rows.size(), 1u);
  const auto& ann = rows[0];
  EXPECT_EQ(ann["id"], ann_.Id);
  EXPECT_EQ(ann["server_friend_id"], 101);
  EXPECT_EQ(ann["emails"].size(), 2u);
  EXPECT_EQ(ann["emails"][0]["email_address"], "ann@example.test");
  // The comparison covers the order of the members too, as ordered_json stores them in sequence.
  // Id 1 holds because the fixture's link is the first one added.
  EXPECT_EQ(ann["social_medias"], nlohmann::ordered_json::parse(
      R"([{"Id":1,"ServerId":7,"QvxUserId":101,"ProfileUrl":"https://x.example/ann","SiteType":"twitter"}])"));
  // A contact without links has an empty array, not null.
  EXPECT_EQ(GetUserContactsByType(me_.Id, "blocked", {})[0]["social_medias"], nlohmann::ordered_json::array());

  // The total does not follow ignore_contact_type: it stays at Ann and Nat, where the page above
  // lists five.
  EXPECT_EQ(GetTotalUserContactsByType(me_.Id, "", {{"ignore_contact_type", "1"}}), 2);
  // A named filter is needed because GetRequestedContactsTotal writes friendship_status into it.
  // The trust totals therefore come before that call, and the search below starts from a fresh
  // filter.
  Filter f{{"user_id", std::to_string(me_.Id)}};
  EXPECT_EQ(GetTrustedContactsTotal(f, "full"), 2);  // the blocked contact counts too
  EXPECT_EQ(GetTrustedContactsTotal(f, "partial"), 1);
  EXPECT_EQ(GetRequestedContactsTotal(0, f), 1);
  EXPECT_EQ(f["friendship_status"], "requested");
  Filter searched{{"user_id", std::to_string(me_.Id)}, {"q", "bob"}};
  EXPECT_EQ(GetTrustedContactsTotal(searched, "full"), 1);
}

TEST_F(ListsTest, CombinedAndDeletedPages) {
  auto rows = GetContactsIncludingAddressBook(me_.Id, alice_, {{"order_by", "first_name"}});
  // Ann's entry gives way to the friend, while Ivy's entry stands in for the invited contact. Bob,
  // Rex and the deleted Del are left out. The parentheses keep the macro from splitting the braced
  // list at its commas.
  EXPECT_EQ(Names(rows), (V{"Ann Anders", "Ivy Book", "Nat Null", "Tia Tag", "Zed Zero"}));
  std::map<std::string, nlohmann::ordered_json> by_name;
  // A name missing from the page yields an empty value on lookup, so the checks below fail without
  // ending the test.
  for (const auto& r : rows) by_name[r["first_name"].get<std::string>() + r["last_name"].get<std::string>()] = r;
  // Ids are strings on this page, unlike the numeric id of the contact page, because address book
  // rows carry a prefix.
  EXPECT_EQ(by_name["AnnAnders"]["id"], std::to_string(ann_.Id));
  EXPECT_EQ(by_name["IvyBook"]["friendship_status"], "invited");
  EXPECT_EQ(by_name["ZedZero"]["id"], "address_book_contact-" + std::to_string(zed_));
  EXPECT_EQ(by_name["ZedZero"]["friendship_status"], "not-invited");
  EXPECT_EQ(by_name["ZedZero"]["medium_avatar_url"], "");
  EXPECT_EQ(by_name["ZedZero"]["qvx_user_status"], "address_book_contact");
  EXPECT_EQ(by_name["TiaTag"]["friendship_status"], "invited");
  // The URL is built from the entry's row id, not from the stored file path.
  EXPECT_EQ(by_name["TiaTag"]["medium_avatar_url"], "/address_book_avatar/preview/" + std::to_string(tia_));
  EXPECT_EQ(by_name["TiaTag"]["emails"], nlohmann::ordered_json::array());
  EXPECT_EQ(GetTotalContactsIncludingAddressBook(me_.Id, alice_, {}), 5);
  EXPECT_EQ(GetTotalContactsIncludingAddressBook(me_.Id, alice_, {{"q", "zed"}}), 1);
  // Descending by address gives zed, tia, nat, ivy, ann, and the limit keeps the first two.
  EXPECT_EQ(Names(GetContactsIncludingAddressBook(me_.Id, alice_, {{"order_by", "email"}, {"order_dir", "desc"},
                                                                     {"limit", "2"}})),
            (V{"Zed Zero", "Tia Tag"}));

  EXPECT_EQ(Names(GetDeletedAddressBookContacts(me_.Id, alice_, {})), V{"Del Gone"});
  EXPECT_EQ(GetTotalDeletedAddressBookContacts(me_.Id, alice_, {}), 1);
}

TEST_F(ListsTest, AddressSuggestionsComeFromFourSources) {
  store::EmailAccount own;
  own.EmailAccountEmail = "boss@example.test";
  own.EmailAccountQvxUserId = alice_;
  ASSERT_TRUE(store::AddEmailAccount(own).ok());
  store::EmailAccount friends;
  friends.EmailAccountEmail = "bonnie@example.test";
  friends.EmailAccountQvxUserId = 101;
  ASSERT_TRUE(store::AddEmailAccount(friends).ok());
  Book("Bob", "Booker", "booker@example.test");
  Book("Blocked", "Bob", "bob@example.test");  // a blocked contact's address: never suggested

  // Keyed by address, so the order of the suggestions does not matter. The user's own address also
  // reports "friend".
  std::map<std::string, std::string> got;
  for (const auto& s : LookupEmails(me_, {{"q", "bo"}})) got[s.PrimaryEmailAddress] = s.QvxUserStatus;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"bonnie@example.test", "friend"},
                                                     {"booker@example.test", "address_book_contact"},
                                                     {"boss@example.test", "friend"},
                                                     {"bostored@example.test", "stored"}}));
  EXPECT_EQ(LookupEmails(me_, {{"q", "bo"}, {"limit", "1"}}).size(), 1u);
  // As an SQL wildcard, "_o" would match every "bo" address; taken literally it matches none.
  EXPECT_TRUE(LookupEmails(me_, {{"q", "_o"}}).empty());
}

TEST_F(ListsTest, ContactTablesAndLinks) {
  // Deleting an entry removes its picture; an update of a missing row writes nothing.
  const auto picture = home_.path() + "/pic.png";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // entry is deleted.
  std::ofstream(picture) << "png";
  store::AddressBookContact c;
  c.PrimaryEmail = "pic@example.test";
  c.Avatar = picture;
  ASSERT_TRUE(store::AddAddressBookContact(c).ok());
  // Relies on the add having written the new row's id into c.
  ASSERT_TRUE(store::DeleteAddressBookContact(c.Id).ok());
  EXPECT_FALSE(std::filesystem::exists(picture));
  EXPECT_FALSE(store::UpdateAddressBookContactById(c).ok());
  store::Friendship twice;
  twice.UserId = me_.Id;
  twice.FriendUserId = ann_.Id;
  EXPECT_FALSE(store::AddFriendship(twice).ok());  // one relation per owner and contact

  // Links: a changed URL keeps its row; a link that shows up in another user's list moves.
  store::SyncSocialMedias(101, {{7, "twitter", "https://x.example/ann2"}, {8, "linkedin", "https://l.example/a"}});
  // Service link 7 matches the fixture's row, so Id 1 survives with the new URL, and link 8 is
  // added.
  auto ann = store::GetAllSocialMediaByQvxId(101);
  ASSERT_EQ(ann.size(), 2u);
  EXPECT_EQ(ann[0].Id, 1);
  EXPECT_EQ(ann[0].ProfileUrl, "https://x.example/ann2");
  // Link 8 leaves user 101 for 102. It is listed twice, and the later URL wins in a single row.
  store::SyncSocialMedias(102, {{8, "linkedin", "https://l.example/b"}, {8, "linkedin", "https://l.example/b2"}});
  EXPECT_EQ(store::GetAllSocialMediaByQvxId(101).size(), 1u);
  auto bob = store::GetAllSocialMediaByQvxId(102);
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].ProfileUrl, "https://l.example/b2");
  // An empty list removes all links of user 101 and leaves those of 102 alone.
  store::SyncSocialMedias(101, {});
  EXPECT_TRUE(store::GetAllSocialMediaByQvxId(101).empty());
  EXPECT_EQ(store::GetAllSocialMediaByQvxId(102).size(), 1u);
}

}  // namespace
}  // namespace qvx::contacts::testing
