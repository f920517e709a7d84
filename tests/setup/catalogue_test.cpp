// The provider catalogue against the fake service: the default guess, setup texts, the
// server lookup (catalogue, service, guess) and the popular-provider sync.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "fake_service.hpp"
#include "service/transport.hpp"
#include "setup/catalogue.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email_provider.hpp"
#include "support/temp_home.hpp"

namespace qvx::setup {
namespace {

// Builds a server record as the service would send it. The transport security, authentication and
// user name fields are the same in each record, so a test varies only the ids, type, host and
// port.
service::EmailProviderServer Server(std::int64_t id, std::int64_t provider, const std::string& type,
                                    const std::string& host, std::int64_t port) {
  return {id, provider, type, host, port, "SSL", "password-cleartext", "%EMAILADDRESS%", {1700000000, true}, {1700000000, true}};
}

// Gives each test its own home folder, database file and running fake service, so row counts and
// lookup counts start from zero and no test sees what another one stored.
class CatalogueTest : public ::testing::Test {
 protected:
  // The order matters: the folders must exist before the database file is opened inside them, and
  // the fake must be running before its address goes to the client settings and it issues tokens.
  // The sign-in comes last because it is built from the user and tokens made just before.
  void SetUp() override {
    home_.SetUpUserFolders();
    ASSERT_TRUE(store::OpenDatabaseAt(home_.path() + "/test.sqlite", qvx::store::DropChanges).ok());
    test::FakeService::Options options;
    // Without seeded providers the fake knows only what Provide adds, so a test can count on exact
    // row totals after a sync and on an unlisted domain being unknown.
    options.seed_providers = false;
    fake_ = std::make_unique<test::FakeService>(options);
    ASSERT_TRUE(fake_->Start().ok());
    service::SetClientSettings(fake_->BaseUrl(), fake_->options().client_id, fake_->options().client_secret);
    const std::int64_t user = fake_->AddUser("owner@example.test", "pw");
    const auto tokens = fake_->IssueTokens(user);
    store::OauthAccessToken signin;
    signin.ResourceOwnerId = user;
    signin.ServerToken = tokens.Access;
    signin.ServerRefreshToken = tokens.Refresh;
    store::SetCurrentOauthAccessToken(signin);
  }
  // Undoes SetUp in reverse: the sign-in is cleared while the service and the database are still
  // there, and the database is closed before the fixture's home_ member is destroyed.
  void TearDown() override {
    store::ClearOauthAccessToken();
    fake_->Stop();
    store::CloseDatabase();
  }

  // A provider with the given servers for one domain.
  void Provide(const std::string& domain, std::vector<service::EmailProviderServer> servers,
               std::vector<service::EmailProviderInstruction> instructions = {}) {
    // The ids are fixed: provider 500 and domain 600. Servers passed in must carry 500 as their
    // provider id themselves, since nothing here fills it in, and a second call in one test would
    // add another provider with the same ids.
    service::EmailProvider p;
    p.Provider.Id = 500;
    p.Provider.Name = "Example Mail";
    p.Provider.Popular = true;
    p.Provider.Instructions = std::move(instructions);
    p.Domains.push_back({600, 500, domain, {1700000000, true}, {1700000000, true}});
    p.Servers = std::move(servers);
    fake_->AddProvider(p);
  }
  // Counts requests by looking for the lookup's name in each logged path; the comparison adds 1
  // for a match and 0 otherwise. The log starts with the fake, so the result is a running total
  // for the test and not the number since the last check.
  std::size_t ServiceLookups() {
    std::size_t n = 0;
    for (const auto& r : fake_->Requests()) n += r.path.find("email_configuration_with_provider") != std::string::npos;
    return n;
  }
  // A failed query gives -1, which cannot be mistaken for the 0 of an empty table. The table name
  // is joined into the SQL as it is, so pass only literal names.
  static std::int64_t Count(const std::string& table) {
    auto rows = store::Query("SELECT COUNT(*) FROM " + table, {});
    return rows.ok() ? rows->rows.at(0).at(0).AsInt() : -1;
  }

