// The key API's routes that make, import, exchange and export the user's keys, checked
// against the fake service and GnuPG.
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include <sys/stat.h>

#include "api_fixture.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "crypto/gpg_home.hpp"
#include "crypto/pgp.hpp"
#include "keys/legacy_export.hpp"
#include "session/web_session.hpp"
#include "store/account_settings.hpp"
#include "support/temp_home.hpp"

namespace qvx::keys {
namespace {

using crypto::testing::GpgHome;
using testing::Body;
using testing::KeyApiTest;
using testing::Part;

::testing::Environment* const kWeb = ::testing::AddGlobalTestEnvironment(new app::testing::WebEnvironment);
::testing::Environment* const kService = ::testing::AddGlobalTestEnvironment(new testing::ServiceEnvironment);

// A key pair made outside the API (another device's key).
const crypto::PGPKeyPair& Outside() {
  // Generated on the first call and shared by all later ones, so tests must alter copies only, as
  // the damaged import does.
  static const crypto::PGPKeyPair pair =
      crypto::GenerateKey(R"([{"Name":"Ada Byron","Email":"ada@elsewhere.example"}])", "outside pass", "rsa", 2048).value();
  return pair;
}

// The events are compared as text, so the key order, the missing spaces and the final newline are
// all part of the expectation.
std::string Event(const std::string& step) {
  return R"({"data":{"step":")" + step + R"(","success":true},"type":"PGPKEY_GENERATING"})" "\n";
}

// Names of the files at any depth below the private temporary directory. Tests expect none once an
// upload has been answered, whether it was accepted or refused.
std::vector<std::string> UploadFiles() {
  std::vector<std::string> out;
  auto dir = base::PrivateTempDir();
  if (!dir) return out;
  // Request bodies spill into a folder of their own below it: look there too, at files only.
  for (const auto& e : std::filesystem::recursive_directory_iterator(*dir)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  return out;
}

// A private key export: the stored armor byte for byte, with exactly the download headers.
void ExpectKeyFile(const test::HttpReply& reply, const std::string& content) {
  // A fatal failure leaves this helper but not the calling test; the body and headers are then not
  // compared.
  ASSERT_EQ(reply.status, 200);
  // Compared as a boolean, so a mismatch does not print two whole private keys.
  EXPECT_TRUE(reply.body == content);
  const test::HeaderList expected = {{"Content-Type", "text/plain;charset=UTF-8"},
                                     {"Content-Description", "File Transfer"},
                                     {"Content-Disposition", "attachment; filename=pgp.private.key.asc"},
                                     {"Expires", "0"},
                                     {"Cache-Control", "must-revalidate"},
                                     {"Pragma", "public"},
                                     {"Content-Length", std::to_string(content.size())}};
  // Comparing with a list of one value catches a header that is sent twice as well as one that is
  // missing.
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(reply.HeaderValues(name), std::vector<std::string>{value}) << name;
  }
}

class KeyFlowTest : public KeyApiTest {
 protected:
  // An event socket of this user; the greeting is read.
  std::unique_ptr<test::WsClient> Events() {
    return test::OpenEventSocket(Port(), token_);
  }
};

// Takes one key pair through its whole life: generation, publication, export, a refused second
// import, a passphrase change, loss of the rows and recovery from the exported file. Each stage
// uses what the previous one left, so the order matters.
TEST_F(KeyFlowTest, GenerateUploadExportAndChangeThePassphrase) {
  AddAccount(email_, true);
  AddAccount("second@example.test", false);
  // Opened before the generation, because the progress events are read from this socket
  // afterwards.
  auto ws = Events();
  // The plus sign is decoded to a space: the passphrase is "sesame open", as the GnuPG calls below
  // spell it.
  auto generated = Call("POST", "/api/keys/generate", "passphrase=sesame+open");
  ASSERT_EQ(generated.status, 201) << generated.body;
  for (const char* step : {"generate", "storing", "uploading", "completed"}) EXPECT_EQ(ws->Read(), Event(step));

  // Generation inserts the public row before the private one, so index 0 is the public key.
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  const store::PgpKey pub = rows[0], priv = rows[1];
  EXPECT_EQ(pub.KeyType, "public");
  EXPECT_EQ(priv.KeyType, "private");
  // The flags are 0 or 1, so a sum of 2 means that both rows are active.
  EXPECT_EQ(pub.IsActive + priv.IsActive, 2);
  EXPECT_EQ(priv.Uids, R"([")" + email_ + R"(","second@example.test"])");
  EXPECT_EQ(User().ActivePublicKeyId, pub.Id);
  EXPECT_EQ(User().ActivePrivateKeyId, priv.Id);
  // The whole object is compared, so an additional field, such as private key material, would fail
  // the test.
  EXPECT_EQ(Body(generated),
            (nlohmann::json{{"key", {{"content", pub.Content}, {"fingerprint", pub.Fingerprint}, {"key_id", pub.KeyId}}}}));
  auto on_service = ServiceKeys();
  ASSERT_EQ(on_service.size(), 1u);
  EXPECT_EQ(pub.ServerKeyId, on_service[0].Id);
  EXPECT_GT(pub.UploadedAt, 0);
  // Publishing is the last request that the generation sends, so the last recorded body is the
  // upload.
  const auto upload = nlohmann::json::parse(Fake().LastRequest()->body);
  EXPECT_EQ(upload["time_to_live"], 0);
  EXPECT_EQ(upload["purpose"], "email");

  // GnuPG reads the published key: both addresses, the primary account's first.
  GpgHome gpg;
  ASSERT_EQ(gpg.Run({"--import"}, on_service[0].Content).status, 0);
  const auto listed = gpg.Run({"--with-colons", "--list-keys"}).out;
  // Searching from the first uid record skips the lines of the key itself.
  const auto first = listed.find("uid:");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(listed.find("Ada Byron <" + email_ + ">", first), std::string::npos);
  EXPECT_LT(listed.find(email_), listed.find("second@example.test"));

  // The export is the stored armor, byte for byte, with exactly the download headers.
  auto exported = Call("POST", "/api/keys/export_private_key");
  ExpectKeyFile(exported, priv.Content);
  // The same GnuPG home already has the published public key; this import adds the secret half,
  // which the signature below then needs.
  ASSERT_EQ(gpg.Run({"--import"}, exported.body).status, 0);
  EXPECT_EQ(gpg.Run({"--passphrase", "sesame open", "-u", priv.Fingerprint, "--clearsign"}, "x").status, 0);

  // The stored key cannot be imported again.
  auto again = Upload("/api/keys", {{"pgp_file", "key.asc", exported.body}, {"passphrase", "", "sesame open"}});
  // Multipart fields are not URL-decoded, which is why this upload writes the passphrase with a
  // real space.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Body(again), (nlohmann::json{{"error", "netpgp"}, {"error_description", "Private key already exists in Keychain"}}));

  // Passphrase change: a wrong old passphrase changes nothing; the right one relocks the key.
  auto wrong = Call("PUT", "/api/keys/change_passphrase", "old_passphrase=nope&new_passphrase=fresh");
  EXPECT_EQ(wrong.status, 401);
  // False tells the client that a key exists and the passphrase was wrong. Without a key the same
  // field is true and the status is 403, as PassphraseRoutesWithoutAKey checks.
  EXPECT_EQ(Body(wrong)["no_privateKey"], false);
  EXPECT_EQ(Body(wrong)["error"], "netpgp");
  EXPECT_TRUE(store::GetPgpKeyById(priv.Id)->Content == priv.Content);
  auto changed = Call("PUT", "/api/keys/change_passphrase", "old_passphrase=sesame+open&new_passphrase=fresh+words");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "true");
  // Read through the same row id: the change rewrites the row in place, so the user's record needs
  // no new id.
  const std::string relocked = store::GetPgpKeyById(priv.Id)->Content;
  EXPECT_NE(relocked, priv.Content);
  // A separate GnuPG home, since the first one already holds this key under the old passphrase.
  // Here the result depends on the relocked armor alone.
  GpgHome fresh;
  ASSERT_EQ(fresh.Run({"--import"}, relocked).status, 0);
  EXPECT_NE(fresh.Run({"--passphrase", "sesame open", "-u", priv.Fingerprint, "--clearsign"}, "x").status, 0);
  EXPECT_EQ(fresh.Run({"--passphrase", "fresh words", "-u", priv.Fingerprint, "--clearsign"}, "x").status, 0);

