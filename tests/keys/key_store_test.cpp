/*
 * Checks the life of a user's password key pair and the exchange of keys between the local pgp_key
 * table and the fake service. EncryptEmailPassword makes the pair on first use and
 * DecryptEmailPassword opens what was sealed with it, so the pair tests seal a text, disturb the
 * state, then read the text back and count rows. The database rows and the passphrase file have to
 * fit together for that to work. Key size, logger, event hub and background runs are process-wide,
 * so a test that starts background work waits for it before it counts.
 */
#include <gtest/gtest.h>

#include "support/recording_socket.hpp"

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "web/hub.hpp"
#include "crypto/pgp.hpp"
#include "jobs/background.hpp"
#include "key_store_fixture.hpp"

namespace qvx::keys {
namespace {

using testing::KeyStoreTest;
using store::Value;

// Returns the permission bits alone: the mask drops the file type, so a regular file with mode
// 0100600 gives 0600. A path that can't be read gives -1, which equals no expected mode.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(KeyStoreTest, FirstSecretMakesOnePairAndReadsBackAfterARestart) {
  auto sealed = EncryptEmailPassword(user_, "imap secret");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message;
  EXPECT_NE(sealed->find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
  EXPECT_EQ(sealed->find("imap secret"), std::string::npos);
  // Two rows are the public and the private half. Both stay local: server_key_id and uploaded_at
  // are still 0.
  EXPECT_EQ(Count("purpose = 'password' AND is_active = 1 AND server_key_id = 0 AND uploaded_at = 0 AND uids = ''"), 2);
  EXPECT_EQ(Count("purpose = 'password' AND key_type = 'public'"), 1);
  EXPECT_EQ(Mode(InstallationSecretsFolder()), 0700);
  EXPECT_EQ(Mode(InstallationPassphrasePath()), 0600);
  auto secret = base::ReadFile(InstallationPassphrasePath());
  ASSERT_TRUE(secret.ok());
  // 256 bits at 6 bits a character need 43 characters, so the size also rules out a trailing line
  // break.
  EXPECT_EQ(secret->size(), 43u);  // 32 bytes, unpadded Base64url

  // The private key is locked with the installation passphrase, not with the empty one.
  auto priv = store::GetQvxUserPgpKeyByKeyIdAndType(
      user_, store::GetAllPGPKeysByQvxUserId(user_, "private", "password").at(0).KeyId, "private");
  ASSERT_TRUE(priv.ok());
  EXPECT_FALSE(crypto::DecryptString(*sealed, priv->Content, "").ok());

  // A restart: the database and the process state are gone, the files stay.
  const std::string db = store::DatabasePath();
  store::CloseDatabase();
  ASSERT_TRUE(store::OpenDatabaseAt(db, qvx::store::DropChanges).ok());
  // After the reopening this works only if the rows and the passphrase file on disk still fit
  // together. The count of 2 below shows that the old pair was used and no new one made.
  auto again = DecryptEmailPassword(user_, *sealed);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, "imap secret");
  EXPECT_EQ(Count("purpose = 'password'"), 2);
}

TEST_F(KeyStoreTest, TwoFirstUsesAtOnceLeaveOnePair) {
  std::vector<std::string> sealed(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    // Each thread writes its own element and the vector is not resized, so no lock is needed.
    threads.emplace_back([&, i] { sealed[i] = EncryptEmailPassword(user_, "s" + std::to_string(i)).value_or(""); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count("purpose = 'password' AND key_type = 'public'"), 1);
  EXPECT_EQ(Count("purpose = 'password' AND key_type = 'private'"), 1);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // A text sealed with a pair that did not survive the race would give "?" here, so this catches
    // more than the row counts do.
    EXPECT_EQ(DecryptEmailPassword(user_, sealed[i]).value_or("?"), "s" + std::to_string(i));
  }
}

// The pair made ahead (as a sign-in starts it) and first uses that come meanwhile: whichever
// takes the pair lock first makes the pair, the others use it.
TEST_F(KeyStoreTest, PairMadeAheadAndFirstUsesMeanwhileLeaveOnePair) {
  // The generation runs in the background, so the threads below compete with it for the pair.
  PreparePasswordPair(user_);
  std::vector<std::string> sealed(3);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] { sealed[i] = EncryptEmailPassword(user_, "s" + std::to_string(i)).value_or(""); });
  }
  for (auto& t : threads) t.join();
  // The background run must have ended before the rows are counted, or it could still add some
  // afterwards.
  ASSERT_TRUE(jobs::StopBackgroundRuns(std::chrono::seconds(120)));
  PreparePasswordPair(user_);  // a later sign-in finds the pair and leaves it
  ASSERT_TRUE(jobs::StopBackgroundRuns(std::chrono::seconds(120)));
  EXPECT_EQ(Count("purpose = 'password' AND key_type = 'public'"), 1);
  EXPECT_EQ(Count("purpose = 'password' AND key_type = 'private'"), 1);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    EXPECT_EQ(DecryptEmailPassword(user_, sealed[i]).value_or("?"), "s" + std::to_string(i));
  }
}

