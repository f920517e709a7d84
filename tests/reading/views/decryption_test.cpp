// Opening received encrypted mail that GnuPG made (PGP/MIME to the user's key, unsigned,
// signed by a known sender, by a stranger, by a participant under a forged From), password
// mail in our own format, the four forms of the clear-signature check, and multipart/signed
// mail as other clients send it.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../crypto/gpg_home.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "crypto/password_format.hpp"
#include "crypto/pgp.hpp"
#include "fake_service.hpp"
#include "reading/decryption.hpp"
#include "service/transport.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email_attachment.hpp"
#include "store/oauth_access_token.hpp"
#include "store/pgp_key.hpp"
#include "store/recipient.hpp"
#include "support/temp_home.hpp"
#include "sync/intake.hpp"
#include "sync/message_internal.hpp"
#include "sync/services.hpp"

namespace qvx::reading {
namespace {

using crypto::testing::GpgHome;

constexpr std::int64_t kUser = 77;
// Locks both generated private keys. Every opening here passes it, except the one that passes "not
// it" on purpose.
constexpr const char* kPass = "user pass";

// Plaintext behind every encrypted fixture here. After the HTML body come an inline image with
// Content-ID "pic" and the attachment "a.bin", so an opened message must give two attachment rows
// in that order. Checks for "Hello" look for the word in the HTML part.
const char* const kMime =
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\nSubject: Inner subject\r\n\r\n"
    "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <img src=\"cid:pic\"></p>\r\n"
    "--b1\r\nContent-Type: image/png; name=\"p.png\"\r\nContent-ID: <pic>\r\nContent-Disposition: inline; "
    "filename=\"p.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n"
    "--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Disposition: attachment; "
    "filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nd29ybGQ=\r\n--b1--\r\n";

// Key material shared by the whole suite. SetUpTestSuite fills it once and the tests read it
// without changing it.
struct Keys {
  crypto::PGPKeyPair current, older;  // the user's active and older inactive key
  // Cathy's key is registered with the fake service in SetUp and Sam's is not. That difference
  // alone makes Sam a stranger.
  std::string cathy, sam;             // armored public keys made by GnuPG
};

// Fixture for opening stored encrypted mail. GnuPG's home and the keys last for the suite, while
// the database, the user rows and the fake key service are made anew for each test. A typical test
// encrypts with Encrypt, files the result with Record, opens it with DownloadEncryptedEmail and
// then reads the outcome back through Stored and Attachments.
class DecryptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gpg_ = new GpgHome();
    keys_ = new Keys();
    keys_->current =
        crypto::GenerateKey(R"([{"Name":"Me","Email":"me@example.org"}])", kPass, "rsa", 2048).value();
    keys_->older =
        crypto::GenerateKey(R"([{"Name":"Me old","Email":"me@example.org"}])", kPass, "rsa", 2048).value();
    for (const auto* k : {&keys_->current, &keys_->older}) {
      ASSERT_EQ(gpg_->Run({"--import"}, k->PublicKey).status, 0);
    }
    // The empty passphrase lets GnuPG create the keys, and later sign with them, without a prompt.
    // The last argument makes them keys that do not expire.
    for (const char* uid : {"Cathy <cathy@example.org>", "Sam <sam@example.org>"}) {
      ASSERT_EQ(gpg_->Run({"--passphrase", "", "--quick-gen-key", uid, "rsa2048", "default", "never"}).status, 0);
    }
    // Kept as armored text, the form in which both the service's key record and a participant row
    // hold a key.
    keys_->cathy = gpg_->Run({"--armor", "--export", "cathy@example.org"}).out;
    keys_->sam = gpg_->Run({"--armor", "--export", "sam@example.org"}).out;
  }
  static void TearDownTestSuite() {
    delete gpg_;
    delete keys_;
  }