  // The exported file brings the key back into a store that lost it.
  auto backup = Call("POST", "/api/keys/export_private_key");
  ExpectKeyFile(backup, relocked);
  // Only the rows go; the user's record still names the deleted ids. The import therefore has to
  // point the record at the new rows, which the lookups through User() below verify.
  ASSERT_TRUE(store::Exec("DELETE FROM pgp_key WHERE pgp_key_qvx_user_id = ? AND purpose = 'email'", {store::Value(user_)}).ok());
  auto restored = Upload("/api/keys", {{"pgp_file", "pgp.private.key.asc", backup.body}, {"passphrase", "", "fresh words"}});
  ASSERT_EQ(restored.status, 201) << restored.body;
  // Unlike generation, an import answers without the key's content.
  EXPECT_EQ(Body(restored), (nlohmann::json{{"key", {{"key_id", priv.KeyId}, {"fingerprint", priv.Fingerprint}}}}));
  const auto back = store::GetPgpKeyById(User().ActivePrivateKeyId).value();
  EXPECT_EQ(back.Fingerprint, priv.Fingerprint);
  // The file held just the private block, so the public row was derived from it.
  EXPECT_EQ(store::GetPgpKeyById(User().ActivePublicKeyId)->Fingerprint, priv.Fingerprint);
}

// The service's refusal does not undo a generation: the pair stays stored and active, can be
// published later, and is retired only when the next generation succeeds.
TEST_F(KeyFlowTest, FailedUploadStillCompletesAndASecondGenerationRetiresTheFirst) {
  // Without mail accounts there is no user id: nothing is made.
  auto none = Call("POST", "/api/keys/generate", "passphrase=p");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(Body(none)["error"], "netpgp");
  EXPECT_TRUE(Rows().empty());

  AddAccount(email_, true);
  auto ws = Events();
  // The fault answers one POST and is then used up, so the later publication succeeds without
  // clearing it.
  Fake().Script({.method = "POST", .path = "keys", .status = 500});
  auto failed = Call("POST", "/api/keys/generate", "passphrase=p");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed), (nlohmann::json{{"error", "Api Error"}, {"error_description", "500 Internal server error"}}));
  // The completed step arrives although the upload failed, so the events alone do not tell whether
  // the key was published.
  for (const char* step : {"generate", "storing", "uploading", "completed"}) EXPECT_EQ(ws->Read(), Event(step));
  auto first = Rows("is_active = 1");
  ASSERT_EQ(first.size(), 2u);
  // A server key id of 0 marks a key that the service does not hold yet.
  EXPECT_EQ(first[0].ServerKeyId, 0);
  EXPECT_EQ(User().ActivePublicKeyId, first[0].Id);
  EXPECT_EQ(User().ActivePrivateKeyId, first[1].Id);

  // The upload route publishes it later.
  Fake().ClearRequests();
  EXPECT_EQ(Call("POST", "/api/keys/upload_public_key", "secret_key=0000000000000000").status, 404);
  // An unknown key id is refused from the store alone, without asking the service.
  EXPECT_TRUE(Targets().empty());
  auto published = Call("POST", "/api/keys/upload_public_key", "secret_key=" + first[0].KeyId);
  EXPECT_EQ(published.status, 201);
  EXPECT_EQ(Body(published)["key"]["key_id"], first[0].KeyId);
  // The id in the answer is the service's record id, and it must also be saved in the local row.
  EXPECT_EQ(store::GetPgpKeyById(first[0].Id)->ServerKeyId, Body(published)["key"]["id"].get<std::int64_t>());

  ASSERT_EQ(Call("POST", "/api/keys/generate", "passphrase=p").status, 201);
  auto all = Rows();
  // Four rows in order of insertion: 0 and 1 are the retired pair, 2 and 3 the new one, public
  // before private each time.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].IsActive + all[1].IsActive, 0);
  // Retired rows are kept with a revocation time instead of being deleted, so their private keys
  // can still be exported.
  EXPECT_GT(all[0].RevokedAt, 0);
  EXPECT_EQ(all[2].IsActive + all[3].IsActive, 2);
  EXPECT_EQ(User().ActivePrivateKeyId, all[3].Id);
  auto inactive = Body(Call("GET", "/api/keys/inactive_keys"));
  // Two rows were retired but one entry is listed: the route reports private rows, not public
  // ones.
  ASSERT_EQ(inactive.size(), 1u);
  EXPECT_EQ(inactive[0]["KeyId"], first[1].KeyId);
  ExpectKeyFile(Call("POST", "/api/keys/" + first[1].KeyId + "/export_inactive_private_key"), first[1].Content);
  // The active key is not found by this route, although its row exists; it has an export route of
  // its own.
  EXPECT_EQ(Call("POST", "/api/keys/" + all[3].KeyId + "/export_inactive_private_key").status, 404);
}

