/*
 * Turns a plain or signed send request into a stored outbox message. SendEmail first has
 * PrepareSender load the settings and the user and prove the outgoing login through ProbeLogin. It
 * then checks the recipients and the signing key, builds the message, attaches the uploads and
 * signs the text. The earlier draft and the used uploads are removed after the message is stored,
 * so an early return skips both removals. The comma and id helpers take apart the request's text
 * fields.
 */
#include "sending/send.hpp"

#include <cctype>
#include <filesystem>

#include "actions/remove_email.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "crypto/pgp.hpp"
#include "mime/safe_html.hpp"
#include "mime/validation.hpp"
#include "sending/attach_uploads.hpp"
#include "sending/delivery.hpp"
#include "sending/login.hpp"
#include "sending/outbox.hpp"
#include "store/email_attachment.hpp"
#include "store/email_settings.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "web/form.hpp"

namespace qvx::sending {

namespace log = base::log;
using base::ErrorKind;

namespace {

base::Error SendFailure(ErrorKind kind, std::string text) { return base::MakeError(std::move(text), kind); }

}  // namespace

// Gives each step its own error kind: a login that cannot be loaded is kNetpgp, one that fails the
// proof is kSmtp. PrepareSender moves the same settings object into its result, so a change made
// to it here is kept.
base::Status ProbeLogin(const store::EmailAccount& account, store::EmailSettings& settings) {
  const std::string tag = "SendEmail[" + account.EmailAccountEmail + "]";
  auto login = LoadOutgoingLogin(account.EmailAccountQvxUserId, settings, tag);
  if (!login) return SendFailure(ErrorKind::kNetpgp, login.error().message);
  if (auto st = ProveOutgoingLogin(account, settings, *login, tag); !st) return SendFailure(ErrorKind::kSmtp, st.error().message);
  return {};
}

// The settings and the user are looked up before the login proof, so a send that lacks either ends
// without it. A missing settings row and an account not marked authenticated give the same error.
base::Result<Sender> PrepareSender(const store::EmailAccount& account, std::int64_t user_id) {
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings || settings->IsAuthenticated != 1) return SendFailure(ErrorKind::kNetpgp, "Invalid Email Settings");
  auto user = store::GetQvxUserByQvxId(user_id);
  if (!user) return SendFailure(ErrorKind::kDb, "Current user not found.");
  if (auto st = ProbeLogin(account, *settings); !st) return st.error();
  return Sender{std::move(*settings), std::move(*user)};
}

std::vector<std::int64_t> IdList(const std::string& text) {
  std::vector<std::int64_t> ids;
  // SplitComma gives one empty part for empty text, which would become the id 0. The text "5,x,7"
  // gives 5, 0, 7, and the callers here skip ids of 0 or less.
  if (text.empty()) return ids;
  for (const auto& part : SplitComma(text)) ids.push_back(web::FormIntegerOrZero(part));
  return ids;
}

// Scans from left to right, with pos marking the end of what is already handled. With prefix
// "img/", id 7 and content id "abc", src="/img/7" becomes src="cid:abc".
std::string ReplaceDownloadLink(const std::string& html, const std::string& prefix, std::int64_t id,
                                const std::string& content_id) {
  const std::string needle = prefix + std::to_string(id);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = html.find(needle, pos);
    if (hit == std::string::npos) break;
    const std::size_t end = hit + needle.size();
    // The needle for id 1 also matches the start of "img/12"; without this test that link would
    // become the cid followed by a stray 2.
    const bool digit_after = end < html.size() && std::isdigit(static_cast<unsigned char>(html[end]));
    const char before = hit > 0 ? html[hit - 1] : '\0';
    const bool word_before = std::isalnum(static_cast<unsigned char>(before)) || before == '_';
    if (digit_after || word_before) {
      out.append(html, pos, end - pos);
    } else {
      // The whole link: from the start of the URL (after a quote, paren or blank) to its id.
      std::size_t start = hit;
      // The walk back stops at pos, so text already written to out is not taken a second time when
      // two links stand close together.
      while (start > pos) {
        const char c = html[start - 1];
        if (c == '"' || c == '\'' || c == '(' || c == ' ' || c == '=' || c == '>') break;
        --start;
      }
      out.append(html, pos, start - pos);
      out += "cid:" + content_id;
    }
    pos = end;
  }
  out.append(html, pos, std::string::npos);
  return out;
}

void CleanAttachmentsAfterSendingEmail(const std::string& ids, std::int64_t user_id) {
  for (std::int64_t id : IdList(ids)) {
    if (id <= 0) continue;
    auto row = store::GetEmailAttachmentById(id);
    if (!row || row->EmailId != 0 || row->QvxUserId != user_id) continue;
    // The row goes first and the file follows if that worked, so a failed delete does not leave a
    // row that points to a missing file. An error from removing the file is dropped through ec.
    if (auto st = store::DeleteEmailAttachment(row->Id); st) {
      std::error_code ec;
      std::filesystem::remove(row->AttachmentPath, ec);
    }
  }
}