  void SetUp() override {
    ASSERT_TRUE(store::OpenDatabaseAt(home_.path() + "/d.sqlite", qvx::store::DropChanges).ok());
    store::QvxUser me;
    me.QvxId = kUser;
    me.PrimaryEmailAddress = "me@example.org";
    ASSERT_TRUE(store::AddQvxUser(me).ok());
    // Two private keys, of which the second is inactive.
    // OlderKeyOpensAndWrongPassphraseChangesNothing depends on that second row.
    AddKey(keys_->current, 1);
    AddKey(keys_->older, 0);
    // The service knows only cathy's key; anything else is "no key" (404).
    ASSERT_TRUE(fake_.Start().ok());
    service::SetClientSettings(fake_.BaseUrl(), fake_.options().client_id, fake_.options().client_secret);
    // Bounds each call to the service, so a lookup that gets no answer ends after two seconds.
    service::SetCallTimeoutForTesting(std::chrono::seconds(2));
    // The id comes from the fake service. The token row below must carry this id and not kUser,
    // because it stands for the service's own user.
    const auto service_me = fake_.AddUser("me@example.org", "pw");
    ServiceKey("cathy@example.org", keys_->cathy);
    const auto tokens = fake_.IssueTokens(service_me);
    store::OauthAccessToken row;
    row.ResourceOwnerId = service_me;
    row.ServerToken = tokens.Access;
    row.ServerRefreshToken = tokens.Refresh;
    row.ClientToken = "c";
    store::SetCurrentOauthAccessToken(row);
  }
  void TearDown() override {
    store::ClearOauthAccessToken();
    fake_.Stop();
    store::CloseDatabase();
  }

  // A service user with that address whose active public key is `armored`.
  void ServiceKey(const std::string& address, const std::string& armored) {
    // The owner is created first because the key record refers to it by id.
    const auto owner = fake_.AddUser(address, "pw");
    fake_.WithState([&](test::FakeState& s) {
      test::FakeKey k;
      k.user_id = owner;
      k.record.Id = s.NewId();
      k.record.Active = true;
      k.record.KeyType = "public";
      k.record.Purpose = "email";
      k.record.Content = armored;
      s.keys[k.record.Id] = k;
      return 0;
    });
  }
  // The service's answers are unavailable until Recover().
  void Outage() {
    // A 503 says nothing about whether a key exists, unlike the 404 for an unknown address. The
    // count of 1000 is far above what a test asks for, so the fault lasts until it is cleared.
    test::FakeFault down;
    down.status = 503;
    down.times = 1000;
    fake_.Script(down);
  }
  void Recover() { fake_.ClearFaults(); }
  // How often the service was asked for one address's key.
  int Lookups() const {
    int n = 0;
    for (const auto& r : fake_.Requests()) {
      // Counts GET requests whose path ends in "/public_key", whatever the address. That suffix
      // has 11 characters, and the size test comes first because for a path of 5 characters the
      // unsigned 5 - 11 would wrap to a huge position.
      if (r.method == "GET" && r.path.size() >= 11 && r.path.compare(r.path.size() - 11, 11, "/public_key") == 0) ++n;
    }
    return n;
  }

  void AddKey(const crypto::PGPKeyPair& k, std::int64_t active) {
    store::PgpKey row;
    row.PgpKeyQvxUserId = kUser;
    // The stored private key is still locked with kPass, so having the row is not enough to open
    // mail.
    row.Content = k.PrivateKey;
    row.KeyId = k.KeyId;
    row.Fingerprint = k.Fingerprint;
    row.KeyType = "private";
    row.Purpose = "email";
    row.IsActive = active;
    ASSERT_TRUE(store::AddPgpKey(row).ok());
  }