// Each case fails at a different stage, from the missing file part to the unlocking or parsing of
// the key, and all of them must leave the store, the service and the temporary directory as they
// were.
TEST_F(KeyFlowTest, ImportRefusalsChangeNothingAndLeaveNoFile) {
  const std::string unprotected =
      crypto::GenerateKey(R"([{"Name":"Open","Email":"open@example.test"}])", "", "rsa", 2048).value().PrivateKey;
  std::string damaged = Outside().PrivateKey;
  // Changes one character in the middle of the armor. An A becomes B and anything else becomes A,
  // so the result differs from the original whatever stood there.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  // A missing passphrase and a blank one take different paths: without the field the request fails
  // validation with 401, while three spaces pass validation and fail at unlocking with 400.
  struct Case {
    std::vector<Part> parts;
    int status;
    const char* error;
    std::string description;  // a prefix of it
  } cases[] = {
      {{{"other", "key.asc", Outside().PublicKey}}, 400, "upload", "Pgp key file is missing."},
      {{{"pgp_file", "key.asc", "hello"}}, 400, "upload", "Not a valid PGP file."},
      {{{"pgp_file", "key.asc", Outside().PrivateKey}}, 401, "validation_error", "Passphrase Can not be empty"},
      {{{"pgp_file", "key.asc", Outside().PrivateKey}, {"passphrase", "", "   "}}, 400, "netpgp",
       "sealkit: error in unlocking key"},
      {{{"pgp_file", "key.asc", damaged}, {"passphrase", "", "outside pass"}}, 400, "netpgp", ""},
      {{{"pgp_file", "key.asc", unprotected}, {"passphrase", "", "any"}}, 400, "netpgp", ""},
      {{{"pgp_file", "key.asc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbroken\n-----END PGP PUBLIC KEY BLOCK-----\n"}},
       400, "netpgp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto r = Upload("/api/keys", c.parts);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Body(r)["error"], c.error);
    EXPECT_TRUE(Body(r)["error_description"].get<std::string>().starts_with(c.description)) << r.body;
    // Checked inside the loop, so a leftover file is reported under the case that left it.
    EXPECT_TRUE(UploadFiles().empty());
  }
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(ServiceKeys().empty());
}

// Covers what an import replaces: a private key file replaces both sides, a public one only the
// public side, and a refusal by the service leaves new rows in the store beside an unchanged user
// record.
TEST_F(KeyFlowTest, ImportsReplaceTheKeysAndAFailedUploadKeepsTheRecord) {
  AddAccount(email_, true);
  ASSERT_EQ(Call("POST", "/api/keys/generate", "passphrase=p").status, 201);
  // Taken before the imports, so the refused upload can be shown to leave the record's active ids
  // alone.
  const auto before = User();

  // A file with both blocks is a private key file: it needs the passphrase.
  auto both = Upload("/api/keys", {{"pgp_file", "both.asc", Outside().PublicKey + "\n" + Outside().PrivateKey}});
  EXPECT_EQ(both.status, 401);
  EXPECT_EQ(Body(both)["error_description"], "Passphrase Can not be empty");

  // A refused upload: the new rows stay active, the record still names the earlier ones.
  const std::string file = Outside().PrivateKey + "\n";
  Fake().Script({.method = "POST", .path = "keys", .status = 422,
                 .body = R"({"error":"invalid_key","error_description":"refused"})"});
  auto refused = Upload("/api/keys", {{"pgp_file", "both.asc", file}, {"passphrase", "", "outside pass"}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(Body(refused), (nlohmann::json{{"error", "invalid_key"}, {"error_description", "refused"}}));
  auto active = Rows("is_active = 1");
  ASSERT_EQ(active.size(), 2u);
  // An import inserts the private row first, the reverse of a generation, so index 0 is the
  // private key here.
  EXPECT_EQ(active[0].KeyType, "private");
  EXPECT_TRUE(active[0].Content == file);  // the uploaded text byte for byte
  EXPECT_EQ(active[1].KeyId, Outside().KeyId);
  EXPECT_EQ(User().ActivePublicKeyId, before.ActivePublicKeyId);
  EXPECT_EQ(User().ActivePrivateKeyId, before.ActivePrivateKeyId);
  EXPECT_TRUE(UploadFiles().empty());

  // A public key already stored (as either type) is refused; a new one replaces the public side only.
  auto known = Upload("/api/keys", {{"pgp_file", "pub.asc", Outside().PublicKey}});
  EXPECT_EQ(known.status, 400);
  EXPECT_EQ(Body(known)["error_description"], "Public key already exists in Keychain");
  GpgHome gpg;
  ASSERT_EQ(gpg.Run({"--passphrase", "", "--quick-gen-key", "Friend <friend@example.test>", "rsa2048", "default", "never"}).status, 0);
  // A key the store has never seen, so the duplicate check just tested does not apply to it.
  const std::string friend_key = gpg.Run({"--armor", "--export", "friend@example.test"}).out;
  auto imported = Upload("/api/keys", {{"pgp_file", "friend.asc", friend_key}});
  ASSERT_EQ(imported.status, 201) << imported.body;
  auto pub = Rows("is_active = 1 AND key_type = 'public'");
  // A single active public row shows that the one from the earlier import was retired.
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(Body(imported), (nlohmann::json{{"key", {{"key_id", pub[0].KeyId}, {"fingerprint", pub[0].Fingerprint}}}}));
  EXPECT_EQ(User().ActivePublicKeyId, pub[0].Id);
  EXPECT_GT(pub[0].ServerKeyId, 0);
  // The private key of the earlier import stays active, although it no longer matches the active
  // public key.
  EXPECT_EQ(Rows("is_active = 1 AND key_type = 'private'").size(), 1u);
}

// Keys that other tools export: armor with several Comment lines imports (sq's certificate,
// gpg's private key with two --comment options); an expired or revoked key is refused with its
// cause, even under a wrong passphrase, and nothing is stored.
TEST_F(KeyFlowTest, KeysOfOtherToolsImportAndExpiredOrRevokedOnesAreRefused) {
  GpgHome tools;
  const std::string sq_key = (tools.dir() / "sq.key").string();
  ASSERT_EQ(tools.RunTool("sq", {"key", "generate", "--userid", "Sam <sam@example.test>", "--export", sq_key}).status, 0);
  const std::string cert = tools.RunTool("sq", {"key", "extract-cert", sq_key}).out;
  // The first and the last match differ only if there are at least two Comment lines. With none,
  // both searches return npos and the guard fails too.
  ASSERT_NE(cert.find("\nComment: "), cert.rfind("\nComment: ")) << cert;

  // The helper returns a value, so it cannot use a fatal assertion; a failing command is recorded
  // together with its error output and the test goes on.
  auto run = [&](std::vector<std::string> args, bool in_the_past = false) {
    // The option has to stand before the command, hence the insertion at the front. A key made on
    // 1 January 2020 with a lifetime of one day expired on 2 January 2020, whenever the test runs.
    if (in_the_past) args.insert(args.begin(), {"--faked-system-time", "20200101T000000"});
    auto r = tools.Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  run({"--passphrase", "p", "--quick-gen-key", "Old <old@example.test>", "future-default", "default", "1d"}, true);
  run({"--passphrase", "p", "--quick-gen-key", "Gone <gone@example.test>", "future-default", "default", "never"});
  run({"--passphrase", "p", "--quick-gen-key", "Kept <kept@example.test>", "future-default", "default", "never"});
  const std::string gone_fpr = tools.Fingerprint("gone@example.test");
  ASSERT_FALSE(gone_fpr.empty());
  auto revocation = base::ReadFile((tools.dir() / "openpgp-revocs.d" / (gone_fpr + ".rev")).string());
  ASSERT_TRUE(revocation.ok());
  // GnuPG saves a revocation certificate with each new key and puts a colon before the armor
  // header to prevent an accidental import. Removing the colon makes it importable, and importing
  // it revokes the key in this keyring.
  ASSERT_EQ(tools.Run({"--import"}, base::ReplaceAll(*revocation, ":-----BEGIN", "-----BEGIN")).status, 0);
  auto secret = [&](const char* email) {
    return run({"--passphrase", "p", "--armor", "--export-secret-keys", email});
  };
  auto pub = [&](const char* email) { return run({"--armor", "--export", email}); };

  // The exports run while this array is being filled, so the revocation must be imported before
  // it; otherwise the exported keys would still be valid.
  struct Case {
    const char* name;
    std::vector<Part> parts;
    const char* description;
  } refused[] = {
      {"expired private", {{"pgp_file", "k.asc", secret("old@example.test")}, {"passphrase", "", "p"}},
       "sealkit: the key has expired"},
      {"expired private, wrong passphrase", {{"pgp_file", "k.asc", secret("old@example.test")}, {"passphrase", "", "x"}},
       "sealkit: the key has expired"},
      {"expired public", {{"pgp_file", "k.asc", pub("old@example.test")}}, "sealkit: the key has expired"},
      {"revoked private", {{"pgp_file", "k.asc", secret("gone@example.test")}, {"passphrase", "", "p"}},
       "sealkit: the key has been revoked"},
      {"revoked public", {{"pgp_file", "k.asc", pub("gone@example.test")}}, "sealkit: the key has been revoked"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = Upload("/api/keys", c.parts);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Body(r), (nlohmann::json{{"error", "netpgp"}, {"error_description", c.description}}));
  }
  // Checked before the accepted imports below, which do add rows.
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(ServiceKeys().empty());

  auto sq_public = Upload("/api/keys", {{"pgp_file", "sam.asc", cert}});
  ASSERT_EQ(sq_public.status, 201) << sq_public.body;
  const std::string kept =
      run({"--comment", "one", "--comment", "two", "--passphrase", "p", "--armor", "--export-secret-keys",
           "kept@example.test"});
  // Makes sure that GnuPG really wrote both lines, so the import below does exercise repeated
  // comments.
  ASSERT_NE(kept.find("Comment: one\nComment: two\n"), std::string::npos) << kept;
  auto gpg_private = Upload("/api/keys", {{"pgp_file", "kept.asc", kept}, {"passphrase", "", "p"}});
  ASSERT_EQ(gpg_private.status, 201) << gpg_private.body;
  auto active = Rows("is_active = 1 AND key_type = 'private'");
  ASSERT_EQ(active.size(), 1u);
  // The comments survive as well: the armor is stored as uploaded, not written anew.
  EXPECT_TRUE(active[0].Content == kept);
}

// A key row the store refuses: the earlier keys stay active and nothing of the new ones is
// kept, whichever of the new rows failed; nothing reaches the service.
TEST_F(KeyFlowTest, AFailedInsertLeavesTheEarlierKeysActive) {
  AddAccount(email_, true);
  ASSERT_EQ(Call("POST", "/api/keys/generate", "passphrase=p").status, 201);
  // Describes all of the user's key rows and the two active ids as text. An active private row
  // with id 7 and no revocation time reads "7 private 1 0", so an added, retired or removed row or
  // a moved id changes the list.
  auto state = [&] {
    std::vector<std::string> out;
    for (const auto& r : Rows()) {
      out.push_back(std::to_string(r.Id) + " " + r.KeyType + " " + std::to_string(r.IsActive) + " " +
                    std::to_string(r.RevokedAt));
    }
    out.push_back("user " + std::to_string(User().ActivePublicKeyId) + " " + std::to_string(User().ActivePrivateKeyId));
    return out;
  };
  const auto before = state();
  // Gives the service a private key that the store lacks, so that the download case has something
  // to fetch.
  Fake().WithState([&](test::FakeState& s) {
    test::FakeKey key;
    key.user_id = user_;
    key.record = {s.NewId(), true, "private", "email", Outside().KeyId, Outside().PrivateKey, -1, "2026-01-01T00:00:00Z"};
    s.keys[key.record.Id] = key;
    return 0;
  });
  // The refused type is chosen to fail late where two rows are written. Generation inserts public
  // then private, so its private row is refused; a private import inserts private then public, so
  // its public row is. In both cases the first insert has already succeeded and must be undone.
  struct Case {
    const char* name;
    const char* refused_type;  // the rows of this type that the store refuses
    std::function<test::HttpReply()> call;
  } cases[] = {
      {"generation, its private row", "private", [&] { return Call("POST", "/api/keys/generate", "passphrase=p"); }},
      {"download", "private", [&] { return Call("POST", "/api/keys/download_private_key", "passphrase=outside+pass"); }},
      {"private import, its public row", "public",
       [&] { return Upload("/api/keys", {{"pgp_file", "mine.asc", Outside().PrivateKey}, {"passphrase", "", "outside pass"}}); }},
      {"public import", "public", [&] { return Upload("/api/keys", {{"pgp_file", "pub.asc", Outside().PublicKey}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger is limited to this user and one key type. In SQLite, ABORT undoes the failing
    // statement but keeps earlier changes of the same transaction, so the test also shows that the
    // code under test rolls those back.
    ASSERT_TRUE(store::Exec("CREATE TRIGGER refuse_test_key BEFORE INSERT ON pgp_key WHEN NEW.pgp_key_qvx_user_id = " +
                            std::to_string(user_) + " AND NEW.key_type = '" + c.refused_type +
                            "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
                    .ok());
    Fake().ClearRequests();
    auto r = c.call();
    // Dropped before the checks, because the next case creates a trigger of the same name.
    ASSERT_TRUE(store::Exec("DROP TRIGGER refuse_test_key").ok());
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(Body(r)["error"], "sqlite");
    EXPECT_EQ(state(), before);
    // Other requests are allowed, since the download has to ask the service for the key; only a
    // publication would be wrong.
    for (const auto& target : Targets()) EXPECT_NE(target, "POST /keys");
  }
  EXPECT_TRUE(UploadFiles().empty());
}

// Covers both directions of the exchange: fetching a private key that only the service has, and
// submitting the active private keys in the background of a 202 answer's count of successes.
TEST_F(KeyFlowTest, PrivateKeyExchangeWithTheService) {
  // No active private key: nothing to upload.
  auto nothing = Call("POST", "/api/keys/upload_private_key");
  // Having nothing to upload is not an error, whereas an export without a key is.
  EXPECT_EQ(nothing.status, 204);
  EXPECT_TRUE(nothing.body.empty());
  EXPECT_EQ(Call("POST", "/api/keys/export_private_key").status, 404);

  // The service holds a private key the store lacks: a wrong passphrase stores nothing.
  const std::int64_t server_id = Fake().WithState([&](test::FakeState& s) {
    test::FakeKey key;
    key.user_id = user_;
    key.record = {s.NewId(), true, "private", "email", Outside().KeyId, Outside().PrivateKey, -1, "2026-01-01T00:00:00Z"};
    s.keys[key.record.Id] = key;
    return key.record.Id;
  });
  auto sync = Call("GET", "/api/keys/sync");
  // The key is found on the service but is not yet in the store; after the download the same route
  // reports it as synchronised.
  EXPECT_EQ(Body(sync), (nlohmann::json{{"success", true}, {"key_found", true}, {"synched", false}}));
  auto wrong = Call("POST", "/api/keys/download_private_key", "passphrase=nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Body(wrong)["error"], "netpgp");
  EXPECT_TRUE(Rows().empty());

  auto downloaded = Call("POST", "/api/keys/download_private_key", "passphrase=outside+pass");
  ASSERT_EQ(downloaded.status, 200);
  EXPECT_EQ(downloaded.body, R"({"success":true})");
  auto rows = Rows();
  // A download stores the private row alone, while a private import also adds a public one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Content == Outside().PrivateKey);
  EXPECT_EQ(rows[0].ServerKeyId, server_id);
  EXPECT_EQ(rows[0].IsSynced, 1);
  EXPECT_EQ(rows[0].IsActive, 1);
  // The user has no mail accounts in this test, so the address comes from the key's own user id.
  EXPECT_EQ(rows[0].Uids, R"(["ada@elsewhere.example"])");
  EXPECT_EQ(User().ActivePrivateKeyId, rows[0].Id);
  EXPECT_EQ(Body(Call("GET", "/api/keys/sync"))["synched"], true);
  // Known now: refused before any passphrase is tried.
  auto known = Call("POST", "/api/keys/download_private_key", "passphrase=nope");
  // The passphrase is wrong again, yet the status is 406 and not 401, which shows that the check
  // for a known key comes first.
  EXPECT_EQ(known.status, 406);
  EXPECT_TRUE(known.body.empty());

  // Upload of the active private keys: the stored armor, the time to live as given.
  store::PgpKey second = rows[0];
  second.ServerKeyId = 0;
  // Together with the downloaded row, the two copies make three active private keys to upload.
  ASSERT_TRUE(store::AddPgpKey(second).ok());
  ASSERT_TRUE(store::AddPgpKey(second).ok());
  // A missing or empty value gives -1, a number is passed on as it is, and text that is not a
  // number gives 0.
  struct Case {
    std::string form;
    std::int64_t ttl;
  } cases[] = {{"", -1}, {"time_to_live=", -1}, {"time_to_live=3600", 3600}, {"time_to_live=soon", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // Cleared for each case, so the last request read below belongs to this case's form.
    Fake().ClearRequests();
    Fake().Script({.method = "POST", .path = "keys", .status = 500});  // the first of three fails
    auto up = Call("POST", "/api/keys/upload_private_key", c.form);
    EXPECT_EQ(up.status, 202);
    // Two of the three uploads succeed: one failure neither stops the others nor turns the answer
    // into an error. The count stays 2 in each round, so keys uploaded before are sent again.
    EXPECT_EQ(up.body, R"({"submitted":2})");
    const auto last = nlohmann::json::parse(Fake().LastRequest()->body);
    EXPECT_EQ(last["time_to_live"], c.ttl);
    EXPECT_EQ(last["content"], Outside().PrivateKey);
    EXPECT_EQ(last["key_type"], "private");
  }
}

// The legacy tool beside the test program, where the key API looks for it, until reset.
class ToolBesideTheProgram {
 public:
  // The path comes from the same function that names the tool's command. An old link is removed
  // first, because creating a symlink fails where something already exists.
  explicit ToolBesideTheProgram(const std::string& tool) : link_(getNetPGPCommand()) {
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(tool, link_);
  }
  // Removes the link and not the tool it points to; the caller deletes its own script.
  ~ToolBesideTheProgram() { std::filesystem::remove(link_); }
  // Not copyable: a second owner's destructor would remove the link while the first still needs
  // it.
  ToolBesideTheProgram(const ToolBesideTheProgram&) = delete;
  ToolBesideTheProgram& operator=(const ToolBesideTheProgram&) = delete;

 private:
  std::string link_;
};

// Uses a shell script in place of the tool, so the test decides exactly what it accepts, prints
// and writes. The keys taken over are stored as inactive and never become the user's active key.
TEST_F(KeyFlowTest, SecretKeysTakenFromTheLegacyToolStayInactive) {
  const std::string tool = std::filesystem::temp_directory_path() / ("netPGPclt-" + std::to_string(user_));
  std::filesystem::remove(tool);
  // The script takes the passphrase as its fifth argument and the output path as its eighth, so it
  // depends on the order in which the command is built. The quoted heredoc marker keeps the shell
  // from expanding the key text, and the line break before the closing marker becomes a final
  // newline in the stored content.
  ASSERT_TRUE(base::WriteNewFile(tool, "#!/bin/sh\n[ \"$5\" = 'right pass' ] || { echo 'Invalid passphrase provided'; exit 1; }\n"
                                       "cat > \"$8\" <<'KEY'\n" + Outside().PrivateKey + "\nKEY\n").ok());
  ::chmod(tool.c_str(), 0700);
  // Held in an optional so that the link can be removed before the end of the test, ahead of the
  // script it points to.
  std::optional<ToolBesideTheProgram> beside(tool);

  auto invalid = Call("PUT", "/api/keys/store_secret_key");
  // Both missing fields are reported in one message, joined by a comma.
  EXPECT_EQ(Body(invalid)["error_description"], "Passphrase Can not be empty, KeyId Can not be empty");
  // The passphrase is right, but no public row with this key id exists yet. The route needs one,
  // and the row added next provides it.
  EXPECT_EQ(Call("PUT", "/api/keys/store_secret_key", "passphrase=right+pass&key_id=" + Outside().KeyId).status, 404);

  store::PgpKey pub;
  pub.PgpKeyQvxUserId = user_;
  pub.KeyType = "public";
  pub.Purpose = "email";
  pub.KeyId = Outside().KeyId;
  pub.Fingerprint = Outside().Fingerprint;
  pub.Content = Outside().PublicKey;
  pub.IsActive = 1;
  ASSERT_TRUE(store::AddPgpKey(pub).ok());
  auto refused = Call("PUT", "/api/keys/store_secret_key", "passphrase=wrong&key_id=" + Outside().KeyId);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Body(refused), (nlohmann::json{{"error", "netpgp"}, {"error_description", "Invalid passphrase provided"}}));
  // Runs twice to show that taking over the same key again is not refused: each call adds another
  // row.
  for (int i = 0; i < 2; ++i) {
    auto stored = Call("PUT", "/api/keys/store_secret_key", "passphrase=right+pass&key_id=" + Outside().KeyId);
    EXPECT_EQ(stored.status, 204);
    EXPECT_TRUE(stored.body.empty());
  }
  beside.reset();
  std::filesystem::remove(tool);
  auto taken = Rows("key_type = 'private'");
  ASSERT_EQ(taken.size(), 2u);
  for (const auto& row : taken) {
    EXPECT_EQ(row.IsActive, 0);
    EXPECT_TRUE(row.Content == Outside().PrivateKey + "\n");  // what the tool wrote
    EXPECT_EQ(row.Fingerprint, Outside().Fingerprint);
  }
  // The id stays 0 because neither of the two stored rows was activated.
  EXPECT_EQ(User().ActivePrivateKeyId, 0);
  EXPECT_EQ(Body(Call("GET", "/api/keys/inactive_keys")).size(), 2u);
  // Two rows share this key id with identical content, so the export is the same whichever row is
  // served.
  ExpectKeyFile(Call("POST", "/api/keys/" + Outside().KeyId + "/export_inactive_private_key"),
                Outside().PrivateKey + "\n");
}

// The legacy key tool built with the program, reading a keyring that GnuPG made in the
// default place ($HOME/.gnupg/secring.gpg); GnuPG then takes the stored key as its own.
TEST_F(KeyFlowTest, LegacyToolHandsOverTheSecretKeyOfAGnuPGKeyring) {
  GpgHome maker;
  // Unusual strings, so that finding one in the captured output cannot be a coincidence.
  const std::string right = "legacy-right-7Qx", wrong = "legacy-wrong-9Zy";
  ASSERT_EQ(maker.Run({"--passphrase", right, "--quick-gen-key", "Bo Legacy <bo@legacy.example>", "future-default",
                       "default", "never"})
                .status,
            0);
  // In a colon listing the fifth field of the sec record is the key id and the tenth field of an
  // fpr record is the fingerprint, at indices 4 and 9. Subkeys have fpr records of their own, so
  // only the first one, the primary key's, is kept.
  const auto listed = maker.Run({"--with-colons", "--list-secret-keys"}).out;
  std::string key_id, fingerprint;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ':');) f.push_back(field);
    if (f.size() > 9 && f[0] == "sec") key_id = f[4];
    if (f.size() > 9 && f[0] == "fpr" && fingerprint.empty()) fingerprint = f[9];
  }
  ASSERT_EQ(key_id.size(), 16u) << listed;
  // Exported without armor, because a secring.gpg file holds the binary packets.
  const auto secret = maker.Run({"--passphrase", right, "--export-secret-keys", key_id});
  ASSERT_EQ(secret.status, 0) << secret.err;
  const std::string keyring = std::string(std::getenv("HOME")) + "/.gnupg";
  std::filesystem::create_directories(keyring);
  ASSERT_TRUE(base::WriteFileAtomic(keyring + "/secring.gpg", secret.out).ok());

  // The route looks for a public row with the key id before it takes a secret key, so the test
  // adds one directly.
  store::PgpKey pub;
  pub.PgpKeyQvxUserId = user_;
  pub.KeyType = "public";
  pub.Purpose = "email";
  pub.KeyId = key_id;
  pub.Fingerprint = fingerprint;
  pub.Content = maker.Run({"--armor", "--export", key_id}).out;
  pub.IsActive = 1;
  ASSERT_TRUE(store::AddPgpKey(pub).ok());
  // This time the link leads to the tool built with the program and not to a script.
  std::optional<ToolBesideTheProgram> beside(test::BinaryDir() + "/netPGPclt");

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto refused = Call("PUT", "/api/keys/store_secret_key", "passphrase=" + wrong + "&key_id=" + key_id);
  auto stored = Call("PUT", "/api/keys/store_secret_key", "passphrase=" + right + "&key_id=" + key_id);
  // Waits while output is still being captured, so whatever the background work prints is searched
  // for the passphrases too.
  api::WaitForRememberedPassphrases();
  const std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(keyring);
  // Repeats the successful call without the keyring, while the link to the tool is still in place.
  // The capture has ended, so its output is not part of the log.
  auto no_keyring = Call("PUT", "/api/keys/store_secret_key", "passphrase=" + right + "&key_id=" + key_id);
  api::WaitForRememberedPassphrases();
  beside.reset();
  EXPECT_EQ(no_keyring.status, 401);
  // The tool's own message reaches the caller unchanged, down to the final newline.
  EXPECT_EQ(Body(no_keyring)["error_description"],
            "netPGPclt: cannot read the keyring: open " + keyring + "/secring.gpg: No such file or directory\n");

  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Body(refused),
            (nlohmann::json{{"error", "netpgp"}, {"error_description", "Invalid passphrase provided: bad password"}}));
  EXPECT_EQ(stored.status, 204) << stored.body;
  // Proves that the tool's command line was captured. Without this the two searches for the
  // passphrases would also succeed on an empty log.
  EXPECT_NE(log.find("netPGPclt commandParameters --export-secret-key --keyid " + key_id), std::string::npos) << log;
  EXPECT_EQ(log.find(right), std::string::npos);
  EXPECT_EQ(log.find(wrong), std::string::npos);

  auto taken = Rows("key_type = 'private'");
  // Of the three calls, only the one with the right passphrase and a keyring stored a row.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].IsActive, 0);
  EXPECT_EQ(taken[0].KeyId, key_id);
  GpgHome checker;
  ASSERT_EQ(checker.Run({"--import"}, taken[0].Content).status, 0);
  // Nine colons stand between the record type and the tenth field because the fields between them
  // are empty; the closing colon makes the fingerprint match in full.
  EXPECT_NE(checker.Run({"--with-colons", "--list-secret-keys"}).out.find("fpr:::::::::" + fingerprint + ":"),
            std::string::npos);
  // Still protected by its passphrase, and the secret part works: GnuPG signs with it.
  EXPECT_NE(checker.Run({"--passphrase", wrong, "--clearsign"}, "text\n").status, 0);
  // Comes after the attempt with the wrong passphrase, since GnuPG's agent can cache an accepted
  // one.
  const auto signed_text = checker.Run({"--passphrase", right, "--clearsign"}, "text\n");
  ASSERT_EQ(signed_text.status, 0) << signed_text.err;
  // The home that made the key verifies the signature, so the key taken over is the original one.
  EXPECT_EQ(maker.Run({"--verify"}, signed_text.out).status, 0);
}

// Without an active key the two routes differ: changing the passphrase is an error, while bringing
// the user ids up to date simply has nothing to do.
TEST_F(KeyFlowTest, PassphraseRoutesWithoutAKey) {
  auto missing = Call("PUT", "/api/keys/change_passphrase", "old_passphrase=a&new_passphrase=b");
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(Body(missing), (nlohmann::json{{"error", "netpgp"}, {"error_description", "No active private key exist"},
                                           {"no_privateKey", true}}));
  auto invalid = Call("PUT", "/api/keys/change_passphrase", "old_passphrase=a");
  // The missing field is reported although there is no key either, so validation comes before the
  // key lookup.
  EXPECT_EQ(Body(invalid)["error_description"], "NewPassphrase Can not be empty");
  auto uids = Call("POST", "/api/keys/sync_uids", "passphrase=p");
  EXPECT_EQ(uids.status, 204);
  EXPECT_TRUE(uids.body.empty());
  EXPECT_EQ(Body(Call("POST", "/api/keys/sync_uids"))["error_description"], "Passphrase Can not be empty");
}

// Follows a remembered passphrase through its two places, encrypted in the account settings and in
// the web session, first under "forever" and then under "never".
TEST_F(KeyFlowTest, UsedPassphrasesAreRememberedAsTheSettingsSay) {
  AddAccount(email_, true);
  AddAccount("second@example.test", false);
  store::AccountSettings settings;
  settings.QvxAccountId = user_;
  settings.RememberPassphraseDuration = "forever";
  ASSERT_TRUE(store::AddAccountSettings(settings).ok());
  // Takes the session id from between the first equals sign and the first semicolon. For "sid=abc;
  // Path=/" these are at 3 and 7, so substr(4, 3) gives "abc".
  auto session_of = [](const test::HttpReply& r) {
    const std::string cookie = r.Header("Set-Cookie");
    const auto eq = cookie.find('='), semi = cookie.find(';');
    return web::WebSessions()->Find(cookie.substr(eq + 1, semi - eq - 1));
  };

  auto generated = Call("POST", "/api/keys/generate", "passphrase=kept+words");
  ASSERT_EQ(generated.status, 201);
  // Generation answers before the passphrase is saved, so the settings may be read only after this
  // wait.
  api::WaitForRememberedPassphrases();
  auto stored = store::GetAccountSettingsByQvxUserId(user_).value();
  ASSERT_FALSE(stored.EncryptedPassphrase.empty());
  // The stored value must not contain the passphrase in plain text; the next check shows that it
  // can still be decrypted for this user.
  EXPECT_EQ(stored.EncryptedPassphrase.find("kept words"), std::string::npos);
  EXPECT_EQ(DecryptEmailPassword(user_, stored.EncryptedPassphrase).value_or(""), "kept words");
  auto web_session = session_of(generated);
  ASSERT_TRUE(web_session);
  EXPECT_EQ(session::PassphraseFromSession(*web_session, user_), "kept words");

  // The passphrase change remembers the new one before it answers.
  auto changed = Call("PUT", "/api/keys/change_passphrase", "old_passphrase=kept+words&new_passphrase=next+words");
  ASSERT_EQ(changed.status, 200);
  stored = store::GetAccountSettingsByQvxUserId(user_).value();
  EXPECT_EQ(DecryptEmailPassword(user_, stored.EncryptedPassphrase).value_or(""), "next words");
  EXPECT_EQ(session::PassphraseFromSession(*session_of(changed), user_), "next words");

  // "never": nothing is kept, not even in the web session.
  stored.RememberPassphraseDuration = "never";
  // The row written back still holds the encrypted passphrase from the change above. The empty
  // value expected below therefore means that the next generation erases it, not merely that it
  // saves nothing new.
  ASSERT_TRUE(store::UpdateAccountSettingsById(stored).ok());
  auto again = Call("POST", "/api/keys/generate", "passphrase=third+words");
  ASSERT_EQ(again.status, 201);
  api::WaitForRememberedPassphrases();
  EXPECT_TRUE(store::GetAccountSettingsByQvxUserId(user_)->EncryptedPassphrase.empty());
  EXPECT_EQ(session::PassphraseFromSession(*session_of(again), user_), "");

  // The unread counts of the group: one entry per account, primary first.
  auto counts = Body(Call("GET", "/api/keys/sign_message"));
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0]["total"], 0);
  EXPECT_EQ(counts[0]["email_account_id"], store::GetPrimaryEmailAccount(user_)->Id);
}

// Checks two ways in which an existing key set changes: user ids are added when the user gains an
// account, and a public key known only to the service is taken into the store.
TEST_F(KeyFlowTest, UserIdsFollowTheAccountsAndServiceKeysAreMerged) {
  AddAccount(email_, true);
  ASSERT_EQ(Call("POST", "/api/keys/generate", "passphrase=p").status, 201);
  // Added after the generation, so the key does not carry this address until the user ids are
  // synchronised.
  AddAccount("later@example.test", false);
  auto wrong = Call("POST", "/api/keys/sync_uids", "passphrase=nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Body(wrong)["error"], "netpgp");
  auto synced = Call("POST", "/api/keys/sync_uids", "passphrase=p");
  EXPECT_EQ(synced.status, 201);
  // The body is the JSON form of an empty string: two quotation marks, not zero bytes.
  EXPECT_EQ(synced.body, R"("")");
  auto priv = store::GetPgpKeyById(User().ActivePrivateKeyId).value();
  EXPECT_EQ(priv.Uids, R"([")" + email_ + R"(","later@example.test"])");
  // The rewritten public key went to the service under its record.
  auto pub = store::GetPgpKeyById(User().ActivePublicKeyId).value();
  GpgHome gpg;
  // The first service record already holds the new address, and its id below is the one in the
  // local row, so the upload updated the record that was there.
  ASSERT_EQ(gpg.Run({"--import"}, ServiceKeys().at(0).Content).status, 0);
  EXPECT_NE(gpg.Run({"--with-colons", "--list-keys"}).out.find("later@example.test"), std::string::npos);
  EXPECT_EQ(ServiceKeys().at(0).Id, pub.ServerKeyId);

  // A public key the service lists and the store lacks is taken over and made active.
  const std::int64_t other = Fake().WithState([&](test::FakeState& s) {
    // The earlier service records are made inactive, which leaves the new one as the active key to
    // take over.
    for (auto& [id, k] : s.keys) k.record.Active = false;
    test::FakeKey key;
    key.user_id = user_;
    key.record = {s.NewId(), true, "public", "email", Outside().KeyId, Outside().PublicKey, 0, "2026-01-01T00:00:00Z"};
    s.keys[key.record.Id] = key;
    return key.record.Id;
  });
  auto merged = Call("GET", "/api/keys/sync?purpose=email");
  // No private key is reported, even though a public one is merged by this very call: the flag is
  // about private keys, and the service holds none here.
  EXPECT_EQ(Body(merged), (nlohmann::json{{"success", true}, {"key_found", false}, {"synched", false}}));
  auto active = store::GetPgpKeyById(User().ActivePublicKeyId).value();
  EXPECT_EQ(active.ServerKeyId, other);
  EXPECT_EQ(active.KeyId, Outside().KeyId);
}

// An imported key starts with somebody else's user id; the import adds the user's own address
// before it publishes the public half.
TEST_F(KeyFlowTest, PrivateImportBecomesTheKeyOfTheUsersAddresses) {
  AddAccount(email_, true);
  auto pair = crypto::GenerateKey(R"([{"Name":"Old Name","Email":"old@elsewhere.example"}])", "imported pass", "rsa", 2048);
  ASSERT_TRUE(pair.ok());
  auto imported = Upload("/api/keys", {{"pgp_file", "mine.asc", pair->PrivateKey}, {"passphrase", "", "imported pass"}});
  ASSERT_EQ(imported.status, 201) << imported.body;
  EXPECT_EQ(Body(imported), (nlohmann::json{{"key", {{"key_id", pair->KeyId}, {"fingerprint", pair->Fingerprint}}}}));
  // Both rows are reached through the user's record, which shows that the import made them the
  // active pair.
  auto priv = store::GetPgpKeyById(User().ActivePrivateKeyId).value();
  auto pub = store::GetPgpKeyById(User().ActivePublicKeyId).value();
  EXPECT_EQ(priv.KeyId, pair->KeyId);
  // The imported row names no user ids, so the account's address is added and none removed.
  EXPECT_EQ(priv.Uids, R"(["old@elsewhere.example",")" + email_ + R"("])");
  // The derived public key was uploaded too, and its row carries the id of the service's record.
  EXPECT_EQ(pub.ServerKeyId, ServiceKeys().at(0).Id);
  GpgHome gpg;
  ASSERT_EQ(gpg.Run({"--import"}, ServiceKeys().at(0).Content).status, 0);
  // GnuPG finds the account's address in the published key, so the addition reached the service
  // and not just the local row.
  EXPECT_NE(gpg.Run({"--with-colons", "--list-keys"}).out.find(email_), std::string::npos);
}

// With no accounts the answer is the JSON value null, not an empty array, and still a success; a
// client must handle both shapes.
TEST_F(KeyFlowTest, UnreadCountsAreNullWithoutAccounts) {
  auto counts = Call("GET", "/api/keys/sign_message");
  EXPECT_EQ(counts.status, 200);
  EXPECT_EQ(counts.body, "null");
}

}  // namespace
}  // namespace qvx::keys
