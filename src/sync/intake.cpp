/*
 * Turns a parsed mail message into the things the store keeps: a content record, participant rows,
 * and files for bodies and parts. For received mail, the participants are read once and can feed
 * both the record and the stored rows, while ProcessEmailParts writes the bodies and then sends
 * each part through processEmailAttachment, which sorts it by role. A decrypted payload takes a
 * separate path: it is parsed again as a message of its own, and its parts go through
 * processEncryptedEmailsAttachment. The two paths treat errors differently, since received parts
 * that fail are skipped but the first failing decrypted part ends the extraction.
 */
#include "sync/intake.hpp"

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "mime/charset.hpp"
#include "mime/header_text.hpp"
#include "sync/part_files.hpp"
#include "store/sync_copies.hpp"
#include "store/recipient.hpp"

namespace qvx::sync {
namespace {

// The Content-ID, else the X-Attachment-Id, without angle brackets.
std::string AttachmentId(const mime::MessagePart& part) {
  // Brackets are erased wherever they stand, not just at the ends, so "<img1@host>" becomes
  // "img1@host". With neither header present the id is simply empty.
  std::string id = part.content_id.empty() ? part.x_attachment_id : part.content_id;
  std::erase(id, '<');
  std::erase(id, '>');
  return mime::ValidUtf8(id);
}

}  // namespace

base::Result<mime::ParsedMessage> ReadEnvelopeWithRetry(std::string_view raw) {
  // The parser never stalls on its input, so there is no reformatted second attempt.
  return mime::ParseMessage(raw);
}

std::vector<Participant> ParticipantsOf(const mime::ParsedMessage& message) {
  std::vector<Participant> out;
  // The order of this list fixes the order of the result, and with it the order of the stored
  // rows. Because the names are string literals, the header pointer kept in each Participant stays
  // valid for the whole run. An address that stands in both To and Cc yields two entries.
  for (const char* header : {"From", "To", "Cc", "Bcc", "Reply-To"}) {
    for (auto& a : message.Addresses(header)) out.push_back({header, std::move(a)});
  }
  return out;
}

store::QvxEmailData NewQvxEmailDataWithEmailHeader(std::int64_t qvx_user_id, std::int64_t email_account_id,
                                                   const mime::ParsedMessage& message, const std::string& message_id) {
  // Reads participants and send time here and hands them to the longer overload, which does all
  // the mapping. A caller that also stores the recipients should read them itself and call that
  // overload, to avoid parsing the addresses twice.
  return NewQvxEmailDataWithEmailHeader(
      qvx_user_id, email_account_id, message, message_id, ParticipantsOf(message),
      mime::extractEmailTimeSent(message.RawHeader("Date"), message.RawHeader("Received")));
}

store::QvxEmailData NewQvxEmailDataWithEmailHeader(std::int64_t qvx_user_id, std::int64_t email_account_id,
                                                   const mime::ParsedMessage& message, const std::string& message_id,
                                                   const std::vector<Participant>& participants,
                                                   std::int64_t time_sent) {
  store::QvxEmailData d;
  d.EmailAccountId = email_account_id;
  d.Identifier = base::NewUniqueId();
  d.MessageId = message_id;
  d.QvxUserId = qvx_user_id;
  d.InReplyToMessageId = mime::ValidUtf8(base::CleanMessageId(message.RawHeader("In-Reply-To")));
  d.References = mime::ValidUtf8(message.RawHeader("References"));
  // Points into participants rather than copying, so it must not be used after that vector changes
  // or goes away. It stays null when there is no From address, and both From fields then keep
  // their defaults.
  const mime::MailAddress* from = nullptr;
  std::vector<std::string> to;
  for (const auto& p : participants) {
    // The header is a plain char pointer, so it is wrapped in a string_view to compare text
    // instead of addresses. The first From entry wins, while each To entry is collected.
    if (!from && std::string_view(p.header) == "From") from = &p.address;
    if (std::string_view(p.header) == "To") to.push_back(p.address.address);
  }
  if (from) {
    d.FromEmailAddress = from->address;
    // A sender without a display name is shown by address. Quotes around the chosen value are
    // dropped, so a name sent as "Ann Lee" in quotes is kept without them.
    d.FromPersonalString = mime::WithoutEnclosingQuotes(from->name.empty() ? from->address : from->name);
  }
  d.ToEmailAddress = base::Join(to, ",");
  d.Subject = message.Header("Subject");
  d.ContentType = mime::ValidUtf8(message.RawHeader("Content-Type"));
  d.TimeSent = time_sent;
  d.QvxMessageId = mime::ValidUtf8(message.RawHeader("QVX-Message-ID"));
  return d;
}

base::Status StoreEmailRecipientsFromEmailHeader(const std::string& message_id, const mime::ParsedMessage& message,
                                                 const std::string& log_prefix) {
  return StoreEmailRecipients(message_id, ParticipantsOf(message), log_prefix);
}

base::Status StoreEmailRecipients(const std::string& message_id, const std::vector<Participant>& participants,
                                  const std::string& log_prefix) {
  std::vector<store::MessageParticipant> rows;
  rows.reserve(participants.size());
  // A participant without a name gets the address as name, so the stored name is empty only if the
  // address is too.
  for (const auto& [header, a] : participants) rows.push_back({a.address, a.name.empty() ? a.address : a.name, header});
  auto stored = store::StoreMessageParticipants(message_id, rows);
  // The failure is logged here and also returned, so a caller need not log it again but still has
  // to decide whether to go on.
  if (!stored) base::log::Error(log_prefix + "[StoreEmailRecipients.exc(" + message_id + ")]", stored.error());
  return stored;
}

// Writes the part to its file first and then reports it in the one field that fits its role; the
// caller merges these single-part results. Only an ordinary part becomes an entry in Attachments,
// so encrypted payloads, password parts and signatures never show up as attachments.
base::Result<EmailPartsResult> processEmailAttachment(const mime::MessagePart& part, const std::string& account_dir,
                                                      const std::string& identifier, const std::string& log_prefix,
                                                      bool inline_part) {
  auto path = WriteReceivedPart(account_dir, identifier, part);
  if (!path) {
    base::log::Error(log_prefix, "Attachment write error", path.error());
    return path.error();
  }
  EmailPartsResult r;
  switch (part.role) {
    case mime::PartRole::kEncryptedPayload: r.EncryptedFilePath = *path; break;
    case mime::PartRole::kPasswordPart: r.PasswordFilePath = *path; break;
    case mime::PartRole::kSignature:
      r.SignatureFilePath = *path;
      // The signature is kept as text besides its file, so later steps can use it without reading
      // the file back.
      r.SignatureText = mime::ValidUtf8(part.content);
      break;
    case mime::PartRole::kOrdinary: {
      store::EmailAttachment a;
      a.FileName = part.file_name.empty() ? "noname" : part.file_name;
      a.AttachmentPath = *path;
      a.XAttachmentId = AttachmentId(part);
      a.Inline = inline_part ? 1 : 0;
      r.Attachments.push_back(std::move(a));
      break;
    }
  }
  return r;
}

std::optional<SignedText> SignedTextOf(const mime::ParsedMessage& message) {
  std::optional<SignedText> out;
  // Inline parts come before attachments, the same order as in ProcessEmailParts. A non-empty
  // signature among the attachments therefore replaces one found inline.
  for (const auto* list : {&message.inlines, &message.attachments}) {
    for (const auto& part : *list) {
      if (part.role != mime::PartRole::kSignature) continue;
      // Done before the content is looked at, so a message whose signature part is empty still
      // gives a result, with an empty signature, rather than nullopt.
      if (!out) out.emplace();
      // The last signature part with content wins, as in ProcessEmailParts.
      if (std::string text = mime::ValidUtf8(part.content); !text.empty()) out->signature = std::move(text);
    }
  }
  if (out) {
    out->text = message.text.empty() ? message.html : message.text;
    out->signed_part = message.signed_part;
  }
  return out;
}

// The body texts go into the result before any file is written, so they are available even when
// writing fails and the path stays empty. A missing body is logged as a warning and does not stop
// the rest.
EmailPartsResult ProcessEmailParts(const mime::ParsedMessage& message, const std::string& account_dir,
                                   const std::string& identifier, const std::string& log_prefix) {
  base::log::Info(log_prefix, "ProcessEmailParts.Exe");
  EmailPartsResult result;
  result.TextBody = message.text;
  result.HtmlBody = message.html;
  if (!message.text.empty()) {
    auto path = WriteReceivedBody(account_dir, identifier, BodyKind::kText, message.text);
    if (path) {
      result.TextFilePath = *path;
    } else {
      base::log::Warning("text_mail_path error", path.error());
    }
  } else {
    base::log::Warning(log_prefix, "mail.TextHeader text/plain is missing");
  }
  if (!message.html.empty()) {
    auto path = WriteReceivedBody(account_dir, identifier, BodyKind::kHtml, message.html);
    if (path) {
      result.HtmlFilePath = *path;
    } else {
      base::log::Warning(log_prefix, "html_mail_path error", path.error());
    }
  } else {
    base::log::Warning(log_prefix, "mail.TextHeader text/html is missing");
  }
  // Must run before the first part is written, or it could remove files this run has just made.
  // The body paths are already in the result at this point, so the clearing has to leave the body
  // files in place.
  ClearReceivedParts(account_dir, identifier);
  auto take = [&](const mime::MessagePart& part, bool inline_part) {
    auto one = processEmailAttachment(part, account_dir, identifier, log_prefix, inline_part);
    // processEmailAttachment has already logged the error, so the part is dropped here and the
    // next one is tried.
    if (!one) return;
    // Each field is overwritten only by a non-empty value, so a part of one role cannot wipe what
    // another role set, and among several parts of one role the last wins. Path and text are
    // merged separately: if a signature "A" is followed by an empty one, the path is that of the
    // second and the text stays "A".
    if (!one->EncryptedFilePath.empty()) result.EncryptedFilePath = one->EncryptedFilePath;
    if (!one->PasswordFilePath.empty()) result.PasswordFilePath = one->PasswordFilePath;
    if (!one->SignatureFilePath.empty()) result.SignatureFilePath = one->SignatureFilePath;
    if (!one->SignatureText.empty()) result.SignatureText = one->SignatureText;
    for (auto& a : one->Attachments) result.Attachments.push_back(std::move(a));
  };
  for (const auto& part : message.inlines) take(part, true);
  for (const auto& part : message.attachments) take(part, false);
  return result;
}

base::Result<store::EmailAttachment> processEncryptedEmailsAttachment(const mime::MessagePart& part,
                                                                      const std::string& log_prefix,
                                                                      bool inline_part) {
  const std::string name = part.file_name.empty() ? "noname" : part.file_name;
  auto path = WriteDecryptedAttachment(name, part.content);
  if (!path) {
    base::log::Error(log_prefix, "Attachment write error", path.error());
    return path.error();
  }
  store::EmailAttachment a;
  a.FileName = name;
  a.AttachmentPath = *path;
  a.XAttachmentId = AttachmentId(part);
  a.Inline = inline_part ? 1 : 0;
  return a;
}

// Fills the caller's struct step by step, so after an error it may hold the bodies and some of the
// attachments. Attachments are appended without clearing the list first, and Subject is left as it
// was.
base::Status ExtractNestedMailPartsByParser(QvxEmailParts& parts, std::string_view payload) {
  base::log::Info("ExtractNestedMailPartsByParser: extracting the parts of a decrypted message");
  auto parsed = ReadEnvelopeWithRetry(payload);
  if (!parsed) return parsed.error();
  parts.HtmlMessage = parsed->html;
  // The plain text is stored in converted form, as HTML. An empty text skips the conversion so
  // that PlainTextMessage stays empty and still shows that there was no plain body.
  parts.PlainTextMessage = parsed->text.empty() ? std::string() : mime::GetHtmlEmailFromPlainText(parsed->text);
  const std::string prefix = "[ExtractNestedMailPartsByParser]";
  auto run = [&](const std::vector<mime::MessagePart>& list, bool inline_part) -> base::Status {
    if (!list.empty()) base::log::Info(prefix, inline_part ? "inline parts:" : "attached parts:", list.size());
    for (const auto& part : list) {
      // The signature of a signed-then-encrypted message is no attachment to show.
      if (part.file_name == "OpenPGP_signature") continue;
      auto a = processEncryptedEmailsAttachment(part, prefix, inline_part);
      // One failed write ends the whole extraction, and parts after it are not tried. Attachments
      // added before it remain in the list.
      if (!a) return a.error();
      parts.Attachments.push_back(std::move(a).value());
    }
    return {};
  };
  // An error among the inline parts returns at once, before any attached part is written.
  if (auto s = run(parsed->inlines, true); !s) return s;
  return run(parsed->attachments, false);
}

bool CheckDraftEmailExistsByMessageId(std::int64_t email_account_id, std::int64_t qvx_user_id,
                                      const std::string& message_id) {
  auto exists = store::DraftCopyExists(email_account_id, qvx_user_id, message_id);
  if (!exists) {
    // The log entry is the only trace of a failed lookup, as the caller gets the same false as for
    // a message without a draft copy.
    base::log::Error("CheckDraftEmailExistsByMessageId[" + message_id + "]", "error", exists.error());
    return false;
  }
  return *exists;
}

}  // namespace qvx::sync