  // GnuPG's PGP/MIME payload to one of the user's keys, signed by `signer` when given.
  std::string Encrypt(const std::string& fingerprint, const std::string& signer = "") {
    // Imported keys have no owner trust, and GnuPG would not encrypt to them unattended without
    // "always". The fingerprint is needed because the address matches two keys.
    std::vector<std::string> args = {"--armor", "--trust-model", "always", "-r", fingerprint};
    // Signing in the same run as encrypting puts the signature inside the encrypted data, so
    // whether a message is signed shows only after decryption.
    if (!signer.empty()) args.insert(args.end(), {"--passphrase", "", "--local-user", signer, "--sign"});
    args.push_back("--encrypt");
    auto r = gpg_->Run(args, kMime);
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Files one received message: the armored body goes to a file and a data row points to it. With
  // a password it becomes password mail, which has a second file.
  store::QvxEmailData Record(const std::string& armored, const std::string& from, const std::string& password = "") {
    // Counts on through all tests of the process, so two records in one test never share a
    // Message-ID, an identifier or a file. The first record gets "<m1@x>", "data1" and "enc1.asc".
    static int n = 0;
    store::QvxEmailData d;
    d.EmailAccountId = 1;
    d.QvxUserId = kUser;
    d.MessageId = "<m" + std::to_string(++n) + "@x>";
    d.Identifier = "data" + std::to_string(n);
    d.FromEmailAddress = from;
    d.EncryptedDataFileName = home_.path() + "/enc" + std::to_string(n) + ".asc";
    EXPECT_TRUE(base::WriteNewFile(d.EncryptedDataFileName, armored).ok());
    if (!password.empty()) {
      d.PasswordDataFileName = home_.path() + "/message2-" + std::to_string(n) + ".enc";
      // The password is itself encrypted to the user's current key, given as a JSON array with one
      // Base64 public key. Opening therefore takes two steps: kPass unlocks the private key that
      // reveals the password, and the password opens the body.
      const std::string list = R"([")" + base::Base64Encode(keys_->current.PublicKey) + R"("])";
      EXPECT_TRUE(base::WriteNewFile(d.PasswordDataFileName, crypto::EncryptString(password, list).value().Message).ok());
    }
    // Stored looks the row up by d.Id, so the id must be in d once the row has been added.
    EXPECT_TRUE(store::AddQvxEmailData(d).ok());
    return d;
  }
  // Filters by account as well as Message-ID, since two accounts can hold the same message. The
  // default account is the one Record uses, and ordering by id gives insertion order, which the
  // indexed checks rely on.
  std::vector<store::EmailAttachment> Attachments(const std::string& message_id, std::int64_t account = 1) {
    return store::QueryRows<store::EmailAttachment>(
               "SELECT * FROM email_attachment WHERE message_id = ? AND email_account_id = ? ORDER BY id",
               {store::Value(message_id), store::Value(account)})
        .value();
  }
  // Reads the row again so that checks see what the database holds and not the caller's object. If
  // the row is gone, at(0) throws and the test fails.
  store::QvxEmailData Stored(const store::QvxEmailData& d) {
    return store::QueryRows<store::QvxEmailData>("SELECT * FROM qvx_email_data WHERE id = ?", {store::Value(d.Id)})
        .value()
        .at(0);
  }

  test::TempHome home_;
  test::FakeService fake_;
  // Set by the clear-signature test alone. The key has no passphrase, so signing passes an empty
  // one.
  std::optional<crypto::PGPKeyPair> dan_;
  // Owned by the suite hooks, which create and delete both objects. Single tests must not replace
  // them.
  static inline GpgHome* gpg_ = nullptr;
  static inline Keys* keys_ = nullptr;
};

TEST_F(DecryptionTest, PgpMimeMessagesDecryptAndReportTheirSignature) {
  // One encrypted message: signer is the GnuPG user that signs, with empty meaning no signature,
  // and from is the sender address stored in the record.
  struct Case {
    const char* name;
    std::string signer;
    std::string from;
    std::string participant_key;  // a key on the message's participant rows
    int is_signed, is_verified;
  };
  // The signed flag follows from the message itself, while the verified flag also needs the
  // service to know a matching key for the From address. Sam's signature is sound, yet without a
  // key at the service it gives 1 and 0.
  const Case cases[] = {
      {"unsigned", "", "cathy@example.org", "", 0, 0},
      {"signed by a known sender", "cathy@example.org", "cathy@example.org", "", 1, 1},
      {"signed by a stranger", "sam@example.org", "sam@example.org", "", 1, 0},
      // Sam signs, claims to be someone without a key, and put his own key on the participants.
      {"forged From", "sam@example.org", "nokey@example.org", keys_->sam, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Record(Encrypt(keys_->current.Fingerprint, c.signer), c.from);
    // If the key on a participant row were accepted as the sender's, Sam's signature would match
    // it and the forged case would be verified. The expected 0 rules that out.
    if (!c.participant_key.empty()) {
      store::RecipientEmail r;
      r.MessageId = d.MessageId;
      r.RecipientType = "To";
      r.PublicKeyContent = c.participant_key;
      ASSERT_TRUE(store::AddRecipientEmail(r).ok());
    }
    auto opened = DownloadEncryptedEmail(d, kPass, false);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_NE(opened->content.find("Hello"), std::string::npos);
    const auto stored = Stored(d);
    EXPECT_EQ(stored.IsSigned, c.is_signed);
    EXPECT_EQ(stored.IsVerified, c.is_verified);
    // Checked in every case: a missing or unverified signature does not keep the mail from
    // opening.
    EXPECT_EQ(stored.IsDownloaded, 1);
    EXPECT_EQ(stored.HasAttachments, 1);
  }
}

TEST_F(DecryptionTest, OlderKeyOpensAndWrongPassphraseChangesNothing) {
  // Encrypted to the inactive key alone, so opening succeeds only if inactive rows are tried too.
  auto d = Record(Encrypt(keys_->older.Fingerprint), "sam@example.org");
  auto wrong = DownloadEncryptedEmail(d, "not it", false);
  EXPECT_FALSE(wrong.ok());
  // A failed opening must leave neither a downloaded mark nor attachment rows, or the mail would
  // look opened without its content.
  auto after = Stored(d);
  EXPECT_EQ(after.IsDownloaded, 0);
  EXPECT_EQ(after.HasAttachments, 0);
  EXPECT_TRUE(Attachments(d.MessageId).empty());

  // The same record is used again, which shows that the failed attempt did no harm to the file or
  // the row.
  auto opened = DownloadEncryptedEmail(d, kPass, false);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_NE(opened->content.find("Hello"), std::string::npos);

  // Without any private key nothing is even read.
  ASSERT_TRUE(store::Exec("DELETE FROM pgp_key").ok());
  // The passphrase is right and the mail has been opened before, but neither helps without a key
  // row. The exact text tells this case from a failed decryption.
  auto none = DownloadEncryptedEmail(d, kPass, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "No private key exist");
}

TEST_F(DecryptionTest, OpeningTwiceReplacesAttachmentRowsAndCopies) {
  auto d = Record(Encrypt(keys_->current.Fingerprint, "cathy@example.org"), "cathy@example.org");
  // Another account's row of the same Message-ID, naming a file outside the decrypted folder:
  // no opening here touches either.
  const std::string kept = home_.path() + "/kept.bin";
  ASSERT_TRUE(base::WriteNewFile(kept, "x").ok());
  // Shares the Message-ID and the user with d and differs in account and email id. A cleanup that
  // went by Message-ID alone would delete this row and its file.
  store::EmailAttachment other;
  other.MessageId = d.MessageId;
  other.EmailId = d.Id + 100;
  other.EmailAccountId = d.EmailAccountId + 1;
  other.QvxUserId = kUser;
  other.AttachmentPath = kept;
  ASSERT_TRUE(store::AddEmailAttachment(other).ok());

  ASSERT_TRUE(DownloadEncryptedEmail(d, kPass, false).ok());
  const auto first = Attachments(d.MessageId, d.EmailAccountId);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].XAttachmentId, "pic");
  EXPECT_EQ(first[0].Inline, 1);
  EXPECT_EQ(first[1].FileName, "a.bin");
  EXPECT_EQ(first[1].EmailId, d.Id);
  const std::string dir = sync::DecryptedCopiesDir().value();
  for (const auto& a : first) {
    // rfind with position 0 is a prefix test. The added slash keeps a sibling folder whose name
    // merely starts the same from passing.
    EXPECT_EQ(a.AttachmentPath.rfind(dir + "/", 0), 0u) << a.AttachmentPath;
    EXPECT_TRUE(base::PathExists(a.AttachmentPath));
  }
  // The folder holds decrypted content, so its mode must be exactly 0700, with nothing for group
  // or others.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_TRUE(base::PathExists(kept));

