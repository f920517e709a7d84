// The contacts API over HTTP against the fake service: paging, submitting, deleting,
// trusting, restoring, key checks before a send, and who may act on which contact.
#include "api_fixture.hpp"

#include "jobs/task_queue.hpp"
#include "store/email.hpp"
#include "store/email_data.hpp"
#include "store/recipient.hpp"
#include "store/task.hpp"

namespace qvx::contacts::testing {
namespace {

// Registered from a static initializer so that the environment exists before RUN_ALL_TESTS;
// GoogleTest owns the pointer from then on. The tests below seed the fake service and the local
// store, send requests through Api, and check the answer and, where it matters, the stored rows,
// the calls that reached the service and the refreshes that followed.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ApiEnvironment);

using ContactsApiTest = ApiTest;

// Pages hold 20 rows and count from 1; page 0 or no page means the first. For page 3 the range is
// (3-1)*20+1 = 41 up to min(60, 45) = 45, so five rows are listed. Page 5 is past the end: its
// start is still computed as 81, while its end stays at 45 and the list is empty.
TEST_F(ContactsApiTest, FriendsArePagedByThePageSize) {
  for (int i = 0; i < 45; ++i) {
    AddContact(me_, 1000 + i, "F" + std::to_string(i), "f" + std::to_string(i) + "@example.test", "friend",
               i < 3 ? "full" : (i < 5 ? "partial" : ""));
  }
  // A start of 0 marks a case whose range and rows are not compared; the counters and page flags
  // still are.
  struct Case {
    std::string query;
    int start, end, rows;
    bool previous, next;
  };
  // The ":limit=5" case shows that this parameter moves only the reported range: limit_end becomes
  // 5 while 20 rows are still listed. A page number far too large is answered like a page past the
  // end, with 200, a previous page and no next one.
  const std::vector<Case> cases = {
      {"", 1, 20, 20, false, true},         {"?page=0", 1, 20, 20, false, true},
      {"?page=1", 1, 20, 20, false, true},  {"?page=3", 41, 45, 5, true, false},
      {"?page=5", 81, 45, 0, true, false},  {"?page=1&:limit=5", 1, 5, 20, false, true},
      {"?page=99999999999999999", 0, 0, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Api("GET", "/api/contacts/friends" + c.query);
    ASSERT_EQ(r.status, 200);
    auto j = Body(r);
    const auto& m = j["meta"];
    EXPECT_EQ(m["total"], 45);
    EXPECT_EQ(m["fully_trusted"], 3);
    EXPECT_EQ(m["mostly_trusted"], 2);
    EXPECT_EQ(m["previous_page"], c.previous);
    EXPECT_EQ(m["next_page"], c.next);
    if (c.start > 0) {
      EXPECT_EQ(m["limit_start"], c.start);
      EXPECT_EQ(m["limit_end"], c.end);
      EXPECT_EQ(j["contacts"].size(), static_cast<std::size_t>(c.rows));
    }
  }
  // A search narrows the counters as well as the list; an empty relation answers zeros.
  auto narrowed = Body(Api("GET", "/api/contacts/friends?q=f1"));
  EXPECT_EQ(narrowed["meta"]["fully_trusted"], 1);  // f1 (f0 and f2 do not match)
  EXPECT_EQ(narrowed["meta"]["total"], 11);         // f1, f10..f19
  // Page 2 of an empty list still reports a previous page, since that flag follows the page number
  // and not the rows, but limit_start falls to 0 instead of the computed 21.
  auto empty = Body(Api("GET", "/api/contacts/blocked?page=2"));
  EXPECT_EQ(empty["contacts"], Json::array());
  EXPECT_EQ(empty["meta"]["total"], 0);
  EXPECT_EQ(empty["meta"]["limit_start"], 0);
  EXPECT_EQ(empty["meta"]["previous_page"], true);
  // The trust counter does not follow the relation being listed: no blocked contact exists, yet
  // the three fully trusted friends are counted.
  EXPECT_EQ(empty["meta"]["fully_trusted"], 3);
}

// One bad entry refuses the whole request: in "second invalid" the addresses at 0 and 2 are good,
// yet neither is sent. Indexes must also run from 0 without a hole, so 0 and 2 without 1 fail, as
// does 4000000000 on its own.
TEST_F(ContactsApiTest, PostValidatesEveryEntryBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::string form;
    std::string description;  // "" when the validation text is not checked
  };
  const std::vector<Case> cases = {
      {"no list", "", "No contact found"},
      {"second invalid",
       Form({{"contacts[0][email]", "a@example.test"}, {"contacts[1][email]", "not an address"},
             {"contacts[2][email]", "c@example.test"}}),
       ""},
      {"huge index alone", Form({{"contacts[4000000000][email]", "a@example.test"}}), ""},
      {"gap", Form({{"contacts[0][email]", "a@example.test"}, {"contacts[2][email]", "c@example.test"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Api("POST", "/api/contacts", c.form);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Body(r)["error"], "validation_error");
    if (!c.description.empty()) {
      EXPECT_EQ(Body(r)["error_description"], c.description);
    }
  }
  EXPECT_EQ(ServiceCalls("POST", "contacts"), 0);
  // A refresh can come after the answer, so its absence means something only once some time has
  // passed.
  EXPECT_TRUE(RefreshesAfter(600ms).empty());

  // Entry 1 travels in the query and entry 0 in the form body. Both sources are merged before
  // validation: together they fill indexes 0 and 1, whereas entry 1 alone would leave index 0
  // empty.
  auto ok = Api("POST", "/api/contacts?contacts[1][email]=b@example.test",
                Form({{"contacts[0][email]", "a@example.test"}, {"contacts[0][first_name]", "Ann"}}));
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(Body(ok)["submitted"], 2);
  const auto sent = fake_.LastRequest()->body;
  EXPECT_NE(sent.find(R"("first_name":"Ann")"), std::string::npos) << sent;
  // One refresh for the request, not one per entry.
  EXPECT_EQ(RefreshesAfter(800ms), std::vector<std::int64_t>{alice_});
}

// A bare number in the id list is the local row id of a contact; the address_book_contact- prefix
// points to an address book entry. Ids are handled in order and earlier deletions are not undone
// when a later id fails, so a caller that gets 404 may still have lost contacts.
TEST_F(ContactsApiTest, DeleteHandlesContactsAndEntriesAndStopsAtTheFirstFailure) {
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  const auto carol_id = fake_.AddUser("carol@example.test", "pw", "Carol");
  Relate(alice_, bob_id, "friend");
  Relate(alice_, carol_id, "friend");
  const auto bob = AddContact(me_, bob_id, "Bob", "bob@example.test", "friend");
  const auto carol = AddContact(me_, carol_id, "Carol", "carol@example.test", "friend");
  const auto entry = AddEntry("dora@example.test");
  // Bob was invited from the address book earlier: deleting him clears that mark.
  store::AddressBookContactTrack mark;
  mark.PrimaryEmail = "bob@example.test";
  mark.QvxId = alice_;
  mark.Invited = 1;
  ASSERT_TRUE(store::AddAddressBookContactTrack(mark).ok());

  auto r = Api("DELETE", "/api/contacts/" + std::to_string(bob.Id) + ",address_book_contact-" + std::to_string(entry.Id));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto meta = Body(r)["meta"];
  for (const char* k : {"fully_trusted", "mostly_trusted", "requested", "total"}) EXPECT_TRUE(meta.contains(k)) << k;
  EXPECT_FALSE(Body(r).contains("contacts"));
  EXPECT_EQ(meta["total"], 1);  // Carol
  EXPECT_FALSE(store::GetQvxUserByQvxId(bob_id).ok());
  // The invitation mark is reset in place: its row stays, with invited = 0.
  EXPECT_EQ(Rows("address_book_contact_tracks", "primary_email = 'bob@example.test' AND invited = 0"), 1);
  // Dora had no mark before; deleting her entry is recorded by creating one.
  EXPECT_EQ(Rows("address_book_contact_tracks", "primary_email = 'dora@example.test' AND deleted = 1"), 1);
  EXPECT_EQ(Rows("address_book_contacts"), 1);  // the entry itself stays
  EXPECT_EQ(RefreshesAfter(800ms).size(), 1u);

  // Carol goes, then 99 names nobody: 404, no refresh, Carol stays deleted.
  r = Api("DELETE", "/api/contacts/" + std::to_string(carol.Id) + ",99");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(store::GetQvxUserByQvxId(carol_id).ok());
  // RefreshesAfter reports only what came since its previous call; otherwise the refresh of the
  // first deletion would show up here.
  EXPECT_TRUE(RefreshesAfter(800ms).empty());
}

// The service is asked first, and the local rows go only after it agrees. Its failure is answered
// with 404, the same status as for an unknown id, and both the cached user and the friendship must
// survive it, or the two sides would disagree.
TEST_F(ContactsApiTest, AServiceRefusalLeavesTheContactInPlace) {
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  Relate(alice_, bob_id, "friend");
  const auto bob = AddContact(me_, bob_id, "Bob", "bob@example.test", "friend");
  fake_.Script({"DELETE", "contacts/" + std::to_string(bob_id)});
  EXPECT_EQ(Api("DELETE", "/api/contacts/" + std::to_string(bob.Id)).status, 404);
  EXPECT_TRUE(store::GetQvxUserByQvxId(bob_id).ok());
  EXPECT_TRUE(store::GetFriendship(me_.Id, bob.Id).ok());
}

// carol.Id is a real row in this database, so the 404s come from the missing friendship with Alice
// and not from a missing row. Looking up the row id alone would let Alice change a contact of
// Bob's.
TEST_F(ContactsApiTest, OnlyTheSignedInUsersContactsCanBeChanged) {
  // Bob signs in here too; Carol is Bob's contact, not Alice's.
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  const auto carol_id = fake_.AddUser("carol@example.test", "pw", "Carol");
  const auto bob = CacheUser(bob_id, "Bob", "bob@example.test");
  const auto carol = AddContact(bob, carol_id, "Carol", "carol@example.test", "friend");
  Relate(bob_id, carol_id, "friend");
  const std::string id = std::to_string(carol.Id);
  EXPECT_EQ(Api("DELETE", "/api/contacts/" + id).status, 404);
  EXPECT_EQ(Api("PUT", "/api/contacts/" + id + "/trust_full").status, 404);
  EXPECT_EQ(Api("PUT", "/api/contacts/" + id + "/sync_individual").status, 404);
  EXPECT_EQ(Api("GET", "/api/contacts/" + id + "/mutual_contacts").status, 404);
  // Alice's own row is a separate case: mutual contacts with herself answer 401, not 404.
  EXPECT_EQ(Api("GET", "/api/contacts/" + std::to_string(me_.Id) + "/mutual_contacts").status, 401);
  EXPECT_EQ(Api("PUT", "/api/invitations/accept?id=" + id).status, 404);
  EXPECT_EQ(ServiceCalls("DELETE", "contacts/"), 0);
  // The "/" fragment matches the trust and the invitation paths alike, so this one count shows
  // that those requests were refused before the service was called.
  EXPECT_EQ(ServiceCalls("PUT", "/"), 0);
  EXPECT_TRUE(store::GetFriendship(bob.Id, carol.Id).ok());
}

// The local level changes only after the service accepts, so after the scripted 500 it is still
// "full". Unlike a deletion, which answers 404 for a service failure, this route passes the 500
// on.
TEST_F(ContactsApiTest, TrustIsSetOnTheServiceThenLocally) {
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  Relate(alice_, bob_id, "friend");
  const auto bob = AddContact(me_, bob_id, "Bob", "bob@example.test", "friend");
  auto r = Api("PUT", "/api/contacts/" + std::to_string(bob.Id) + "/trust_full");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(store::GetFriendship(me_.Id, bob.Id)->TrustLevel, "full");
  fake_.Script({"PUT", "contacts/" + std::to_string(bob_id) + "/trust_partial", test::FakeFault::Kind::kAnswer, 500});
  EXPECT_EQ(Api("PUT", "/api/contacts/" + std::to_string(bob.Id) + "/trust_partial").status, 500);
  EXPECT_EQ(store::GetFriendship(me_.Id, bob.Id)->TrustLevel, "full");
  EXPECT_EQ(RefreshesAfter(600ms).size(), 2u);  // after a failure as well
}

// Both users have marked the same address, and Bob's row was inserted first. A lookup by address
// alone could hit his row, so listing and restoring have to match the user id too. Restoring
// removes the row itself instead of resetting its flag.
TEST_F(ContactsApiTest, RestoreDropsOnlyTheUsersOwnMark) {
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  CacheUser(bob_id, "Bob", "bob@example.test");
  const auto entry = AddEntry("dora@example.test");
  for (std::int64_t user : {bob_id, alice_}) {  // Bob's mark is the older row
    store::AddressBookContactTrack t;
    t.PrimaryEmail = "dora@example.test";
    t.QvxId = user;
    t.Deleted = 1;
    ASSERT_TRUE(store::AddAddressBookContactTrack(t).ok());
  }
  EXPECT_EQ(Body(Api("GET", "/api/contacts/deleted"))["meta"]["total"], 1);
  auto r = Api("PUT", "/api/contacts/address_book_contact-" + std::to_string(entry.Id) + "/restore");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(Body(r)["meta"]["total"], 0);
  EXPECT_EQ(Rows("address_book_contact_tracks", "qvx_id = ?", {store::Value(alice_)}), 0);
  EXPECT_EQ(Rows("address_book_contact_tracks", "qvx_id = ?", {store::Value(bob_id)}), 1);
  // A second restore finds no mark of Alice's.
  EXPECT_EQ(Api("PUT", "/api/contacts/" + std::to_string(entry.Id) + "/restore").status, 404);
}

TEST_F(ContactsApiTest, HasPublicKeysFilesAddressesByListElements) {
  test::AddUserWithKey(fake_, "a@example.test", "KEY-A");
  test::AddUserWithKey(fake_, "ba@example.test", "KEY-BA");
  test::AddUserWithKey(fake_, "empty@example.test", "");
  struct Case {
    std::string query;
    bool has;
    std::vector<std::string> to, cc;
  };
  const std::vector<Case> cases = {
      // "a@" is a substring of "ba@" but not an element of cc.
      {"to=a@example.test&cc=ba@example.test", true, {"a@example.test"}, {"ba@example.test"}},
      // A repeated address with a key: every distinct address has one.
      {"to=a@example.test,a@example.test", true, {"a@example.test"}, {}},
      // The service's empty key is no key.
      {"to=a@example.test&cc=empty@example.test", false, {"a@example.test"}, {"empty@example.test"}},
      {"to=a@example.test,a@example.test&cc=nokey@example.test", false, {"a@example.test"}, {"nokey@example.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Api("GET", "/api/contacts/has_public_keys?" + c.query);
    ASSERT_EQ(r.status, 200);
    auto j = Body(r);
    EXPECT_EQ(j["has_public_key"], c.has);
    const auto addresses = [](const Json& list) {
      std::vector<std::string> out;
      for (const auto& e : list) out.push_back(e["email_address"]);
      return out;
    };
    EXPECT_EQ(addresses(j["email_addresses_data"]["to"]), c.to);
    EXPECT_EQ(addresses(j["email_addresses_data"]["cc"]), c.cc);
  }
  // With no address given the answer is false, not the vacuous truth that every address has a key.
  EXPECT_EQ(Body(Api("GET", "/api/contacts/has_public_keys"))["has_public_key"], false);
}

// A relayed message the user answers: its copy in the owner's account, its content record and
// its participants (each with the key stored for them, if any).
void AddRelayedMessage(std::int64_t owner, const std::string& qvx_message_id, const std::string& type,
                       const std::vector<std::pair<std::string, std::string>>& participants) {
  // The owner must already have a primary account: SetUp adds Alice's, and CacheUser adds one for
  // other users.
  const auto account = store::GetPrimaryEmailAccount(owner).value();
  store::QvxEmail copy;
  copy.EmailAccountId = account.Id;
  // MessageId links the three kinds of record. Only this copy carries both it and QvxMessageId, so
  // a lookup by the id in the query has to go through the copy, which belongs to one account.
  copy.MessageId = "<" + qvx_message_id + "@example.test>";
  copy.QvxMessageId = qvx_message_id;
  // A failed ASSERT leaves only this helper; the calling test runs on with whatever rows were
  // added.
  ASSERT_TRUE(store::AddQvxEmail(copy).ok());
  store::QvxEmailData data;
  data.EmailAccountId = account.Id;
  data.MessageId = copy.MessageId;
  data.QvxApiEncryptedMessageType = type;
  ASSERT_TRUE(store::AddQvxEmailData(data).ok());
  for (const auto& [address, key] : participants) {
    auto user = store::FirstOrCreateEmailUser(0, address, "");
    ASSERT_TRUE(user.ok());
    store::RecipientEmail r;
    r.EmailUserId = user->Id;
    // No account is set on the participant row, so whose message it belongs to follows from the
    // copy with this MessageId.
    r.MessageId = copy.MessageId;
    r.RecipientType = "To";
    r.PublicKeyContent = key;
    ASSERT_TRUE(store::AddRecipientEmail(r).ok());
  }
}

// Two message types let an address without a key of its own pass: for "symmetric" taking part is
// enough, for "encrypted_plus" the key stored with the participant counts. Bob's messages have the
// same types and participants as Alice's, so a true case and its false twin differ only in whose
// message is named.
TEST_F(ContactsApiTest, AnswersToRelayedMessagesUseTheUsersOwnCopyOnly) {
  test::AddUserWithKey(fake_, "a@example.test", "KEY-A");
  AddRelayedMessage(alice_, "qm-sym", "symmetric", {{"a@example.test", ""}, {"nokey@example.test", ""}});
  AddRelayedMessage(alice_, "qm-plus", "encrypted_plus", {{"stored@example.test", "STORED-KEY"}});
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  // Caching Bob also creates the primary account that AddRelayedMessage looks up, so it has to
  // come first.
  CacheUser(bob_id, "Bob", "bob@example.test");
  AddRelayedMessage(bob_id, "qm-bob", "symmetric", {{"a@example.test", ""}, {"nokey@example.test", ""}});
  AddRelayedMessage(bob_id, "qm-bob-plus", "encrypted_plus", {{"stored@example.test", "STORED-KEY"}});

  struct Case {
    std::string query;
    bool has;
    std::string status;  // of the address without a key of its own
  };
  const std::vector<Case> cases = {
      // Everyone took part in the password-protected message being answered.
      {"to=a@example.test&cc=nokey@example.test&qvx_message_id=qm-sym", true, "friend"},
      {"to=a@example.test&cc=nokey@example.test", false, "non_qvx"},
      // Another user's message is not found.
      {"to=a@example.test&cc=nokey@example.test&qvx_message_id=qm-bob", false, "non_qvx"},
      {"cc=stored@example.test&qvx_message_id=qm-plus", true, "friend"},
      {"cc=stored@example.test&qvx_message_id=qm-bob-plus", false, "non_qvx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto j = Body(Api("GET", "/api/contacts/has_public_keys?" + c.query));
    EXPECT_EQ(j["has_public_key"], c.has);
    // Stops the test before element 0 of an empty list is read.
    ASSERT_EQ(j["email_addresses_data"]["cc"].size(), 1u);
    EXPECT_EQ(j["email_addresses_data"]["cc"][0]["qvx_user_status"], c.status);
  }
}

// This route answers the number 1, where has_public_keys answers a boolean. A missing address gets
// the same 404 as one without a key.
TEST_F(ContactsApiTest, HasPublicKeyAnswersForOneAddress) {
  test::AddUserWithKey(fake_, "a@example.test", "KEY-A");
  EXPECT_EQ(Body(Api("GET", "/api/contacts/has_public_key?email=a@example.test"))["has_public_key"], 1);
  EXPECT_EQ(Api("GET", "/api/contacts/has_public_key?email=nokey@example.test").status, 404);
  EXPECT_EQ(Api("GET", "/api/contacts/has_public_key").status, 404);
}

TEST_F(ContactsApiTest, SyncQueuesTheContactCheck) {
  EXPECT_EQ(Api("GET", "/api/contacts/sync").status, 204);
  auto tasks = store::GetTasksByTopic("CheckContactsTask").value();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Status, "pending");
  EXPECT_EQ(tasks[0].Timeout, 300000);
  EXPECT_EQ(tasks[0].Retry, 5);
  // The task carries the service id of the user, not the local row id me_.Id.
  EXPECT_NE(tasks[0].Input.find("\"UserId\":" + std::to_string(alice_)), std::string::npos) << tasks[0].Input;
}

TEST_F(ContactsApiTest, SmallRoutes) {
  EXPECT_EQ(Body(Api("GET", "/api/contacts/lookup?q=%20%20"))["contacts"], Json::array());
  AddEntry("zed@example.test", "Zed");
  auto lookup = Body(Api("GET", "/api/contacts/lookup?q=zed"));
  ASSERT_EQ(lookup["contacts"].size(), 1u);
  EXPECT_EQ(lookup["contacts"][0]["primary_email_address"], "zed@example.test");
  // A PUT goes out for each target, but for /api/invitations its answer is replaced by that of a
  // GET, so only the GET is checked there.
  for (const char* target : {"/api/contacts/5", "/api/invitations", "/api/invitations/5"}) {
    auto r = Api("PUT", target);
    if (std::string(target) == "/api/invitations") r = Api("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_TRUE(r.body.empty()) << target;
  }
  EXPECT_EQ(Body(Api("GET", "/api/contacts/is_address_book_allowed"))["result"], 0);
  auto oauth = Api("POST", "/api/contacts/import_oauth_contacts", Form({{"oauth_service", "google"}}));
  // Without oauth_code the request is refused before anything is stored, so the permission stays
  // undecided.
  EXPECT_EQ(oauth.status, 422);
  EXPECT_EQ(Body(oauth)["error_description"], "oauth provider or oauth code is missing");
  EXPECT_EQ(Rows("general_settings"), 0);
  // A provider exchange that fails still records the permission as allowed.
  auto failed = Api("POST", "/api/contacts/import_oauth_contacts",
                    Form({{"oauth_service", "nowhere"}, {"oauth_code", "c"}}));
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(Body(failed)["result"], 0);
  EXPECT_EQ(Body(Api("GET", "/api/contacts/is_address_book_allowed"))["result"], 1);
}

// The id in this path is the service's own, not a local row id as in the trust and delete routes:
// Bob is not cached here and is still found.
TEST_F(ContactsApiTest, GetOnePassesTheServiceAnswerOn) {
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  Relate(alice_, bob_id, "friend");
  auto r = Api("GET", "/api/contacts/" + std::to_string(bob_id));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["email"], "bob@example.test");
  r = Api("GET", "/api/contacts/424242");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "404 page not found");  // as the service client reports it
}


// A refresh retires the old refresh token, so a pair renewed during a call is kept whatever
// the call's outcome; otherwise every later service call fails until the next sign-in.
TEST_F(ContactsApiTest, APairRenewedDuringAFailedCallIsKept) {
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  Relate(alice_, bob_id, "friend");
  const auto bob = AddContact(me_, bob_id, "Bob", "bob@example.test", "friend");
  const std::string local = std::to_string(bob.Id), remote = "contacts/" + std::to_string(bob_id);
  // The same 500 is answered differently: deleting turns it into 404, the other routes pass it on.
  // The failed deletion must leave Bob in place, because the trust calls after it use the same
  // local id and have to reach the service.
  const struct {
    const char* method;
    std::string target, form, service_path;
    int answered;
  } calls[] = {
      {"POST", "/api/contacts", Form({{"contacts[0][email]", "x@example.test"}}), "contacts", 500},
      {"DELETE", "/api/contacts/" + local, "", remote, 404},
      {"PUT", "/api/contacts/" + local + "/trust_full", "", remote + "/trust_full", 500},
      {"PUT", "/api/contacts/" + local + "/trust_partial", "", remote + "/trust_partial", 500},
  };
  for (const auto& c : calls) {
    RenewThenFail(c.method, c.service_path, 500);
    EXPECT_EQ(Api(c.method, c.target, c.form).status, c.answered) << c.target;
    EXPECT_TRUE(SignInPairIsLive()) << c.method << " " << c.target;
  }
  // The kept pair serves the next call.
  EXPECT_EQ(Api("PUT", "/api/contacts/" + local + "/trust_full").status, 204);
  EXPECT_EQ(store::GetFriendship(me_.Id, bob.Id)->TrustLevel, "full");
}

}  // namespace
}  // namespace qvx::contacts::testing
