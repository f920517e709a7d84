#include "reading/message_view.hpp"

#include <chrono>
#include <filesystem>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "mime/header_text.hpp"
#include "mime/safe_html.hpp"
#include "reading/decryption.hpp"
#include "reading/events.hpp"
#include "reading/folder_queries.hpp"
#include "reading/list_items.hpp"
#include "reading/neighbours.hpp"
#include "reading/sender.hpp"
#include "reading/services.hpp"
#include "service/account_api.hpp"
#include "service/signin_tokens.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_attachment.hpp"
#include "store/pgp_key.hpp"
#include "store/recipient.hpp"
#include "session/download_links.hpp"
#include "sync/messages.hpp"

namespace qvx::reading {

namespace log = base::log;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Clips to `limit` characters (UTF-8) when the text is longer than `limit` bytes.
std::string Clip(const std::string& text, std::int64_t limit) {
  if (limit < 0 || static_cast<std::int64_t>(text.size()) <= limit) return text;
  std::size_t at = 0;
  for (std::int64_t n = 0; n < limit && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::string RewriteCidReferences(const std::string& content,
                                 const std::vector<std::pair<std::string, std::int64_t>>& ids) {
  if (ids.empty() || content.find("cid:") == std::string::npos) return content;
  std::map<std::string, std::int64_t> by_id;
  for (const auto& [id, row] : ids) by_id.emplace(id, row);  // the first row of an id wins
  static constexpr std::string_view kEnd = "\"'<>() \t\r\n;,";
  std::string out;
  out.reserve(content.size());
  std::size_t pos = 0;
  for (auto at = content.find("cid:"); at != std::string::npos; at = content.find("cid:", pos)) {
    const std::size_t start = at + 4;
    std::size_t end = start;
    while (end < content.size() && kEnd.find(content[end]) == std::string_view::npos) ++end;
    out.append(content, pos, at - pos);
    auto hit = by_id.find(content.substr(start, end - start));
    if (hit != by_id.end()) {
      out += session::AttachmentDownloadLink(hit->second);
    } else {
      out.append(content, at, end - at);
    }
    pos = end;
  }
  out.append(content, pos, std::string::npos);
  return out;
}

namespace {

// Who the copy is shown to: its account and the signed-in user, both required.
struct DetailViewer {
  store::EmailAccount account;
  store::QvxUser user;
  std::int64_t user_id = 0;
};

// The copy's account and the signed-in user; nothing when either is missing or when the copy
// or its account belongs to someone else (only the signed-in user's own copies are shown).
std::optional<DetailViewer> DetailViewerOf(const store::QvxEmail& email) {
  auto account = store::GetEmailAccountById(email.EmailAccountId);
  if (!account) {
    log::Error("Email Account not found");
    return std::nullopt;
  }
  const std::int64_t current = store::CurrentQvxUserId();
  auto user = store::GetQvxUserByQvxId(current);
  if (!user) {
    log::Error("Current User not found");
    return std::nullopt;
  }
  if (email.QvxUserId != current || account->EmailAccountQvxUserId != current) return std::nullopt;
  return DetailViewer{std::move(*account), std::move(*user), current};
}

// The copy with its content at hand: a downloaded copy takes the relayed state from the
// service first (read back as stored); a header-only copy is downloaded whole.
std::optional<store::QvxEmail> DetailCopyWithContent(const store::QvxEmail& email, const DetailViewer& viewer,
                                                     const ReadingServices& services) {
  store::QvxEmail copy = email;
  if (copy.IsDownloaded == 0) {
    auto downloaded =
        sync::DownloadPendingEmailByImap(services.sync_services, viewer.user, viewer.account, copy, false);
    if (!downloaded) {
      log::Error("Email Download failed", downloaded.error());
      return std::nullopt;
    }
    return *downloaded;
  }
  if (!copy.QvxMessageId.empty() && copy.SynchedWithApi == 0) {
    if (auto st = services.SyncWithAPI(copy); !st) {
      log::Error("SyncWithAPI failed for ", copy.QvxMessageId, st.error());
    } else {
      (void)store::UpdateQvxEmailById(copy);
    }
  }
  if (auto again = store::GetQvxEmailById(copy.Id)) copy = *again;
  return copy;
}

// The view's fields as the copy and its content record give them, with the defaults the
// later steps fill in.
Json DetailFields(const store::QvxEmail& copy, const store::QvxEmailData& data, int is_encrypted_folder) {
  Json v;
  v["id"] = copy.Id;
  v["identifier"] = copy.Identifier;
  v["conversation_id"] = copy.ConversationID;
  v["from_name"] = data.FromPersonalString;
  v["from_email"] = data.FromEmailAddress;
  v["subject"] = data.Subject;
  v["recipient_email"] = data.ToEmailAddress;
  v["time_sent"] = data.TimeSent;
  v["expires_at"] = copy.ExpiresAt;
  v["is_read"] = copy.IsRead;
  v["is_flagged"] = copy.IsFlagged;
  v["is_draft"] = copy.IsDraft;
  v["is_deleted"] = copy.IsDeleted;
  v["is_locked"] = 0;
  v["is_signed"] = data.IsSigned;
  v["is_verified"] = data.IsVerified;
  v["has_attachment"] = data.HasAttachments;
  v["has_uid"] = copy.UniqueIdentifier.empty() ? 0 : 1;
  v["is_encrypted_folder"] = is_encrypted_folder;
  v["is_local"] = copy.IsLocal;
  v["inline_content"] = "";
  v["detailed_content"] = "";
  v["error"] = false;
  v["no_privateKey"] = false;
  v["lock_composer"] = false;
  return v;
}

// The serial number of the message a relayed reply answers, read from its stored request;
// empty when the request cannot be read or decoded.
std::string RelayedReplyParentSerial(const store::QvxEmailMeta& meta) {
  auto text = base::ReadFile(meta.RequestDataFilePath);
  if (!text) {
    log::Error(text.error());
    return "";
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  const auto ptr = nlohmann::json::json_pointer("/relationships/reply-to/data/serial_num");
  if (j.is_discarded() || !j.contains(ptr) || !j[ptr].is_string()) {
    log::Error("reply request could not be decoded");
    return "";
  }
  return j[ptr].get<std::string>();
}

// "email_type", "email_state", "email_status" and "lock_composer" from the copy's send
// record, or as an incoming message has them. Returns the parent serial of a relayed reply.
std::string AddDetailSendState(Json& v, const store::QvxEmailMeta* meta, const store::QvxEmailData& data) {
  if (!meta) {
    v["email_type"] = data.IsEncrypted() ? "regular_encrypted" : "regular";
    v["email_state"] = "upload";
    v["email_status"] = "start";
    return "";
  }
  v["email_type"] = meta->EmailType;
  v["email_state"] = meta->State;
  v["email_status"] = meta->Status;
  if (meta->Status == "upload" && meta->State == "qvxapi") v["lock_composer"] = true;
  return meta->EmailType == "qvx_api_encrypted_reply" ? RelayedReplyParentSerial(*meta) : "";
}

// The stored HTML part made safe, else the plain-text part turned into safe HTML.
std::string StoredDetailContent(const store::QvxEmailData& data) {
  auto t = Clock::now();
  std::string content;
  if (!data.HtmlMessageFileName.empty()) {
    if (auto html = base::ReadFile(data.HtmlMessageFileName)) content = mime::SafeHtml(*html);
    log::Info("Decrypt :: Reading html part took", Since(t));
  }
  if (content.empty() && !data.PlainTextMessageFileName.empty()) {
    t = Clock::now();
    if (auto text = base::ReadFile(data.PlainTextMessageFileName)) {
      content = mime::SafeHtml(mime::GetHtmlEmailFromPlainText(*text));
    }
    log::Info("Decrypt :: Reading text part took", Since(t));
  }
  return content;
}

bool HasActiveEmailPrivateKey(std::int64_t user_id) {
  store::ListQuery q;
  q.query = {{"PgpKeyQvxUserId", store::Value(std::to_string(user_id))},
             {"KeyType", store::Value(std::string("private"))},
             {"IsActive", store::Value(std::string("1"))},
             {"Purpose", store::Value(std::string("email"))}};
  q.limit = 1;
  auto keys = store::GetAllPgpKey(q);
  return keys && !keys->empty();
}

// An encrypted message: its decrypted content (empty when it cannot be opened, with the
// view's error set), then the relayed copy's state from the service.
std::string OpenEncryptedDetail(Json& v, store::QvxEmail& copy, store::QvxEmailData& data,
                                const std::string& passphrase, std::int64_t user_id,
                                const ReadingServices& services) {
  const auto t = Clock::now();
  std::string content;
  log::Info("Decrypt :: Started encryption");
  if (!HasActiveEmailPrivateKey(user_id)) {
    v["error"] = "Could not decrypt email";
    v["no_privateKey"] = true;
    log::Error("Could not decrypt email due to no private key available.");
  } else {
    v["is_locked"] = 1;
    v["inline_content"] = base::Config().EncryptedByQuorvexText;
    auto opened = DownloadEncryptedEmail(data, passphrase, data.IsVerified == 1);
    if (!opened) {
      v["error"] = "Could not decrypt email";
      log::Error("Could not decrypt email ", opened.error());
    } else {
      content = mime::SafeHtml(opened->content);
      log::Info("is signed", data.IsSigned, "is verified", data.IsVerified);
      v["is_signed"] = data.IsSigned;
      v["is_verified"] = data.IsVerified;
    }
  }
  log::Info("Decrypt :: Reading Full encrypted email took", Since(t));
  if (copy.IsDownloaded == 1 && !copy.QvxMessageId.empty() && copy.ImapSynchId == 0) {
    (void)services.SyncWithAPI(copy);
  }
  return content;
}

// A verification not tried yet is tried again against the sender's key; a verified message,
// or one that will never verify, is recorded so.
void RetryDetailSignature(Json& v, store::QvxEmailData& data, const store::QvxUser& user,
                          const std::string& signed_text) {
  if (data.IsVerified != 0 || data.VerificationRetried != 0) return;
  auto signature = base::ReadFile(data.SignatureDataFileName);
  if (!signature) {
    log::Error("signature file read error.");
    return;
  }
  auto check = RetryVerifySignedMessage(user, signed_text, *signature, data.FromEmailAddress);
  if (check.verified) {
    data.IsVerified = 1;
    v["is_verified"] = 1;
    (void)store::UpdateQvxEmailDataById(data);
  } else if (!check.retry_later) {
    data.VerificationRetried = 1;
    (void)store::UpdateQvxEmailDataById(data);
  }
}

// A message in the clear: its "inline_content" preview, and the signature check of a signed
// one over the plain-text part (the HTML part when there is none).
void AddPlainDetailPreview(Json& v, store::QvxEmailData& data, const store::QvxUser& user) {
  const auto t = Clock::now();
  const std::int64_t limit = base::Config().EmailListTextLimit;
  std::string preview;
  std::string signed_text;
  bool text_read = false;
  if (!data.PlainTextMessageFileName.empty()) {
    if (auto text = base::ReadFile(data.PlainTextMessageFileName)) {
      signed_text = *text;
      text_read = true;
      preview = mime::StripHtmlTags(Clip(*text, limit));
    }
  }
  if (preview.empty()) {
    if (auto html = base::ReadFile(data.HtmlMessageFileName); html && !data.HtmlMessageFileName.empty()) {
      preview = Clip(mime::StripHtmlTags(*html), limit);
      if (!text_read) signed_text = *html;
    }
  }
  v["inline_content"] = preview;
  if (data.HasSignatureFile()) {
    v["is_signed"] = 1;
    RetryDetailSignature(v, data, user, signed_text);
  }
  log::Info("Decrypt :: Preparing inline content took", Since(t));
}

// "qvx_message_id": the copy's own, else the parent's serial of a relayed reply, and for a
// reply draft the parent copy's.
void AddDetailRelayedId(Json& v, const store::QvxEmail& copy, const std::string& parent_serial,
                        std::int64_t account_id) {
  v["qvx_message_id"] = copy.QvxMessageId;
  if (copy.QvxMessageId.empty() && !parent_serial.empty()) v["qvx_message_id"] = parent_serial;
  if (copy.IsDraft == 1 && !copy.InReplyToMessageId.empty()) {
    auto parent = store::GetQvxEmailByMessageId(account_id, copy.InReplyToMessageId);
    if (parent && !parent->QvxMessageId.empty()) v["qvx_message_id"] = parent->QvxMessageId;
  }
}

// The sender's avatar: the user's own when the sender is one of the user's accounts, a
// trusted contact's, else the list item's. Returns whether the message is the user's own.
bool AddDetailSender(Json& v, const store::QvxEmailData& data, const DetailViewer& viewer) {
  v["sender_avatar_text"] = FormatQvxEmailSenderAvatarText(data);
  v["sender_medium_avatar_url"] = GetSenderAvatarByDomain(data.FromEmailAddress);
  v["sender_avatar_url"] = "";
  v["sender_avatar_file_name"] = "";
  const store::QvxUser& user = viewer.user;
  for (const auto& a : store::GetAllEmailAccountWithDetails(user.QvxId, "")) {
    if (a.EmailAccountEmail != data.FromEmailAddress) continue;
    v["sender_medium_avatar_url"] = user.MediumAvatarUrl;
    v["sender_avatar_url"] = user.AvatarUrl;
    v["sender_avatar_file_name"] = user.AvatarFileName;
    return true;
  }
  // A contact of trust "full" or "partial" lends its avatar.
  auto contact = GetEmailSenderDetails(user.Id, data.FromEmailAddress);
  if (contact && (contact->TrustLevel == "full" || contact->TrustLevel == "partial")) {
    v["sender_medium_avatar_url"] = contact->MediumAvatarUrl;
    v["sender_avatar_url"] = contact->AvatarUrl;
    v["sender_avatar_file_name"] = contact->AvatarFileName;
  }
  return false;
}

// "recipients": null when the message has none.
void AddDetailRecipients(Json& v, const std::vector<store::EmailRecipient>& recipients) {
  Json list = Json::array();
  for (const auto& r : recipients) {
    list.push_back({{"email_address", r.EmailAddress},
                    {"email_user_personal_string", r.EmailUserPersonalString},
                    {"recipient_type", r.RecipientType}});
  }
  v["recipients"] = recipients.empty() ? Json(nullptr) : list;
}

// The reply addresses: a message the user sent replies to its own recipients (from the sent
// folder) or to the sender; another's message replies to its sender and copies the other
// recipients, never the sender or this account.
void AddDetailReplyAddresses(Json& v, const std::vector<store::EmailRecipient>& recipients,
                             const store::QvxEmailData& data, bool is_mine, const std::string& own_address,
                             const store::EmailFolder& folder) {
  std::vector<std::string> to, cc, bcc;
  if (is_mine) {
    for (const auto& r : recipients) {
      log::Info("r.EmailAddress", r.RecipientType, r.EmailAddress);
      if (r.RecipientType == "To") to.push_back(r.EmailAddress);
      if (r.RecipientType == "Cc") cc.push_back(r.EmailAddress);
      if (r.RecipientType == "Bcc") bcc.push_back(r.EmailAddress);
    }
    v["reply_to"] = folder.FolderType == "sent" ? Join(to) : data.FromEmailAddress;
  } else {
    v["reply_to"] = data.FromEmailAddress;
    for (const auto& r : recipients) {
      if (r.EmailAddress == data.FromEmailAddress || r.EmailAddress == own_address) continue;
      if (r.RecipientType == "To" || r.RecipientType == "Cc") cc.push_back(r.EmailAddress);
      if (r.RecipientType == "Bcc") bcc.push_back(r.EmailAddress);
    }
  }
  v["reply_cc"] = Join(cc);
  v["reply_bcc"] = Join(bcc);
}

// The sender, the recipients and who a reply goes to.
void AddDetailPeople(Json& v, const store::QvxEmail& copy, const store::QvxEmailData& data,
                     const DetailViewer& viewer, const store::EmailFolder& folder) {
  const bool is_mine = AddDetailSender(v, data, viewer);
  const auto recipients = store::GetEmailRecipientsByMessageId(copy.MessageId);
  AddDetailRecipients(v, recipients);
  v["can_reply_encrypted_email"] = false;
  v["can_reply_all_encrypted_email"] = false;
  log::Info("isMyEmail", is_mine, "len(recipients)", recipients.size());
  AddDetailReplyAddresses(v, recipients, data, is_mine, viewer.account.EmailAccountEmail, folder);
}

// "attachments" of this copy's account (another account's copy of the message has its own
// rows and files); the content's cid: references then point at their downloads.
void AddDetailAttachments(Json& v, std::string& content, const store::QvxEmail& copy,
                          const store::QvxEmailData& data) {
  Json attachments = Json::array();
  if (data.HasAttachments >= 1) {
    store::ListQuery q;
    q.query = {{"MessageId", store::Value(copy.MessageId)}, {"EmailAccountId", store::Value(copy.EmailAccountId)}};
    q.limit = store::kDefaultRowCap;
    std::vector<std::pair<std::string, std::int64_t>> cids;
    if (auto rows = store::GetAllEmailAttachment(q)) {
      for (const auto& a : *rows) {
        std::int64_t size = 0;
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(a.AttachmentPath, ec);
        if (ec) {
          log::Error("attachment read error: ", a.AttachmentPath, ec.message());
        } else {
          size = static_cast<std::int64_t>(bytes);
        }
        Json item = AttachmentJson(a);
        item["inline"] = a.Inline;
        item["filesize"] = size;
        attachments.push_back(std::move(item));
        if (!a.XAttachmentId.empty()) cids.emplace_back(a.XAttachmentId, a.Id);
      }
    }
    if (!content.empty()) content = RewriteCidReferences(content, cids);
    v["has_attachment"] = 1;
  }
  v["attachments"] = attachments;
}

// A message carrying the service's verification code for an owner not yet known as a
// service user confirms the owner's account; the owner is then recorded as one.
void ConfirmOwnerByVerificationCode(const store::QvxEmail& copy, const store::QvxEmailData& data) {
  if (data.QvxVerificationCode.empty()) return;
  const auto t = Clock::now();
  auto owner = store::GetQvxUserByQvxId(copy.QvxUserId);
  if (owner && owner->IsQvxUser == 0) {
    int status = 0;
    const auto reply = service::VerifyAccount(service::CurrentTokens(), data.QvxVerificationCode, status);
    service::KeepRenewed(reply.Renewed);
    log::Info("Verifying user status_code ", status);
    if (status == 204) {
      owner->IsQvxUser = 1;
      (void)store::UpdateQvxUserById(*owner);
      log::LogApiResponse("success", "PUT", "account/verify", "verification success", status);
    } else {
      log::LogApiResponse("error", "PUT", "account/verify", "verification failed", status);
    }
  }
  log::Info("Decrypt :: Signature verification took", Since(t));
}

// "previous_id" and "next_id" within the folder's listing (the search's, when given).
void AddDetailNeighbours(Json& v, const store::QvxEmail& copy, const store::QvxEmailData& data,
                         const store::EmailFolder& folder, const std::string& search, int is_encrypted_folder) {
  const auto t = Clock::now();
  const NeighbourIds n = is_encrypted_folder == 1
                             ? GetNextPreviousIdForEncryptedFolder(copy, search, folder.FolderEmailAccountId, data)
                             : GetNextPreviousId(copy, search, data);
  v["previous_id"] = NeighbourIds::Value(n.previous);
  v["next_id"] = NeighbourIds::Value(n.next);
  log::Info("Email Details :: GetNextPreviousId took", Since(t));
}

}  // namespace

std::optional<Json> FormatQvxEmailDetail(const ReadingServices& services, const std::string& passphrase,
                                         const std::string& search, int is_encrypted_folder,
                                         const store::QvxEmail& email) {
  log::Info("Decrypt :: Reading email uid: ", email.UniqueIdentifier);
  const auto viewer = DetailViewerOf(email);
  if (!viewer) return std::nullopt;
  auto present = DetailCopyWithContent(email, *viewer, services);
  if (!present) return std::nullopt;
  store::QvxEmail copy = std::move(*present);

  auto meta = store::GetQvxEmailMetaByEmailId(copy.Id);
  auto found = store::GetQvxEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (!found) return Json::object();
  store::QvxEmailData data = *found;

  Json v = DetailFields(copy, data, is_encrypted_folder);
  const std::string parent_serial = AddDetailSendState(v, meta ? &*meta : nullptr, data);
  std::string content = StoredDetailContent(data);
  if (data.IsEncrypted()) {
    content = OpenEncryptedDetail(v, copy, data, passphrase, viewer->user_id, services);
  } else {
    AddPlainDetailPreview(v, data, viewer->user);
  }

  auto folder = store::GetEmailFolderById(copy.FolderId);
  if (!folder) return std::nullopt;
  v["expires_at"] = copy.ExpiresAt;
  AddDetailRelayedId(v, copy, parent_serial, viewer->account.Id);
  AddDetailPeople(v, copy, data, *viewer, *folder);

  content = ReplaceAll(std::move(content), "qvx-signature-block", "qvx-content-signature-block");
  AddDetailAttachments(v, content, copy, data);
  v["detailed_content"] = content;
  v["folder"] = FolderJson(*folder);
  if (folder->FolderType == "trash") v["is_deleted"] = 1;

  ConfirmOwnerByVerificationCode(copy, data);
  AddDetailNeighbours(v, copy, data, *folder, search, is_encrypted_folder);
  log::Info("Showing details for email folder:", folder->FullName, "uid", copy.UniqueIdentifier);
  log::Info("is_encrypted:", data.IsEncrypted(), "is_verified:", v["is_verified"] == 1,
            "has_attachment:", v["has_attachment"] == 1, "is_signed:", v["is_signed"] == 1);
  return v;
}

}  // namespace qvx::reading