// A generation ahead that fails stores nothing; the next use makes its own attempt and reports
// its own outcome.
TEST_F(KeyStoreTest, AFailedPairAheadLeavesTheNextUseItsOwnAttempt) {
  SetKeyBitsForTesting(1);  // no RSA key of that size can be made
  PreparePasswordPair(user_);
  PreparePasswordPair(999);  // not in the local user table
  ASSERT_TRUE(jobs::StopBackgroundRuns(std::chrono::seconds(120)));
  // The condition holds for every row, so this covers all users and both halves: neither failed
  // run left anything behind.
  EXPECT_EQ(Count("1 = 1"), 0);
  // The failure reported here comes from this call's own attempt. Once the key size is set back,
  // the same call succeeds, so an earlier failure does not block the user.
  auto failed = EncryptEmailPassword(user_, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Password generation failed.");
  SetKeyBitsForTesting(testing::kTestKeyBits);
  auto sealed = EncryptEmailPassword(user_, "x");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message;
  EXPECT_EQ(DecryptEmailPassword(user_, *sealed).value_or("?"), "x");
  EXPECT_EQ(Count("purpose = 'password'"), 2);
}

TEST_F(KeyStoreTest, UnknownOwnerStoresNothing) {
  // Both calls run while the list is built. "x" is no PGP message, yet decryption reports the
  // missing user, so the owner is checked before the text is read.
  for (auto result : {EncryptEmailPassword(999, "x"), DecryptEmailPassword(999, "x")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "user not found in DB.");
  }
  EXPECT_EQ(Count("1 = 1"), 0);
  EXPECT_FALSE(base::PathExists(InstallationPassphrasePath()));
}

TEST_F(KeyStoreTest, DisablingKeepsThePasswordPairWorkingAndRewritesRevocation) {
  auto sealed = EncryptEmailPassword(user_, "kept");
  ASSERT_TRUE(sealed.ok());
  store::PgpKey old_public;
  old_public.PgpKeyQvxUserId = user_;
  old_public.KeyType = "public";
  old_public.Purpose = "email";
  old_public.RevokedAt = 5;  // disabled long ago
  ASSERT_TRUE(store::AddPgpKey(old_public).ok());
  store::PgpKey main_private = old_public;
  main_private.KeyType = "private";
  main_private.IsActive = 1;
  // The copy took over the revocation time 5. It goes back to 0, which the count further down
  // treats as not revoked.
  main_private.RevokedAt = 0;
  ASSERT_TRUE(store::AddPgpKey(main_private).ok());
  store::PgpKey foreign = main_private;
  foreign.PgpKeyQvxUserId = user_ + 1;
  ASSERT_TRUE(store::AddPgpKey(foreign).ok());

  ASSERT_TRUE(store::DisableAllActivePgpKeys(user_, "public").ok());
  // The row was already inactive, and its time still moves from 5 to the time of this call. The
  // private rows are left alone because the type was "public".
  EXPECT_GT(store::GetPgpKeyById(old_public.Id)->RevokedAt, 5);
  EXPECT_EQ(store::GetPgpKeyById(main_private.Id)->IsActive, 1);
  EXPECT_EQ(Count("purpose = 'password' AND key_type = 'private' AND is_active = 1"), 1);

  // Private keys of both purposes, active ones first.
  auto privates = store::GetAllPGPKeysByQvxUserId(user_, "private", "");
  // One is the email key added above, the other the password key that the first encryption made.
  ASSERT_EQ(privates.size(), 2u);
  EXPECT_EQ(privates[0].IsActive, 1);

  ASSERT_TRUE(store::DisableAllActivePgpKeys(user_, "").ok());
  EXPECT_EQ(Count("pgp_key_qvx_user_id = ? AND (is_active = 1 OR revoked_at = 0)", {Value(user_)}), 0);
  EXPECT_EQ(store::GetPgpKeyById(foreign.Id)->IsActive, 1);
  // By now the password pair is inactive and revoked as well. Decryption must still find its
  // private key, or stored passwords would be lost once a user's keys are disabled.
  EXPECT_EQ(DecryptEmailPassword(user_, *sealed).value_or(""), "kept");
}

TEST_F(KeyStoreTest, PairLockedWithTheEmptyPassphraseStillOpensAndIsRelocked) {
  auto pair = crypto::GenerateKey(R"([{"Name":"Alice Liddell","Email":"alice@example.test"}])", "", "rsa",
                                  testing::kTestKeyBits);
  ASSERT_TRUE(pair.ok());
  // Storing both halves by hand as an active password pair makes EncryptEmailPassword use them
  // instead of generating its own. They share key id and fingerprint and differ in type and
  // content.
  for (const char* type : {"public", "private"}) {
    store::PgpKey row;
    row.PgpKeyQvxUserId = user_;
    row.KeyType = type;
    row.Purpose = "password";
    row.KeyId = pair->KeyId;
    row.Fingerprint = pair->Fingerprint;
    // The conversion to std::string makes this compare the text; two plain character pointers
    // would be compared by address.
    row.Content = std::string(type) == "public" ? pair->PublicKey : pair->PrivateKey;
    row.IsActive = 1;
    ASSERT_TRUE(store::AddPgpKey(row).ok());
  }
  auto sealed = EncryptEmailPassword(user_, "old secret");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(DecryptEmailPassword(user_, *sealed).value_or(""), "old secret");
  auto priv = store::GetAllPGPKeysByQvxUserId(user_, "private", "password").at(0);
  EXPECT_NE(priv.Content, pair->PrivateKey);
  EXPECT_FALSE(crypto::DecryptString(*sealed, priv.Content, "").ok());
  auto passphrase = base::ReadFile(InstallationPassphrasePath());
  ASSERT_TRUE(passphrase.ok());
  // Relocking changes the lock around the private key and not the key itself, so a message sealed
  // earlier still opens. The file content is used as the passphrase exactly as it was read.
  EXPECT_EQ(crypto::DecryptString(*sealed, priv.Content, *passphrase)->Message, "old secret");
  EXPECT_EQ(DecryptEmailPassword(user_, *sealed).value_or(""), "old secret");
}

TEST_F(KeyStoreTest, ExportContentKeepsARenewedPairWhateverTheAnswer) {
  store::PgpKey row;
  row.PgpKeyQvxUserId = user_;
  row.KeyType = "public";
  row.Purpose = "email";
  row.Content = "first";
  ASSERT_TRUE(store::AddPgpKey(row).ok());
  const std::int64_t server_id = fake_.WithState([&](test::FakeState& s) {
    test::FakeKey key;
    key.user_id = user_;
    key.record.Id = s.NewId();
    key.record.KeyType = "public";
    key.record.Content = "first";
    s.keys[key.record.Id] = key;
    return key.record.Id;
  });
  // Set on the struct alone; the stored row has not been updated. ExportContent therefore works
  // from the row it is given, both for the service key to address and for the new content.
  row.ServerKeyId = server_id;
  row.Content = "second";
  const std::string old_access = store::CurrentOauthAccessToken()->ServerToken;
  // Forces the PUT to be refused once, so the export has to renew the token pair and repeat the
  // call.
  fake_.ExpireAccessTokens();
  ExportContent(row);
  EXPECT_EQ(store::GetPgpKeyById(row.Id)->Content, "second");
  EXPECT_EQ(fake_.WithState([&](test::FakeState& s) { return s.keys[server_id].record.Content; }), "second");
  const auto last = fake_.LastRequest().value();
  EXPECT_EQ(last.method + " " + last.path, "PUT /keys/" + std::to_string(server_id));
  const std::string renewed = store::CurrentOauthAccessToken()->ServerToken;
  EXPECT_NE(renewed, old_access);

  // Refused after a renewal: the local row keeps the content and the new pair is kept.
  fake_.Script({.method = "PUT", .path = "keys/" + std::to_string(server_id), .status = 401});
  // The two scripted answers are used in order: 401 to the first PUT starts a renewal, 422 to the
  // repeated one is the final refusal.
  fake_.Script({.method = "PUT", .path = "keys/" + std::to_string(server_id), .status = 422});
  row.Content = "third";
  ExportContent(row);
  EXPECT_EQ(store::GetPgpKeyById(row.Id)->Content, "third");
  EXPECT_NE(store::CurrentOauthAccessToken()->ServerToken, renewed);
  // The token held for the current sign-in and the one in the database must agree, or a restart
  // would come back with a pair that is already replaced.
  EXPECT_EQ(store::GetOauthAccessTokenByQvxUserId(user_)->ServerToken, store::CurrentOauthAccessToken()->ServerToken);
}

}  // namespace
}  // namespace qvx::keys

