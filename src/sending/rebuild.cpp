/*
 * Turns a stored copy back into a message that can be sent or filed. The body parts come first,
 * then the encrypted part or the signature, the extra headers, the attachments and the sender, and
 * last the recipients, whose source depends on the copy's type. A step that fails ends the rebuild
 * with an error, so no partly filled message is returned.
 */
#include "sending/rebuild.hpp"

#include "base/log.hpp"
#include "sending/outbox.hpp"
#include "sending/relayed_copy.hpp"
#include "store/email_attachment.hpp"
#include "store/recipient.hpp"

namespace qvx::sending {

namespace log = base::log;

base::Result<BuiltMessage> BuildMailMessage(const store::QvxEmail& copy, const store::QvxEmailMeta& meta,
                                            const store::QvxEmailData& data) {
  const std::string tag = "BuildMailMessage[" + std::to_string(copy.Id) + "]";
  auto html = data.HtmlPart();
  if (!html) {
    log::Error(tag, "html part retrieve error", html.error().message);
    return html.error();
  }
  auto text = data.TextPart();
  if (!text) {
    log::Error(tag, "text part retrieve error", text.error().message);
    return text.error();
  }
  BuiltMessage built;
  mime::Message& m = built.message;
  m.Subject = copy.Subject;
  m.Body = *html;
  m.TextBody = *text;
  m.BodyContentType = "text/html";
  m.IsMixed = true;
  // The stored Message-ID is reused, so each rebuild of a copy carries the same one; it is also
  // the key to the participant rows below.
  m.MessageId = copy.MessageId;
  m.ReplyToMessageId = copy.InReplyToMessageId;

  // An encrypted copy carries its encrypted part and skips the signature file, which is attached
  // only when the copy is not encrypted.
  if (data.IsEncrypted()) {
    auto encrypted = data.EncryptedPart();
    if (!encrypted) {
      log::Error(tag, "encrypted part retrieve error", encrypted.error().message);
      return encrypted.error();
    }
    m.IsEncrypted = true;
    m.EncryptedParts = *encrypted;
  } else if (data.HasSignatureFile()) {
    if (auto st = m.Attach(data.SignatureDataFileName, "signature.asc", "", false); !st) {
      log::Error(tag, "signature attachment error", st.error().message);
      return base::MakeError("Attachment " + data.SignatureDataFileName + " not found!. Please try again.", base::ErrorKind::kMail);
    }
  }
  if (!copy.QvxMessageId.empty()) m.AdditionalHeaders["QVX-Message-ID"] = copy.QvxMessageId;
  if (!data.References.empty()) m.AdditionalHeaders["References"] = data.References;

  store::ListQuery q;
  q.query = {{"EmailId", store::Value(copy.Id)}, {"EmailAccountId", store::Value(copy.EmailAccountId)}};
  q.limit = -1;
  auto rows = store::GetAllEmailAttachment(q);
  if (!rows) return rows.error();
  for (const auto& row : *rows) {
    // One attachment that cannot be added fails the whole rebuild, so a message never goes out
    // without it. The caller gets the file name, while the underlying cause goes to the log.
    if (auto st = m.Attach(row.AttachmentPath, row.FileName, row.XAttachmentId, row.Inline == 1); !st) {
      log::Error(tag, "attachment error", st.error().message);
      return base::MakeError("Attachment " + row.FileName + " not found!. Please try again.", base::ErrorKind::kMail);
    }
  }
  m.From = {data.FromPersonalString, data.FromEmailAddress};

  if (meta.EmailType == kTypeRegular || meta.EmailType == kTypeRegularEncrypted) {
    for (const auto& r : store::GetEmailRecipientsByMessageId(copy.MessageId)) {
      if (r.RecipientType == "To") {
        m.To.push_back(r.EmailAddress);
      } else if (r.RecipientType == "Cc") {
        m.Cc.push_back(r.EmailAddress);
      } else if (r.RecipientType == "Bcc") {
        m.Bcc.push_back(r.EmailAddress);
      } else {
        // Skips the envelope line too, so a row of another type gets neither a header entry nor a
        // delivery.
        continue;
      }
      // Bcc addresses must be here as well, because the envelope is what the SMTP session delivers
      // to. Rows To a, Cc b, Bcc c give the envelope a, b, c.
      built.envelope.push_back(r.EmailAddress);
    }
  }
  // The relayed kinds take their recipients from the relay's saved request.
  if (meta.EmailType == kTypeQvxApiEncrypted || meta.EmailType == kTypeQvxApiEncryptedReply) {
    if (auto st = CompleteRelayedMessage(meta, data, m, built.envelope); !st) return st.error();
  }
  return built;
}

}  // namespace qvx::sending