// Gives one part more than there are commas and trims no blanks: "a,,b" gives a, an empty part and
// b, and empty text gives one empty part.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Works on the ends alone and keeps commas inside the text. Text made up of commas gives an empty
// string, since b stops at e.
std::string TrimCommas(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ',') ++b;
  while (e > b && s[e - 1] == ',') --e;
  return s.substr(b, e - b);
}

base::Status SendEmail(const sync::SyncServices& sync_services, const store::EmailAccount& account, std::int64_t user_id,
                       const SendEmailRequest& request) {
  log::Info("SendEmail.Execute");
  auto sender = PrepareSender(account, user_id);
  if (!sender) return sender.error();
  const store::EmailSettings& settings = sender->settings;
  const store::QvxUser& user = sender->user;

  // Recipients.
  std::string all = request.To;
  if (!request.Cc.empty()) all += "," + request.Cc;
  if (!request.Bcc.empty()) all += "," + request.Bcc;
  if (!request.IsDraft) {
    // An empty To with a Cc of c joins to ",c", and trimming drops that leading comma. An empty
    // part between two addresses is still refused, and so is a list with no recipient at all.
    for (const auto& address : SplitComma(TrimCommas(all))) {
      if (address.empty() || !mime::IsValidEmailAddress(address)) {
        return SendFailure(ErrorKind::kNetpgp, "Invalid Recipient Address");
      }
    }
  }
  std::optional<store::PgpKey> key;
  // The key is fetched before the message is built, so a missing one ends the send early. Whether
  // `key` is set later decides if the message is signed.
  if (request.IsSigned == 1) {
    auto k = store::GetPgpKeyById(user.ActivePrivateKeyId);
    if (!k) return SendFailure(ErrorKind::kNetpgp, "No active private key exist");
    key = std::move(*k);
  }

  const std::string text = base::QuotedPrintableEncode(mime::HtmlBodyToText(request.Content));
  std::string name = account.EmailAccountPersonalString;
  // For a user name without an @, find gives npos and substr keeps the whole name.
  if (name.empty()) name = settings.OutgoingUsername.substr(0, settings.OutgoingUsername.find('@'));
  mime::Message m = mime::NewMixedMessage(request.Subject, "", text);
  m.From = {name, settings.EmailAddress};
  m.To = SplitComma(request.To);
  if (!request.Cc.empty()) m.Cc = SplitComma(request.Cc);
  if (!request.Bcc.empty()) m.Bcc = SplitComma(request.Bcc);
  m.BodyContentType = "text/html";
  m.IsMixed = true;
  m.MessageId = base::CleanMessageId(base::GenerateMessageId(settings.EmailAddress));
  m.ReplyToMessageId = request.ReplyToMessageId;

  // The plain send logs a signature image it cannot read as such.
  m.Body = request.Content;
  SignatureImageRule images;
  images.failure_log = "Sendmail signature attachment error";
  if (auto st = AttachUploads(m, request.Attachments, request.SignatureAttachments, user_id, images); !st) return st;

  if (key) {
    log::Info("Signing without encryption... content length", m.TextBody.size());
    // The signature covers the quoted-printable text alternative, not the HTML body, so TextBody
    // must not change after this step.
    auto signature = crypto::SignMessage(m.TextBody, key->Content, request.Passphrase);
    if (!signature) {
      log::Error("SignWithoutEncryption error", signature.error().message);
      return SendFailure(ErrorKind::kNetpgp, signature.error().message);
    }
    // Held in memory: no temporary file carries the signature.
    mime::Attachment a;
    a.Filename = "signature.asc";
    a.DisplayName = "signature.asc";
    a.Data = std::move(*signature);
    a.IsSignedAttachment = true;
    m.Attachments.push_back(std::move(a));
  }

  SaveOptions options;
  options.follow_up = ScheduleUploadedEmailsTask;
  auto stored = SaveEmailAsLocalDraft(account, kTypeRegular, m, request, options);
  if (!stored) {
    log::Error("SaveEmailAsLocalDraft error", stored.error().message);
    return SendFailure(ErrorKind::kMail, stored.error().message);
  }
  // The id comparison keeps the copy just stored from being removed if it is the draft's own row,
  // and the account check leaves drafts of other accounts alone.
  if (!request.DraftEmailIdentifier.empty()) {
    if (auto earlier = store::GetQvxEmailByIdentifier(request.DraftEmailIdentifier);
        earlier.ok() && earlier->EmailAccountId == account.Id && earlier->Id != stored->Id) {
      (void)actions::RemoveEmail(sync_services, account, *earlier);
    }
  }
  if (!request.Attachments.empty()) CleanAttachmentsAfterSendingEmail(request.Attachments, user_id);
  return {};
}

}  // namespace qvx::sending