namespace qvx::keys {
namespace {

using test::RecordingSocket;

// Counts matching lines, not matches: the result of the comparison adds 0 or 1, so a line that
// holds the part twice counts once.
std::size_t LinesWith(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
  return count;
}

// The private key check has two entry points, the key check queue's worker and the sign-in's
// check; each names itself in its first log line, and both announce only a key the store lacks.
TEST_F(KeyStoreTest, PrivateKeyCheckAnnouncesOnlyAKeyTheStoreLacks) {
  struct Entry {
    const char* name;
    std::function<void()> check;
    const char* opening;
  };
  // The first check is given its user, while the second takes no argument and relies on the user
  // that the fixture signed in.
  const std::vector<Entry> entries = {
      {"key check queue", [this] { NotifyNewPrivateKey(user_); }, "NotifyNewPrivateKey"},
      {"sign-in", [] { RunPrivateKeyCheck(); }, "Fetching private key sync required"},
  };
  web::Hub& hub = web::EventHub();  // the process-wide hub that the check publishes on
  // The hub delivers on this thread. Leaving the scope asks it to stop and joins it, also when an
  // ASSERT returns early.
  std::jthread loop([&](std::stop_token stop) { hub.Run(stop); });
  auto socket = std::make_shared<RecordingSocket>();
  hub.Subscribe({"watcher", socket});
  // Counts the entries handled so far. It gives each entry its own log file and sets the number of
  // messages expected on the shared socket.
  std::size_t announced = 0;
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    // Both sides start without private keys. The row left by the first entry would otherwise still
    // be there for the second.
    ASSERT_TRUE(store::Exec("DELETE FROM pgp_key WHERE key_type = 'private'").ok());
    fake_.WithState([](test::FakeState& s) { s.keys.clear(); });
    const std::string log_file = home_.path() + "/check-" + std::to_string(announced) + ".log";
    ASSERT_TRUE(
        base::log::SetLoggerWithLogRotateCallback("file", nullptr, R"({"filename":")" + log_file + R"("})").ok());

    entry.check();  // the service holds no private key (204)
    // A failing service must not be taken for a new key: this check logs that no sync is needed
    // and announces nothing.
    fake_.Script({.method = "GET", .path = "keys/private_key", .status = 500});
    entry.check();
    const std::int64_t server_id = fake_.WithState([&](test::FakeState& s) {
      test::FakeKey key;
      key.user_id = user_;
      key.record = {s.NewId(), true, "private", "email", "ABCD", "armored", 0, "2026-01-01T00:00:00Z"};
      s.keys[key.record.Id] = key;
      return key.record.Id;
    });
    // The one check of the four that announces: the service holds a private key and no local row
    // carries its id.
    entry.check();
    store::PgpKey row;
    row.PgpKeyQvxUserId = user_;
    row.KeyType = "private";
    // Owner, type and service id are enough for the key to count as held; key id and content stay
    // unset in this row.
    row.ServerKeyId = server_id;
    ASSERT_TRUE(store::AddPgpKey(row).ok());
    entry.check();
    base::log::ResetForTesting();

    ++announced;
    // Delivery happens on the hub's thread, so this polls for up to 200 times 10 ms, about 2
    // seconds.
    for (int i = 0; i < 200 && socket->Messages().size() < announced + 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The polling ends as soon as the expected number is there. The extra wait gives a surplus
    // event time to arrive and fail the exact count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto messages = socket->Messages();
    ASSERT_EQ(messages.size(), announced + 1);  // the join notice and one event per entry
    EXPECT_EQ(messages.back(), R"({"data":{"new_private_key":true},"type":"SYNC_PRIVATE_KEY"})" "\n");
    auto text = base::ReadFile(log_file);
    ASSERT_TRUE(text.ok());
    // One opening line for each of the four checks, so each call went through the entry point
    // under test.
    EXPECT_EQ(LinesWith(*text, entry.opening), 4u) << *text;
    EXPECT_EQ(LinesWith(*text, "don't need private key sync"), 3u) << *text;
    EXPECT_EQ(LinesWith(*text, "need private key sync"), 4u) << *text;  // the three above and one "need"
  }
  hub.Leave("watcher");
}

}  // namespace
}  // namespace qvx::keys
