// Two figures in one run:
//  1. delivery of 200 outbox copies (a 100 KB attachment each) to the local aiosmtpd, beside
//     swaks sending the same renderings;
//  2. the extra time of an encrypted send over a plain one, beside rnp encrypting the same
//     inner text to the same two keys.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/web_startup.hpp"
#include "app/wiring.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "crypto/pgp.hpp"
#include "keys/key_store.hpp"
#include "mime/inner_mime.hpp"
#include "sending/delivery.hpp"
#include "sending/encrypted_send.hpp"
#include "sending/outbox.hpp"
#include "sending/protection.hpp"
#include "sending/rebuild.hpp"
#include "sending/send.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/oauth_access_token.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "support/smtp_peer/smtp_peer.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qvx;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kUser = 7;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Prepares the one sender both comparisons use and returns the account with its Id set; signing
// receives the new key pair. The order matters: the user comes before the keys, and the account
// before the settings and folders that carry its Id.
store::EmailAccount SetUp(qvx::testing::SmtpPeer& peer, crypto::PGPKeyPair& signing) {
  store::QvxUser u;
  u.QvxId = kUser;
  (void)store::AddQvxUser(u);
  (void)keys::GeneratePgpKeyForPassword(kUser);
  signing = crypto::GenerateKey(R"([{"Name":"A","Email":"alice@example.test"}])", "pw", "rsa", 2048).value();
  // Read back after the password key was generated, so the update below doesn't start from the
  // older copy in u.
  auto user = store::GetQvxUserByQvxId(kUser).value();
  // The first round stores the public half, the second the private half. The conditional at the
  // end picks the user field that receives the new row's Id.
  for (int i = 0; i < 2; ++i) {
    store::PgpKey k;
    k.PgpKeyQvxUserId = kUser;
    k.KeyType = i == 0 ? "public" : "private";
    k.Content = i == 0 ? signing.PublicKey : signing.PrivateKey;
    k.IsActive = 1;
    k.Purpose = "email";
    (i == 0 ? user.ActivePublicKeyId : user.ActivePrivateKeyId) = store::AddPgpKey(k).value();
  }
  (void)store::UpdateQvxUserById(user);
  store::OauthAccessToken row;
  row.ResourceOwnerId = kUser;
  row.ClientToken = store::ClientTokenDigest("bench");
  row.CreatedAt = base::NowUnix();
  // Ten hours, so the sign-in outlasts the run.
  row.ExpiresIn = 36000;
  (void)store::AddOauthAccessToken(row);
  store::SetCurrentOauthAccessToken(row);

  store::EmailAccount a;
  a.EmailAccountEmail = "alice@example.test";
  a.EmailAccountQvxUserId = kUser;
  a.EmailAccountIsPrimary = 1;
  a.EmailAccountEnabled = 1;
  a.Id = store::AddEmailAccount(a).value();
  store::EmailSettings s;
  s.EmailAccountId = a.Id;
  s.EmailAddress = a.EmailAccountEmail;
  s.OutgoingUsername = "alice";
  // Stored in encrypted form. The plain password and the user name are the ones swaks gives later,
  // so both programs log in to the peer as the same user.
  s.OutgoingPassword = keys::EncryptEmailPassword(kUser, "alicepw").value();
  s.OutgoingServerHost = "localhost";
  s.OutgoingServerPort = peer.starttls_port();
  s.OutgoingSecurityType = "STARTTLS";
  s.IsAuthenticated = 1;
  (void)store::AddEmailSettings(s);
  for (const char* type : {"drafts", "sent"}) {
    store::EmailFolder f;
    f.FolderEmailAccountId = a.Id;
    f.QvxUserId = kUser;
    f.FolderType = type;
    f.Name = f.FullName = type;
    (void)store::AddEmailFolder(f);
  }
  (void)base::MakeDirs(store::parts::AccountFolder(a.GetEmailDir()));
  return a;
}

