/*
 * Puts the files a send refers to into its message and points the body at them. AttachUploads
 * handles the uploads first and then passes the same message to AttachSignatureImages, so both
 * rewrite one `m.Body` in turn. Each positive id goes through an ownership lookup, and the first
 * file that cannot be attached ends the call, leaving in `m` the parts and links added before it.
 */
#include "sending/attach_uploads.hpp"

#include "base/ids.hpp"
#include "base/log.hpp"
#include "sending/send.hpp"
#include "session/download_links.hpp"

namespace qvx::sending {

namespace log = base::log;

namespace {

base::Error NotFound(const std::string& text, const std::string& file_name) {
  return base::MakeError(text + file_name + " not found!. Please try again.", base::ErrorKind::kMail);
}

base::Status AttachSignatureImages(mime::Message& m, const std::string& ids, std::int64_t user_id,
                                   const SignatureImageRule& rule) {
  if (rule.log_lookups && !ids.empty()) log::Info("has signature attachments", ids);
  for (std::int64_t id : IdList(ids)) {
    if (id <= 0) continue;
    auto row = OwnSignatureImage(id, user_id);
    if (!row) {
      if (rule.log_lookups) log::Error("signature attachment not found", id);
      continue;
    }
    // This one id goes both into the attached part and into the body's link, so the two match.
    // With `own_ids` false the row's Inline value is ignored: an image stored with 0 still goes
    // inline.
    const std::string cid = rule.own_ids ? row->XAttachmentId : base::CreateAttachmentId(false);
    const bool is_inline = rule.own_ids ? row->Inline == 1 : true;
    if (auto st = m.Attach(row->AttachmentPath, row->FileName, cid, is_inline); !st) {
      log::Error(rule.failure_log, st.error().message);
      return NotFound(rule.failure_text, row->FileName);
    }
    m.Body = ReplaceDownloadLink(m.Body, std::string(session::kSignatureImageDownload), row->Id, cid);
  }
  return {};
}

}  // namespace

std::optional<store::EmailAttachment> OwnUpload(std::int64_t id, std::int64_t user_id) {
  auto row = store::GetEmailAttachmentById(id);
  // Another user's row gives the same result as no row, so callers skip both alike.
  if (!row || row->QvxUserId != user_id) return std::nullopt;
  return std::move(*row);
}

std::optional<store::SignatureAttachment> OwnSignatureImage(std::int64_t id, std::int64_t user_id) {
  auto row = store::GetSignatureAttachmentById(id);
  if (!row || row->QvxUserId != user_id) return std::nullopt;
  return std::move(*row);
}

base::Status AttachUploads(mime::Message& m, const std::string& attachments, const std::string& signature_images,
                           std::int64_t user_id, const SignatureImageRule& rule) {
  for (std::int64_t id : IdList(attachments)) {
    if (id <= 0) continue;
    auto row = OwnUpload(id, user_id);
    if (!row) continue;
    if (auto st = m.Attach(row->AttachmentPath, row->FileName, row->XAttachmentId, row->Inline == 1); !st) {
      log::Error("Sendmail attachment error", st.error().message);
      return NotFound("Attachment ", row->FileName);
    }
    // Done only after the attach succeeded, so no "cid:" link is written for a part that is not
    // there.
    m.Body = ReplaceDownloadLink(m.Body, std::string(session::kAttachmentDownload), row->Id, row->XAttachmentId);
  }
  return AttachSignatureImages(m, signature_images, user_id, rule);
}

}  // namespace qvx::sending
