// Opening messages: (a) a 2 MB HTML newsletter with 30 inline images, timed beside our intake
// of the same raw file; (b) a 10 MB PGP/MIME message with eight attachments, timed beside
// `gpg --decrypt` of the same payload, and opened a second time. Prints ms and ratios.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "crypto/gpg_home.hpp"
#include "crypto/pgp.hpp"
#include "sync/intake.hpp"
#include "reading/message_view.hpp"
#include "actions/actions.hpp"
#include "relay/sync_with_api.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/oauth_access_token.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"

namespace {

using namespace qvx;
using Clock = std::chrono::steady_clock;
// Owner of the seeded rows and of the token set as the current sign-in.
constexpr std::int64_t kUser = 5151;
constexpr const char* kPass = "bench pass";
// The views' services as start-up builds them.
const qvx::reading::ReadingServices kViews{
    qvx::relay::SyncWithAPI, [](const qvx::store::EmailAccount& account, const std::vector<std::string>& identifiers,
                                const std::string& action) {
      return qvx::actions::ReadUnreadEmails(qvx::sync::SyncServices{}, account, identifiers, action);
    }};

// Runs f once and returns its wall-clock time; the steady clock is not moved by changes to the
// system time.
double Ms(const std::function<void()>& f) {
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Cuts the base64 text into lines of 76 characters, the MIME limit, which hold 57 bytes each. The
// last line also ends in CRLF, so a boundary can be appended directly and starts on a line of its
// own.
std::string Base64Lines(const std::string& data) {
  const std::string b = base::Base64Encode(data);
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

std::string Newsletter() {
  std::string html = "<html><body>";
  // The loop stops at the first story that brings the HTML to 2,097,152 bytes. That is the size
  // before base64, which makes the raw part more than a third larger.
  for (int i = 0; html.size() < 2 * 1024 * 1024; ++i) {
    html += "<div class=\"item\"><h2>Story " + std::to_string(i) + "</h2><p>Some <b>text</b> of the story, " +
            "with a <a href=\"https://example.org/s/" + std::to_string(i) + "\">link</a>.</p>";
    // Only the first 30 stories carry an image, and each cid matches the Content-ID of one part
    // added below: cid:img7 refers to <img7>.
    if (i < 30) html += "<img src=\"cid:img" + std::to_string(i) + "\" width=\"600\">";
    html += "</div>\n";
  }
  html += "</body></html>";
  std::string raw =
      "From: News <news@example.org>\r\nTo: me@example.org\r\nSubject: Newsletter\r\nMessage-ID: <news@x>\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n--rel\r\n"
      "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      Base64Lines(html);
  for (int i = 0; i < 30; ++i) {
    // The image data is 8000 bytes of the value i, so the parts differ from one another but are
    // not real PNG pictures. The Content-ID has angle brackets, the cid link in the HTML does not.
    raw += "--rel\r\nContent-Type: image/png\r\nContent-ID: <img" + std::to_string(i) +
           ">\r\nContent-Disposition: inline; filename=\"img" + std::to_string(i) +
           ".png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(std::string(8000, static_cast<char>(i)));
  }
  return raw + "--rel--\r\n";
}

// Builds the inner MIME entity that gets encrypted. It starts with its own Content-Type and has no
// From or Subject, since those belong to the outer message.
std::string PgpPayload() {
  std::string raw = "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
                    "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Eight files attached.</p>\r\n";
  for (int i = 0; i < 8; ++i) {
    std::string data(1200 * 1024, '\0');
    // Fixed arithmetic gives the same bytes in each run, yet varied ones, where a constant fill
    // would shrink to almost nothing under compression. For i = 0 and k = 1 the shifted product is
    // 324027, whose low byte is 187.
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 2654435761u + i) >> 13);
    raw += "--mix\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"f" +
           std::to_string(i) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(data);
  }
  return raw + "--mix--\r\n";
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "qvx-view-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own buffer. HOME
  // is then pointed at the new directory before the database or any key is touched.
  dir = mkdtemp(dir.data());
  ::setenv("HOME", dir.c_str(), 1);
  if (!store::OpenDatabaseAt(dir + "/bench.sqlite", qvx::store::DropChanges).ok()) return 1;
  store::OauthAccessToken token;
  token.ResourceOwnerId = kUser;
  token.ClientToken = "bench";
  store::SetCurrentOauthAccessToken(token);
  store::QvxUser me;
  me.QvxId = kUser;
  (void)store::AddQvxUser(me);
  store::EmailAccount account;
  account.EmailAccountEmail = "me@example.org";
  account.EmailAccountQvxUserId = kUser;
  account.EmailAccountEnabled = 1;
  (void)store::AddEmailAccount(account);
  // The folder follows the account because it takes account.Id, and add_copy below takes the Ids
  // of both.
  store::EmailFolder inbox;
  inbox.Name = inbox.FullName = inbox.Identifier = "INBOX";
  inbox.FolderEmailAccountId = account.Id;
  inbox.QvxUserId = kUser;
  inbox.FolderType = "inbox";
  (void)store::AddEmailFolder(inbox);
  const std::string account_dir = dir + "/mail";
  (void)base::MakeDirs(account_dir);

  // Adds one copy of a message to the inbox. The message_id must equal the MessageId of a
  // QvxEmailData row, which is what ties the copy to its content. Both copies start as downloaded
  // and read, so the two views begin from the same state.
  auto add_copy = [&](const std::string& id, const std::string& message_id) {
    store::QvxEmail e;
    e.Identifier = id;
    e.FolderId = inbox.Id;
    e.EmailAccountId = account.Id;
    e.QvxUserId = kUser;
    e.MessageId = message_id;
    e.IsDownloaded = 1;
    e.IsRead = 1;
    (void)store::AddQvxEmail(e);
    return e;
  };

  // (a) the newsletter: our intake of the raw file, then the view of what it stored.
  const std::string raw = Newsletter();
  // Declared outside the timed block because the rows below are filled from it. If the envelope
  // cannot be parsed it stays empty, and the printed part count is then 0.
  sync::EmailPartsResult parts;
  const double intake_ms = Ms([&] {
    auto parsed = sync::ReadEnvelopeWithRetry(raw);
    if (parsed) parts = sync::ProcessEmailParts(*parsed, account_dir, "news", "[bench]");
  });
  // This row repeats the Message-ID of the raw header and points at the HTML file that the intake
  // produced. It is stored outside both timings.
  store::QvxEmailData news;
  news.EmailAccountId = account.Id;
  news.QvxUserId = kUser;
  news.MessageId = "<news@x>";
  news.Identifier = "news";
  news.FromEmailAddress = "news@example.org";
  news.HtmlMessageFileName = parts.HtmlFilePath;
  news.HasAttachments = 1;
  (void)store::AddQvxEmailData(news);
  // Each attachment is copied, so the message and row Ids are set on the copy and parts stays as
  // the intake returned it.
  for (auto a : parts.Attachments) {
    a.MessageId = news.MessageId;
    a.EmailId = news.Id;
    (void)store::AddEmailAttachment(a);
  }
  const auto news_copy = add_copy("news-copy", news.MessageId);
  // Printed with the figures as a check on the view: it stays 0 when no detailed_content came
  // back, however fast the call was.
  std::size_t content_bytes = 0;
  const double view_a = Ms([&] {
    auto v = reading::FormatQvxEmailDetail(kViews, "", "", 0, news_copy);
    if (v && v->contains("detailed_content")) content_bytes = (*v)["detailed_content"].get<std::string>().size();
  });
  std::printf("(a) 2 MB newsletter, %zu inline parts: view %.1f ms, intake %.1f ms, ratio %.2f (content %zu bytes)\n",
              parts.Attachments.size(), view_a, intake_ms, view_a / intake_ms, content_bytes);

  // (b) PGP/MIME: the user's key, GnuPG holding the same secret key for its own decryption.
  const auto key = crypto::GenerateKey(R"([{"Name":"Me","Email":"me@example.org"}])", kPass, "rsa", 2048).value();
  // The view decrypts with this stored private key and kPass. GnuPG later imports the same key, so
  // both sides do the same public-key work.
  store::PgpKey row;
  row.PgpKeyQvxUserId = kUser;
  row.Content = key.PrivateKey;
  row.KeyType = "private";
  row.Purpose = "email";
  row.IsActive = 1;
  (void)store::AddPgpKey(row);
  const std::string payload = PgpPayload();
  // The recipients are passed as a JSON array of base64-encoded public keys, here just the user's
  // own.
  const std::string list = R"([")" + base::Base64Encode(key.PublicKey) + R"("])";
  const std::string armored = crypto::EncryptString(payload, list).value().Message;
  store::QvxEmailData enc;
  enc.EmailAccountId = account.Id;
  enc.QvxUserId = kUser;
  enc.MessageId = "<enc@x>";
  enc.Identifier = "enc";
  enc.FromEmailAddress = "ann@example.org";
  enc.IsVerified = 1;  // no key lookups: the decryption alone is timed
  // The armored text is written here for the view and again below for gpg, so both decrypt
  // identical input.
  enc.EncryptedDataFileName = dir + "/enc.asc";
  (void)base::WriteNewFile(enc.EncryptedDataFileName, armored);
  (void)store::AddQvxEmailData(enc);
  const auto enc_copy = add_copy("enc-copy", enc.MessageId);
  bool ok = false;
  const double first = Ms([&] {
    auto v = reading::FormatQvxEmailDetail(kViews, kPass, "", 0, enc_copy);
    // A returned view is not enough: one whose error field is anything but false is reported as
    // FAILED and makes the program exit with 1.
    ok = v && (*v)["error"] == false;
  });
  // The identical call again, so whatever the first opening kept can show in the time. Its result
  // is not checked.
  const double second = Ms([&] { (void)reading::FormatQvxEmailDetail(kViews, kPass, "", 0, enc_copy); });

  // The import stays outside the timer, so the gpg figure covers the decryption and the start of
  // its process but not the key set-up.
  crypto::testing::GpgHome gpg;
  (void)gpg.Run({"--passphrase", kPass, "--import"}, key.PrivateKey);
  const std::string file = gpg.WriteFile("enc.asc", armored);
  int status = -1;
  // Writing to /dev/null keeps the disk out of the gpg time. The status is printed but does not
  // affect the exit code.
  const double gpg_ms = Ms([&] { status = gpg.Run({"--passphrase", kPass, "--output", "/dev/null", "--decrypt", file}).status; });
  std::printf("(b) %.1f MB PGP/MIME, 8 attachments: view %.1f ms (%s), second opening %.1f ms, "
              "gpg --decrypt %.1f ms (status %d), ratio %.2f, second/gpg %.2f\n",
              static_cast<double>(armored.size()) / 1048576.0, first, ok ? "decrypted" : "FAILED", second, gpg_ms,
              status, first / gpg_ms, second / gpg_ms);
  // The database is closed before its directory is removed. With the error_code form a failed
  // removal throws nothing and leaves the exit code as it is.
  store::CloseDatabase();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