// Saves the copies, renders them to files and only then times the two senders one after the other.
// Either one failing ends the comparison with a message and no figures.
void CompareDelivery(const store::EmailAccount& account, qvx::testing::SmtpPeer& peer) {
  // QVX_BENCH_COPIES overrides the count.
  const int kCount = std::getenv("QVX_BENCH_COPIES") ? std::atoi(std::getenv("QVX_BENCH_COPIES")) : 200;
  std::vector<store::QvxEmail> copies;
  for (int i = 0; i < kCount; ++i) {
    mime::Message m = mime::NewMixedMessage("Figures " + std::to_string(i), "<p>Hello, the figures.</p>",
                                            "Hello, the figures.");
    m.From = {"Alice", account.EmailAccountEmail};
    m.To = {"bob@example.test"};
    // Each copy needs its own Message-ID, because its data row is looked up by account and
    // Message-ID below.
    m.MessageId = base::CleanMessageId(base::GenerateMessageId(account.EmailAccountEmail));
    mime::Attachment a;
    a.Filename = a.DisplayName = "figures.pdf";
    // 102,400 bytes of a single letter that changes with the copy: copy 0 is all 'a', copy 27 all
    // 'b'. In the mail, base64 adds about a third.
    a.Data = std::string(100 * 1024, static_cast<char>('a' + i % 26));
    m.Attachments.push_back(a);
    sending::SendEmailRequest r;
    r.To = "bob@example.test";
    // Saving the drafts happens before the clock starts, so the delivery figure leaves it out.
    copies.push_back(sending::SaveEmailAsLocalDraft(account, sending::kTypeRegular, m, r).value());
  }
  // The same renderings for swaks.
  std::vector<std::string> files;
  // Rebuilds each message from its stored rows while the copies are still undelivered, so swaks
  // gets what the database holds and not the m built above.
  for (const auto& c : copies) {
    auto meta = store::GetQvxEmailMetaByEmailId(c.Id).value();
    auto data = store::GetQvxEmailDataByMessageId(c.EmailAccountId, c.MessageId).value();
    auto built = sending::BuildMailMessage(c, meta, data).value();
    files.push_back(peer.root() + "/m" + std::to_string(c.Id) + ".eml");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // swaks opens it.
    std::ofstream(files.back(), std::ios::binary) << built.message.Render();
  }
  auto start = Clock::now();
  // One copy after another on this thread, so the total is the sum of the single deliveries.
  for (const auto& c : copies) {
    if (auto st = sending::SendEmailFromDraft(qvx::app::SyncServicesOfRooms(), c, {}); !st) {
      std::fprintf(stderr, "delivery failed: %s\n", st.error().message.c_str());
      return;
    }
  }
  const double ours = Seconds(start);
  start = Clock::now();
  for (const auto& f : files) {
    // Each message gets a shell and a swaks process of its own, and their start counts in the
    // swaks time. Port, login and STARTTLS match the account's settings.
    const std::string cmd = "swaks --silent 2 --server 127.0.0.1 --port " + std::to_string(peer.starttls_port()) +
                            " --ehlo localhost --from alice@example.test --to bob@example.test --tls --auth PLAIN"
                            " --auth-user alice --auth-password alicepw --data " + f + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "swaks failed\n");
      return;
    }
  }
  const double theirs = Seconds(start);
  // Below 1 means qvx was faster: 3 s against 6 s prints 0.50.
  std::printf("delivery of %d outbox copies (100 KB each): qvx %.2f s (login check and send), swaks %.2f s, "
              "ratio qvx/swaks %.2f\n",
              kCount, ours, theirs, ours / theirs);
}