  // Verified now: the second opening skips the key lookups and keeps the flag.
  ASSERT_EQ(Stored(d).IsVerified, 1);
  const int lookups = Lookups();
  // Loaded afresh so that the second opening starts from the stored IsVerified of 1, the value
  // that lets it skip the lookup.
  auto again = Stored(d);
  ASSERT_TRUE(DownloadEncryptedEmail(again, kPass, true).ok());
  EXPECT_EQ(Lookups(), lookups);
  EXPECT_EQ(Stored(d).IsVerified, 1);
  const auto second = Attachments(d.MessageId, d.EmailAccountId);
  ASSERT_EQ(second.size(), 2u);
  // Even the first new row has a higher id than the last old one, so both rows were inserted again
  // and none was reused.
  EXPECT_GT(second[0].Id, first[1].Id);
  // The old copies must go with their rows, or decrypted files would stay on disk with no row
  // naming them.
  for (const auto& a : first) EXPECT_FALSE(base::PathExists(a.AttachmentPath));
  const auto others = Attachments(d.MessageId, other.EmailAccountId);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].Id, other.Id);
  EXPECT_TRUE(base::PathExists(kept));

  sync::ClearDecryptedCopies();
  for (const auto& a : second) EXPECT_FALSE(base::PathExists(a.AttachmentPath));
}