  // Members are destroyed in reverse order, so the fake goes before the home folder object.
  test::TempHome home_;
  std::unique_ptr<test::FakeService> fake_;
};

// The guess needs neither database nor service, hence no fixture. Kinds match whatever their
// letter case, by protocol name or by direction: "sMtP" and "Outgoing" both give mail.d.test on
// 465. A kind it does not know, such as "pop3", gives an empty record with port 0 and not an
// error.
TEST(DefaultGuess, KindsAndPorts) {
  struct Case {
    const char* kind;
    const char* type;
    std::int64_t port;
    const char* host;
  };
  for (const Case& c : {Case{"IMAP", "Incoming", 993, "mail.d.test"}, Case{"incoming", "Incoming", 993, "mail.d.test"},
                        Case{"sMtP", "Outgoing", 465, "mail.d.test"}, Case{"Outgoing", "Outgoing", 465, "mail.d.test"},
                        Case{"pop3", "", 0, ""}}) {
    const auto s = GetDefaultEmailProviderServer(c.kind, "d.test");
    EXPECT_EQ(s.ServerType, c.type) << c.kind;
    EXPECT_EQ(s.Port, c.port) << c.kind;
    EXPECT_EQ(s.Host, c.host) << c.kind;
    // Port 0 marks the unknown kind, so the expected socket type follows from it: 993 and 465
    // expect "SSL/TLS", 0 expects an empty text.
    EXPECT_EQ(s.SocketType, c.port ? "SSL/TLS" : "") << c.kind;
  }
}

// The single-answer call has one slot for each direction, so of the two imap servers only the
// second survives, while the list call keeps both in the service's order. The lookup count stays
// at 1 across both calls, which shows that they share the same stored rows.
TEST_F(CatalogueTest, ServiceAnswerIsStoredOnceAndAnsweredFromTheCatalogueAfterwards) {
  Provide("two.test", {Server(701, 500, "imap", "a.two.test", 993), Server(702, 500, "imap", "b.two.test", 993),
                       Server(703, 500, "smtp", "s.two.test", 465)});
  auto one = GetEmailProviderConfigByQvxApi("Two.TEST");  // looked up in lower case
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->at("incoming").Host, "b.two.test");  // the later imap server wins
  EXPECT_EQ(one->at("incoming").ServerType, "Incoming");
  EXPECT_EQ(one->at("outgoing").Host, "s.two.test");
  EXPECT_EQ(ServiceLookups(), 1u);
  // The first lookup must have written the domain under its lower-case name, although it was asked
  // for as "Two.TEST".
  ASSERT_TRUE(store::GetEmailProviderDomainByName("two.test").ok());
  EXPECT_EQ(store::GetEmailProviderProviderByServerId(500)->Name, "Example Mail");

  auto lists = GetEmailProviderConfigsByQvxApi("two.test");
  ASSERT_TRUE(lists.ok());
  ASSERT_EQ(lists->incoming.size(), 2u);
  EXPECT_EQ(lists->incoming[0].Host, "a.two.test");
  EXPECT_EQ(lists->incoming[1].Host, "b.two.test");
  EXPECT_EQ(lists->outgoing.size(), 1u);
  EXPECT_EQ(ServiceLookups(), 1u);  // the catalogue answered
}

// A guess is handed out but not stored. Two rounds therefore make two service requests and leave
// no domain row, so a provider added to the service later can still be found.
TEST_F(CatalogueTest, UnknownDomainsGetTheGuessAndAreAskedForAgain) {
  for (int i = 0; i < 2; ++i) {
    auto lists = GetEmailProviderConfigsByQvxApi("Nowhere.TEST");
    ASSERT_TRUE(lists.ok());
    ASSERT_EQ(lists->incoming.size(), 1u);
    EXPECT_EQ(lists->incoming[0].Host, "mail.nowhere.test");
    EXPECT_EQ(lists->outgoing[0].Port, 465);
  }
  EXPECT_EQ(ServiceLookups(), 2u);
  EXPECT_EQ(Count("email_provider_domains"), 0);
}

// A domain already in the catalogue is answered without asking the service, even when its data is
// incomplete. A missing direction is filled with the guess, but a domain with no linked servers at
// all gives an empty result.
TEST_F(CatalogueTest, CatalogueDomainsWithoutSmtpOrWithoutLinks) {
  // The leading 0 is the local row id before the row exists. The link below takes half.Id and
  // imap.Id, so both rows have to be added before it is built.
  store::EmailProviderDomain half{0, "half.test", 1, 500, "", ""};
  ASSERT_TRUE(store::AddEmailProviderDomain(half).ok());
  store::EmailProviderServer imap;
  imap.ServerId = 9;
  imap.ServerType = "imap";
  imap.Host = "imap.half.test";
  imap.Port = 143;
  ASSERT_TRUE(store::AddEmailProviderServer(imap).ok());
  store::EmailProviderServerDomain link{0, half.Id, imap.Id};
  store::AddEmailProviderServerDomain(link);
  auto one = GetEmailProviderConfigByQvxApi("half.test");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->at("incoming").Host, "imap.half.test");
  EXPECT_EQ(one->at("incoming").ServerType, "Incoming");
  // Only the outgoing side is guessed, as mail.half.test on 465; the stored incoming server is
  // kept.
  EXPECT_EQ(one->at("outgoing").Host, "mail.half.test");
  EXPECT_EQ(one->at("outgoing").Port, 465);

