// The contact mirror and the address suggestions at size.
//
// Imports 1,000 contacts (friends, invited, requested and blocked) from the in-process fake
// service into an empty store, then imports the unchanged lists again; prints both times and
// their ratio (the second import should cost a fraction of the first: nothing is written).
//
// Suggests addresses for a two-letter text in a store of 10,000 address-book entries, 10,000
// sent-to addresses and 1,000 contacts, beside the bare UNION of the same three parts run in
// SQLite; prints the time per lookup and the ratio to the bare query.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/time.hpp"
#include "contacts/contacts.hpp"
#include "service/client.hpp"
#include "store/address_book_contact.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/friendship.hpp"
#include "store/oauth_access_token.hpp"
#include "store/qvx_user.hpp"
#include "store/recipient.hpp"
#include "support/fake_service/fake_service.hpp"
#include "web/hub.hpp"

namespace {

using namespace qvx;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qvx-contacts-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void ImportBench() {
  const std::string dir = TempDir();
  (void)store::OpenDatabaseAt(dir + "/c.sqlite", qvx::store::DropChanges);
  test::FakeService fake;
  (void)fake.Start();
  service::SetClientSettings(fake.BaseUrl(), fake.options().client_id, fake.options().client_secret);
  const auto me = fake.AddUser("me@example.test", "pw", "Me", "Self");
  const char* relations[] = {"friend", "invited", "requested", "blocked"};
  for (int i = 0; i < 1000; ++i) {
    const auto id = fake.AddUser("c" + std::to_string(i) + "@example.test", "pw", "C" + std::to_string(i), "Test");
    fake.WithState([&](test::FakeState& s) { s.relations[{me, id}] = test::FakeRelation{relations[i % 4]}; });
  }
  const auto tokens = fake.IssueTokens(me);
  store::OauthAccessToken row;
  row.ResourceOwnerId = me;
  row.ServerToken = tokens.Access;
  row.ServerRefreshToken = tokens.Refresh;
  row.CreatedAt = base::NowUnix();
  row.ExpiresIn = 3600;
  (void)store::AddOauthAccessToken(row);
  store::SetCurrentOauthAccessToken(row);
  store::QvxUser u;
  u.QvxId = me;
  (void)store::AddQvxUser(u);

  auto t0 = Clock::now();
  auto first = contacts::ImportAllContacts(1);
  auto t1 = Clock::now();
  // The first import's CONTACTS broadcasts run on their own threads; let them finish.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  auto t1b = Clock::now();
  auto second = contacts::ImportAllContacts(1);
  auto t2 = Clock::now();
  std::printf("ImportAllContacts, 1000 contacts: first %.1f ms (%zu records), unchanged second %.1f ms, ratio %.2f\n",
              Ms(t1 - t0), first.records.size(), Ms(t2 - t1b), Ms(t2 - t1b) / Ms(t1 - t0));
  store::ClearOauthAccessToken();
  fake.Stop();
  store::CloseDatabase();
  fs::remove_all(dir);
}

store::QvxUser SeedLookup() {
  store::QvxUser me;
  me.QvxId = 1;
  (void)store::AddQvxUser(me);
  (void)store::InTransaction([&] {
    for (int i = 0; i < 1000; ++i) {
      store::QvxUser c;
      c.QvxId = 1000 + i;
      c.PrimaryEmailAddress = "contact" + std::to_string(i) + "@example.test";
      c.QvxUserStatus = i % 2 ? "friend" : "blocked";
      (void)store::AddQvxUser(c);
      store::Friendship f;
      f.UserId = me.Id;
      f.FriendUserId = c.Id;
      f.FriendshipStatus = c.QvxUserStatus;
      (void)store::AddFriendship(f);
      store::EmailAccount a;
      a.EmailAccountEmail = c.PrimaryEmailAddress;
      a.EmailAccountQvxUserId = c.QvxId;
      (void)store::AddEmailAccount(a);
    }
    for (int i = 0; i < 10000; ++i) {
      store::AddressBookContact b;
      b.FirstName = "Book" + std::to_string(i);
      b.PrimaryEmail = "book" + std::to_string(i) + "@example.test";
      (void)store::AddAddressBookContact(b);
      store::SavedEmailUser s;
      s.QvxUserId = 1;
      s.EmailAddress = "sent" + std::to_string(i) + "@example.test";
      (void)store::AddSavedEmailUser(s);
    }
    return base::Status{};
  });
  return me;
}

// The three parts without exclusions or bookkeeping.
constexpr const char* kBareUnion =
    "SELECT email_account_email, '' FROM email_account WHERE email_account_email LIKE ? "
    "UNION SELECT email_address, 'stored' FROM saved_email_user WHERE qvx_user_id = ? AND email_address LIKE ? "
    "UNION SELECT primary_email, 'address_book_contact' FROM address_book_contacts WHERE primary_email LIKE ? "
    "LIMIT 0, 20";

void LookupBench() {
  const std::string dir = TempDir();
  (void)store::OpenDatabaseAt(dir + "/l.sqlite", qvx::store::DropChanges);
  const auto me = SeedLookup();
  const contacts::Filter filter{{"q", "bo"}};
  const int rounds = 200;
  auto t0 = Clock::now();
  std::size_t n = 0;
  for (int i = 0; i < rounds; ++i) n += contacts::LookupEmails(me, filter).size();
  auto t1 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)store::Query(kBareUnion, {store::Value(std::string("bo%")), store::Value(std::int64_t{1}),
                                    store::Value(std::string("bo%")), store::Value(std::string("bo%"))});
  }
  auto t2 = Clock::now();
  std::printf("LookupEmails (10k book, 10k sent, 1k contacts): %.3f ms per lookup (%zu rows), bare UNION %.3f ms, "
              "ratio %.2f\n",
              Ms(t1 - t0) / rounds, n / rounds, Ms(t2 - t1) / rounds, Ms(t1 - t0) / Ms(t2 - t1));
  store::CloseDatabase();
  fs::remove_all(dir);
}

void BM_LookupEmailsAndImport(benchmark::State& state) {
  for (auto _ : state) {
    ImportBench();
    LookupBench();
  }
}
BENCHMARK(BM_LookupEmailsAndImport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::jthread hub([](std::stop_token stop) { web::EventHub().Run(stop); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