TEST_F(DecryptionTest, PasswordMailIsNeverSignedOrVerified) {
  const std::string body = crypto::EncryptStringToArmor(kMime, "open sesame").value();
  auto d = Record(body, "cathy@example.org", "open sesame");
  // Both flags are set beforehand to see what the opening does with them: IsVerified goes back to
  // 0 and IsSigned stays as it was stored.
  d.IsSigned = 1;
  d.IsVerified = 1;
  ASSERT_TRUE(store::UpdateQvxEmailDataById(d).ok());
  auto opened = DownloadEncryptedEmail(d, kPass, false);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_NE(opened->content.find("Hello"), std::string::npos);
  EXPECT_EQ(Stored(d).IsSigned, 1);
  EXPECT_EQ(Stored(d).IsVerified, 0);

  // A password part that opens while the body does not: the body's error.
  auto bad = Record(crypto::EncryptStringToArmor(kMime, "other").value(), "cathy@example.org", "open sesame");
  EXPECT_FALSE(DownloadEncryptedEmail(bad, kPass, false).ok());
  // The password was recovered but the body failed, so the mail must not count as downloaded.
  EXPECT_EQ(Stored(bad).IsDownloaded, 0);
}

TEST_F(DecryptionTest, ClearSignatureFormsOutageAndNoKey) {
  dan_ = crypto::GenerateKey(R"([{"Name":"Dan","Email":"dan@example.org"}])", "", "rsa", 2048).value();
  // Registered under the address passed to the check, because the sender's key is looked up by
  // address.
  ServiceKey("dan@example.org", dan_->PublicKey);
  // The UTF-8 letters and the equals sign make the quoted-printable form differ from the plain
  // one. The literal is split after \x9f because a hex escape would otherwise take the following
  // "e" as another digit.
  const std::string text = "Gr\xc3\xbc\xc3\x9f" "e = hi\r\nline two\r\n";
  auto sign = [&](const std::string& what) {
    return crypto::SignCleartextMessageArmored(dan_->PrivateKey, "", what, false).value();
  };
  store::QvxUser me = store::GetQvxUserByQvxId(kUser).value();
  // signed_text is what Dan signs and stored_text is what the check receives. Where they differ,
  // the check has to find the signed form by itself.
  struct Case {
    const char* name;
    std::string signed_text;
    std::string stored_text;
  };
  // Two line breaks stand before the text and three after it, counting the one that text ends
  // with. Removing them all gives exactly what the last two cases sign.
  const std::string padded = "\r\n\r\n" + text + "\r\n\r\n";
  const Case cases[] = {
      {"as given", text, text},
      {"quoted-printable", base::QuotedPrintableEncode(text), text},
      {"without outer line breaks", "Gr\xc3\xbc\xc3\x9f" "e = hi\r\nline two", padded},
      {"quoted-printable without outer line breaks", base::QuotedPrintableEncode("Gr\xc3\xbc\xc3\x9f" "e = hi\r\nline two"),
       padded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RetryVerifySignedMessage(me, c.stored_text, sign(c.signed_text), "dan@example.org");
    EXPECT_TRUE(r.verified);
    EXPECT_FALSE(r.retry_later);
  }
  const std::string sig = sign(text);
  // A signature that does not match is a final answer, so no retry is asked for.
  auto tampered = RetryVerifySignedMessage(me, text + "x", sig, "dan@example.org");
  EXPECT_FALSE(tampered.verified);
  EXPECT_FALSE(tampered.retry_later);
  // A 404 is final as well: the service has answered that there is no such key.
  auto no_key = RetryVerifySignedMessage(me, text, sig, "nobody@example.org");
  EXPECT_FALSE(no_key.verified);
  EXPECT_FALSE(no_key.retry_later);
  Outage();
  // The same arguments verify once the service is back, so the failure here comes from the outage
  // alone and must be reported as worth retrying.
  auto outage = RetryVerifySignedMessage(me, text, sig, "dan@example.org");
  EXPECT_FALSE(outage.verified);
  EXPECT_TRUE(outage.retry_later);
  Recover();
  // Shows that the failed lookup is not remembered as a lasting "no key".
  EXPECT_TRUE(RetryVerifySignedMessage(me, text, sig, "dan@example.org").verified);
}

// multipart/signed (RFC 3156), as GnuPG-based clients send it: the detached signature covers
// the whole first body part as sent, its MIME headers included, with CR LF line ends. The
// check that synchronisation makes, with the sender's key as the reading room finds it,
// verifies it in either line-end form of the message; one changed byte leaves it unverified.
TEST_F(DecryptionTest, MultipartSignedMailFromOtherClients) {
  const store::QvxUser me = store::GetQvxUserByQvxId(kUser).value();

  // The signature covers the encoded text, so "=E2=9C=93" has to be checked as it stands, not
  // decoded.
  const std::string plain =
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Hello from Cathy =E2=9C=93\r\nsecond line\r\n";
  // The shape Thunderbird sends: an alternative inside, with a boundary of its own.
  const std::string alternative =
      "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n--inner\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nHello from Cathy\r\n--inner\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hello from Cathy</p>\r\n--inner--\r\n";
  // The part already ends in CR LF and another one is added before "--outer". That second one
  // belongs to the boundary, so the signed bytes keep the first and leave out the second.
  auto message = [](const std::string& part, const std::string& signature) {
    return "From: Cathy <cathy@example.org>\r\nTo: me@example.org\r\nSubject: signed\r\nMessage-ID: <s@x>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha256;\r\n"
           " protocol=\"application/pgp-signature\"; boundary=\"outer\"\r\n\r\n"
           "This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\r\n--outer\r\n" +
           part + "\r\n--outer\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
           "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n" + signature + "\r\n--outer--\r\n";
  };
  for (const std::string* part : {&plain, &alternative}) {
    const std::string file = gpg_->WriteFile("part.eml", *part);
    // The digest matches the micalg parameter in the message header. With "--output -" the armored
    // signature goes to standard output, from where it is put into the message.
    auto signature = gpg_->Run({"--armor", "--passphrase", "", "--local-user", "cathy@example.org", "--digest-algo",
                                "SHA256", "--output", "-", "--detach-sign", file});
    ASSERT_EQ(signature.status, 0) << signature.err;
    const std::string crlf = message(*part, signature.out);
    std::string tampered = crlf;
    // The first "Hello" lies inside the signed part, so this turns it into "Hallo" and leaves the
    // length and the MIME structure intact.
    tampered[tampered.find("Hello") + 1] = 'a';
    const struct {
      const char* name;
      std::string raw;
      bool verified;
    } cases[] = {
        {"as sent", crlf, true},
        {"stored with LF line ends", base::ReplaceAll(crlf, "\r\n", "\n"), true},
        {"one byte changed", tampered, false},
    };
    for (const auto& c : cases) {
      // Thirty characters are enough to tell the two parts apart: "Content-Type: text/plain; char"
      // and "Content-Type: multipart/altern".
      SCOPED_TRACE(std::string(c.name) + " / " + part->substr(0, 30));
      auto parsed = mime::ParseMessage(c.raw);
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      if (c.verified) {
        // Must match byte for byte in the LF case too, which means the parser has to bring back
        // the CR LF line ends that were signed.
        EXPECT_TRUE(parsed->signed_part == *part);
      }
      auto outcome = sync::internal::CheckSignature(me, *parsed);
      // Even the changed message yields an outcome: it does carry a signature, which simply fails
      // the check.
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->verified, c.verified);
      EXPECT_FALSE(outcome->retry_later);
    }
  }
  // Mail that is not multipart/signed has no signed part; the signature covers its text.
  auto mixed = mime::ParseMessage(kMime);
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->signed_part, "");
}

}  // namespace
}  // namespace qvx::reading
