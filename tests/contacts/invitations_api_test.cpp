// The invitations API over HTTP against the fake service, with two users signing in here.
#include "api_fixture.hpp"

#include "contacts/contacts.hpp"

namespace qvx::contacts::testing {
namespace {

// Registered while statics are initialized, before RUN_ALL_TESTS, and owned by GoogleTest from
// then on. The tests below send invitations, or answers to them, through Api and then compare the
// local relations, the address book marks and the calls the fake received.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ApiEnvironment);

using InvitationsApiTest = ApiTest;

std::vector<std::string> Addresses(const Json& list) {
  std::vector<std::string> out;
  for (const auto& c : list["contacts"]) out.push_back(c["primary_email_address"]);
  return out;
}

// The request itself only asks for a refresh, so the test runs ImportAllContacts wherever the
// service's lists have to reach the store. The relation goes through three states: "invited" in
// Alice's lists, "requested" in Bob's, and friends in both once he accepts.
TEST_F(InvitationsApiTest, AnInvitationAcceptedShowsInBothUsersLists) {
  const auto bob_id = fake_.AddUser("bob@example.test", "bob-pw", "Bob");
  const auto bob_row = CacheUser(bob_id, "Bob", "bob@example.test");
  AddEntry("bob@example.test", "Bobby");  // Alice's address book knows Bob

  auto r = Api("POST", "/api/invitations",
               Form({{"invites[0][email]", "bob@example.test"}, {"invites[0][first_name]", "Bob"}}));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(Body(r)["submitted"], 1);
  // The address gets a mark because it is in Alice's address book.
  EXPECT_EQ(Rows("address_book_contact_tracks", "qvx_id = ? AND invited = 1", {store::Value(alice_)}), 1);
  EXPECT_EQ(RefreshesAfter(800ms), std::vector<std::int64_t>{alice_});
  ImportAllContacts(1);
  EXPECT_EQ(Addresses(Body(Api("GET", "/api/contacts/invited"))), std::vector<std::string>{"bob@example.test"});

  // Bob signs in here and answers.
  SignIn(bob_id);
  ImportAllContacts(1);
  auto requested = Body(Api("GET", "/api/contacts/requested"));
  ASSERT_EQ(Addresses(requested), std::vector<std::string>{"alice@example.test"});
  // The list gives the local row id, which is what the answer routes expect; the service id alice_
  // would not do.
  const auto inviter = requested["contacts"][0]["id"].get<std::int64_t>();
  r = Api("PUT", "/api/invitations/accept", Form({{"id", std::to_string(inviter)}}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Body(r)["meta"]["total"], 1);
  EXPECT_EQ(Addresses(Body(Api("GET", "/api/contacts/friends"))), std::vector<std::string>{"alice@example.test"});
  EXPECT_EQ(RefreshesAfter(500ms), std::vector<std::int64_t>{bob_id});

  // Back to Alice: her next import sees Bob as a friend.
  SignIn(alice_);
  ImportAllContacts(1);
  EXPECT_EQ(Addresses(Body(Api("GET", "/api/contacts/friends"))), std::vector<std::string>{"bob@example.test"});
  // The imports must leave Bob's cached row under its old id, although he now also appears as
  // Alice's contact.
  EXPECT_TRUE(store::GetQvxUserById(bob_row.Id).ok());
}

TEST_F(InvitationsApiTest, MarksAreSetOnlyWhenTheServiceTookTheInvitations) {
  AddEntry("book@example.test");
  const auto bad = Api("POST", "/api/invitations",
                       Form({{"invites[0][email]", "book@example.test"}, {"invites[1][email]", "broken"}}));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(Rows("address_book_contact_tracks"), 0);
  EXPECT_EQ(ServiceCalls("POST", "invites"), 0);
  EXPECT_EQ(Body(Api("POST", "/api/invitations"))["error_description"], "No invitation found");

  fake_.Script({"POST", "invites"});
  const auto refused = Api("POST", "/api/invitations", Form({{"invites[0][email]", "book@example.test"}}));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Body(refused)["error"], "500 Internal server error");
  EXPECT_EQ(Rows("address_book_contact_tracks"), 0);

  // A removed entry keeps its removal mark; an address outside the book gets no mark.
  store::AddressBookContactTrack t;
  t.PrimaryEmail = "book@example.test";
  t.QvxId = alice_;
  t.Deleted = 1;
  ASSERT_TRUE(store::AddAddressBookContactTrack(t).ok());
  const auto ok = Api("POST", "/api/invitations",
                      Form({{"invites[0][email]", "book@example.test"}, {"invites[1][email]", "else@example.test"}}));
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(Rows("address_book_contact_tracks"), 1);
  EXPECT_EQ(Rows("address_book_contact_tracks", "invited = 1 AND deleted = 1"), 1);
}

// Ids are answered in order, with no undo. Bob's acceptance reaches the service and his local
// relation becomes "friend"; then 987654 ends the request with 404, and no refresh follows even
// for the part that succeeded.
TEST_F(InvitationsApiTest, AnswersStopAtTheFirstUnknownInviter) {
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  Relate(alice_, bob_id, "requested");
  const auto bob = AddContact(me_, bob_id, "Bob", "bob@example.test", "requested");
  auto r = Api("PUT", "/api/invitations/accept?id=" + std::to_string(bob.Id) + ",987654");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ServiceCalls("PUT", "/accept"), 1);
  EXPECT_EQ(store::GetFriendship(me_.Id, bob.Id)->FriendshipStatus, "friend");  // fetched
  EXPECT_TRUE(RefreshesAfter(500ms).empty());
  EXPECT_EQ(Api("PUT", "/api/invitations/accept").status, 404);
}

TEST_F(InvitationsApiTest, DecliningALocalUsersInvitationKeepsThatUsersData) {
  // Bob also signs in on this computer; Alice declines his invitation.
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  const auto bob = CacheUser(bob_id, "Bob", "bob@example.test");
  // This sign-in row separates Bob from Eve below: with it, declining removes the friendship with
  // Alice but keeps his user record and mail account.
  test::AddSigninRow(bob_id, "bob-client", "bob-server", "bob-server-refresh");
  AddContact(me_, bob_id, "Bob", "bob@example.test", "requested");
  Relate(alice_, bob_id, "requested");
  auto r = Api("PUT", "/api/invitations/decline", Form({{"id", std::to_string(bob.Id)}}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Body(r)["meta"]["requested"], 0);
  EXPECT_FALSE(store::GetFriendship(me_.Id, bob.Id).ok());
  EXPECT_TRUE(store::GetQvxUserByQvxId(bob_id).ok());
  EXPECT_EQ(Rows("email_account", "email_account_qvx_user_id = ?", {store::Value(bob_id)}), 1);

  // A stranger who declined goes with everything stored about them.
  const auto eve_id = fake_.AddUser("eve@example.test", "pw", "Eve");
  const auto eve = AddContact(me_, eve_id, "Eve", "eve@example.test", "requested");
  Relate(alice_, eve_id, "requested");
  EXPECT_EQ(Api("PUT", "/api/invitations/decline?id=" + std::to_string(eve.Id)).status, 201);
  EXPECT_FALSE(store::GetQvxUserByQvxId(eve_id).ok());
}

// Blocking keeps the friendship row and changes its status, where declining deletes the row.
TEST_F(InvitationsApiTest, BlockSetsTheRelation) {
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  Relate(alice_, bob_id, "requested");
  const auto bob = AddContact(me_, bob_id, "Bob", "bob@example.test", "requested");
  EXPECT_EQ(Api("PUT", "/api/invitations/block", Form({{"id", std::to_string(bob.Id)}})).status, 201);
  EXPECT_EQ(store::GetFriendship(me_.Id, bob.Id)->FriendshipStatus, "blocked");
}


// As for contacts: a pair renewed during a call that then fails is kept.
TEST_F(InvitationsApiTest, APairRenewedDuringAFailedCallIsKept) {
  const auto bob_id = fake_.AddUser("bob@example.test", "pw", "Bob");
  Relate(alice_, bob_id, "requested");
  const auto bob = AddContact(me_, bob_id, "Bob", "bob@example.test", "requested");
  const std::string local = std::to_string(bob.Id), remote = "invites/" + std::to_string(bob_id);
  // One service failure gives two answers: sending invitations passes the 500 on, while accept,
  // decline and block report 404. Each failed answer must leave Bob's contact in place, because
  // the next entries and the final block use the same local id.
  const struct {
    const char* method;
    std::string target, form, service_path;
    int answered;
  } calls[] = {
      {"POST", "/api/invitations", Form({{"invites[0][email]", "x@example.test"}}), "invites", 500},
      {"PUT", "/api/invitations/accept", Form({{"id", local}}), remote + "/accept", 404},
      {"PUT", "/api/invitations/decline", Form({{"id", local}}), remote + "/decline", 404},
      {"PUT", "/api/invitations/block", Form({{"id", local}}), remote + "/block", 404},
  };
  for (const auto& c : calls) {
    // Each round begins with the pair the previous one kept, so losing it once would break the
    // later rounds too.
    RenewThenFail(c.method, c.service_path, 500);
    EXPECT_EQ(Api(c.method, c.target, c.form).status, c.answered) << c.target;
    EXPECT_TRUE(SignInPairIsLive()) << c.target;
  }
  EXPECT_EQ(Api("PUT", "/api/invitations/block", Form({{"id", local}})).status, 201);
  EXPECT_EQ(store::GetFriendship(me_.Id, bob.Id)->FriendshipStatus, "blocked");
}

}  // namespace
}  // namespace qvx::contacts::testing