// Sends the same content plain and encrypted and takes the difference of the averages as the cost
// of encryption. That cost is then set against rnp doing only the encryption.
void CompareEncryption(const store::EmailAccount& account, qvx::testing::SmtpPeer& peer) {
  // Both key pairs are made before any clock starts. Only their public halves are used.
  static const auto bob = crypto::GenerateKey(R"([{"Name":"Bob","Email":"bob@example.test"}])", "pw", "rsa", 2048).value();
  static const auto carol =
      crypto::GenerateKey(R"([{"Name":"Carol","Email":"carol@example.test"}])", "pw", "rsa", 2048).value();
  constexpr int kCount = 5;
  // 20,480 letters inside a paragraph, 20,487 characters with the tags.
  const std::string body = "<p>" + std::string(20 * 1024, 'w') + "</p>";
  sending::SendEmailRequest r;
  r.To = "bob@example.test";
  r.Cc = "carol@example.test";
  r.Subject = "Figures";
  r.Content = body;
  auto start = Clock::now();
  for (int i = 0; i < kCount; ++i) (void)sending::SendEmail(qvx::app::SyncServicesOfRooms(), account, kUser, r);
  const double plain = Seconds(start) / kCount;
  // From here the same request also asks for encryption; recipients, subject and content stay as
  // in the plain sends.
  r.IsEncrypted = 1;
  // The keys travel in the request, under the same addresses as To and Cc.
  r.RecipientsWithPublicKey = std::map<std::string, sending::EmailRecipientInfo>{
      {"bob@example.test", {true, bob.PublicKey, "api"}}, {"carol@example.test", {true, carol.PublicKey, "api"}}};
  start = Clock::now();
  for (int i = 0; i < kCount; ++i) {
    if (auto st = sending::SendRegularEncryptedEmail(qvx::app::SyncServicesOfRooms(), account, kUser, r); !st) {
      std::fprintf(stderr, "encrypted send failed: %s\n", st.error().message.c_str());
      return;
    }
  }
  const double encrypted = Seconds(start) / kCount;

  // rnp: the same inner text to the same two keys.
  mime::Message m = mime::NewMixedMessage("Figures", body, "");
  const std::string home = peer.root() + "/rnp";
  (void)base::MakeDirs(home);
  // One file with both public keys, so a single import covers them.
  std::ofstream(home + "/keys.asc") << bob.PublicKey << "\n" << carol.PublicKey << "\n";
  // Despite its name, EncryptMessage is given no key here; its result is the readable inner text
  // that rnp then encrypts.
  std::ofstream(home + "/inner.txt", std::ios::binary) << mime::EncryptMessage(m);
  // Imported once, before the clock starts, so the rnp time holds no key set-up.
  if (std::system(("rnpkeys --homedir " + home + " --import " + home + "/keys.asc >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "rnp import failed\n");
    return;
  }
  start = Clock::now();
  for (int i = 0; i < kCount; ++i) {
    // Every round writes the same out.asc, which --overwrite permits. The two -r addresses select
    // the keys just imported.
    const std::string cmd = "rnp --homedir " + home + " --encrypt --armor --overwrite -r bob@example.test -r "
                            "carol@example.test --output " + home + "/out.asc " + home + "/inner.txt >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "rnp encrypt failed\n");
      return;
    }
  }
  const double rnp = Seconds(start) / kCount;
  // With 20 ms plain and 50 ms encrypted the extra is 30 ms; if rnp takes 15 ms the ratio is 2.00.
  // Noise can make the extra negative when encryption costs little.
  const double extra = encrypted - plain;
  std::printf("encrypted send: plain %.1f ms, encrypted %.1f ms, extra %.1f ms; rnp to the same two keys %.1f ms; "
              "ratio extra/rnp %.2f\n",
              plain * 1000, encrypted * 1000, extra * 1000, rnp * 1000, rnp > 0 ? extra / rnp : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered, so each figure shows as soon as it is printed and keeps its place among the
  // messages on stderr.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Declared before the peer and the account, so it is destroyed after them and its folders last
  // for the whole run.
  qvx::test::TempHome home;
  home.SetUpUserFolders();
  std::string error;
  // The peer is told not to store what it receives; 200 copies alone carry about 20 MB of
  // attachments. On failure the pointer is empty and error holds the reason.
  auto peer = qvx::testing::SmtpPeer::Start(&error, qvx::testing::SmtpPeerConfig{.store_messages = false});
  if (!peer) {
    std::cerr << "cannot start the SMTP peer: " << error << "\n";
    return 1;
  }
  (void)qvx::base::log::SetLoggerWithLogRotateCallback(
      "file", nullptr, R"({"filename":")" + peer->root() + R"(/bench.log","daily":false,"rotate":false})");
  ::setenv("QVX_EXTRA_CA_FILE", peer->ca_file().c_str(), 1);
  // The interface events of each send need their consumer, or the queue fills and blocks.
  qvx::web::StartEventHub();
  if (!qvx::store::OpenDatabaseAt(home.path() + "/bench.sqlite", qvx::store::DropChanges).ok()) return 1;
  // Must come before SetUp, which generates the user's password key. The other keys here are also
  // 2048 bits.
  qvx::keys::SetKeyBitsForTesting(2048);
  qvx::crypto::PGPKeyPair signing;
  const auto account = SetUp(*peer, signing);
  // No benchmark is registered with the library; the two comparisons below keep their own time and
  // print their own lines.
  benchmark::Initialize(&argc, argv);
  benchmark::Shutdown();
  // A comparison that fails returns early without stopping the program, so the next one still runs
  // and the exit code stays 0.
  CompareDelivery(account, *peer);
  CompareEncryption(account, *peer);
  // Closed while home, which holds the database file, still exists.
  qvx::store::CloseDatabase();
  return 0;
}