  store::EmailProviderDomain bare{0, "bare.test", 2, 500, "", ""};
  ASSERT_TRUE(store::AddEmailProviderDomain(bare).ok());
  // Here an empty answer differs from the unknown domain's: the domain row exists, so neither the
  // guess nor the service steps in.
  EXPECT_TRUE(GetEmailProviderConfigByQvxApi("bare.test")->empty());
  EXPECT_TRUE(GetEmailProviderConfigsByQvxApi("bare.test")->incoming.empty());
  EXPECT_EQ(ServiceLookups(), 0u);
}

// The pair holds the incoming text first and the outgoing text second. Rows apply in order, and
// "both" fills the two sides: row 7 gives A and A, row 8 then replaces incoming with B, and row 9
// is for ios and does not count for the web. The result is B and A.
TEST_F(CatalogueTest, SetupTextsFollowTheServiceAndPreferLaterRows) {
  store::EmailProviderProvider provider{0, "Example Mail", 500, "", ""};
  ASSERT_TRUE(store::AddEmailProviderProvider(provider).ok());
  auto instruction = [](std::int64_t id, const char* device, const char* type, const char* text) {
    return service::EmailProviderInstruction{id, 500, device, type, text, {1, true}, {1, true}};
  };
  SyncEmailProviderInstructions(provider, {instruction(7, "web", "both", "A"), instruction(8, "web", "incoming", "B"),
                                           instruction(9, "ios", "outgoing", "C")});
  EXPECT_EQ(GetInstructionsForWeb(provider), (std::pair<std::string, std::string>{"B", "A"}));
  // Another provider's rows stay whatever this one's list says.
  store::EmailProviderInstruction other{0, 50, 501, "web", "both", "other", "", ""};
  ASSERT_TRUE(store::AddEmailProviderInstruction(other).ok());
  // The new list replaces this provider's old one: rows 7 and 9 go, and row 8 now applies to any
  // device and to outgoing only. That leaves the incoming text empty, and a total of two rows: row
  // 8 and the one of provider 501.
  SyncEmailProviderInstructions(provider, {instruction(8, "any", "outgoing", "B2")});
  EXPECT_EQ(GetInstructionsForWeb(provider), (std::pair<std::string, std::string>{"", "B2"}));
  EXPECT_EQ(Count("email_provider_instructions"), 2);
  SyncEmailProviderInstructions(provider, {});  // an empty list changes nothing
  EXPECT_EQ(Count("email_provider_instructions"), 2);
}

// A sync fills gaps but does not overwrite: the domain's service id goes from 0 to 600, while
// names and hosts stored by the first sync outlive a change on the service.
TEST_F(CatalogueTest, PopularSyncAddsWhatIsNewAndKeepsFirstValues) {
  // A domain stored earlier by a lookup (service id 0) and a server whose host later changes.
  store::EmailProviderDomain looked_up{0, "pop.test", 0, 500, "", ""};
  ASSERT_TRUE(store::AddEmailProviderDomain(looked_up).ok());
  Provide("pop.test", {Server(801, 500, "imap", "imap.pop.test", 993), Server(802, 500, "smtp", "smtp.pop.test", 465)});
  SyncPopularEmailProviders();
  EXPECT_EQ(store::GetEmailProviderDomainByName("pop.test")->ServerId, 600);
  // One link for each of the two servers, both to the domain row that was there before the sync.
  EXPECT_EQ(Count("email_provider_servers_domains"), 2);
  // Changes the fake's own data between the syncs. The last provider is the one Provide added, and
  // its server 0 is the imap one with id 801.
  fake_->WithState([](test::FakeState& s) {
    s.providers.back().Provider.Name = "Renamed";
    s.providers.back().Servers[0].Host = "moved.pop.test";
  });
  SyncPopularEmailProviders();
  EXPECT_EQ(store::GetEmailProviderProviderByServerId(500)->Name, "Example Mail");
  EXPECT_EQ(store::GetEmailProviderServerByServerId(801)->Host, "imap.pop.test");
  EXPECT_EQ(Count("email_provider_servers"), 2);
  EXPECT_EQ(Count("email_provider_providers"), 1);
  // The service would now answer moved.pop.test, so the old host shows that the lookup was served
  // from the stored rows.
  EXPECT_EQ(GetEmailProviderConfigByQvxApi("pop.test")->at("incoming").Host, "imap.pop.test");
}

}  // namespace
}  // namespace qvx::setup
