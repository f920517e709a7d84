// Header batches: copies stored from their headers learn from the body structure whether
// they carry attachments, an encrypted payload or a signature, without any body crossing the
// network.
#include <chrono>
#include <map>

#include "base/log.hpp"
#include "base/text.hpp"
#include "mime/header_text.hpp"
#include "store/email_data.hpp"
#include "store/qvx_user.hpp"
#include "sync/internal.hpp"
#include "sync/message_internal.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;

namespace {

constexpr const char* kPrefix = "ProcessPendingEmailsHeaderBatchDownload..";

std::string TypeText(const net::imap::BodyStructure& part) {
  return base::ToLower(part.MIMEType) + "/" + base::ToLower(part.MIMESubType);
}

bool isAttachmentPart(const net::imap::BodyStructure& part) {
  return base::ToLower(part.Disposition) == "attachment" || TypeText(part) == "application/octet-stream";
}

bool isInlineAttachmentPart(const net::imap::BodyStructure& part) {
  const std::string disposition = base::ToLower(part.Disposition);
  const std::string type = TypeText(part);
  if (disposition == "inline" && type.rfind("multipart/", 0) != 0) return true;
  return disposition.empty() && type.rfind("image", 0) == 0;
}

AttachmentInfo buildEmailAttachmentInfo(std::int64_t inline_flag, const net::imap::BodyStructure& part) {
  std::string name;
  if (auto it = part.DispositionParams.find("filename"); it != part.DispositionParams.end()) {
    name = it->second;
  } else if (auto p = part.Params.find("name"); p != part.Params.end()) {
    name = p->second;
  }
  auto decoded = mime::DecodeMailHeaderForSubject(name);
  if (!decoded) {
    log::Error("attachment name parse error", decoded.error());
    return {"noname", inline_flag};
  }
  return {*decoded, inline_flag};
}

base::Status DownloadPendingEmailHeader(const store::QvxEmail& copy, const net::imap::Message& message,
                                        bool conversation_view, const std::string& prefix) {
  auto data = store::GetQvxEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (!data) {
    log::Error(prefix, " -> DownloadPendingEmailHeader.Exec.. dbId:", copy.Id, ", MessageId:", copy.MessageId,
               "qvxEmailData not found");
    return base::MakeError("qvxEmailData not found");
  }
  std::vector<AttachmentInfo> entries;
  if (message.BodyStructure) entries = extractAttachmentsInfo(message.BodyStructure->Parts);
  bool attachments = !entries.empty();
  bool encrypted = false;
  for (const auto& e : entries) {
    const std::string name = base::ToLower(e.FileName);
    if (name == "encrypted.asc") {
      if (data->EncryptedDataFileName.empty()) data->EncryptedDataFileName = "encrypted.asc";
      encrypted = true;
    } else if (name == "signature.asc") {
      data->IsSigned = 1;
    }
  }
  data->HasAttachments = attachments && !encrypted ? 1 : 0;
  (void)internal::UpdateFields(*data, {"HasAttachments", "EncryptedDataFileName", "IsSigned"});
  const auto events = SyncEventsInUse();
  if (conversation_view) {
    events->Conversation(copy.ConversationID, copy.FolderId);
  } else {
    events->EmailStatus(copy, *data);
  }
  return {};
}

}  // namespace

std::vector<AttachmentInfo> extractAttachmentsInfo(const std::vector<net::imap::BodyStructure>& parts) {
  std::vector<AttachmentInfo> out;
  for (const auto& part : parts) {
    if (isAttachmentPart(part)) {
      out.push_back(buildEmailAttachmentInfo(0, part));
    } else if (isInlineAttachmentPart(part)) {
      out.push_back(buildEmailAttachmentInfo(1, part));
    }
    auto children = extractAttachmentsInfo(part.Parts);
    out.insert(out.end(), children.begin(), children.end());
  }
  return out;
}

base::Status ProcessPendingEmailsHeaderBatchDownload(std::int64_t user_id, std::int64_t account_id,
                                                     std::int64_t folder_id, const std::vector<std::int64_t>& ids) {
  const auto start = std::chrono::steady_clock::now();
  auto user = store::GetQvxUserByQvxId(user_id);
  if (!user) {
    log::Error(kPrefix, "qvx user not found");
    return base::MakeError("qvx user not found");
  }
  auto account = store::GetEmailAccountById(account_id);
  if (!account) {
    log::Error(kPrefix, "email account not found");
    return base::MakeError("email account not found");
  }
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder) {
    log::Error(kPrefix, "email folder not found");
    return base::MakeError("email folder not found");
  }
  if (ids.empty()) {
    log::Error(kPrefix, "empty email ids");
    return base::MakeError("empty email ids");
  }
  if (!store::GetEmailSettingsByEmailAccountId(account_id)) {
    log::Error(kPrefix, "email settings not found");
    return base::MakeError("email settings not found");
  }
  std::map<std::uint32_t, store::QvxEmail> by_uid;
  for (auto id : ids) {
    auto copy = store::GetQvxEmailById(id);
    if (!copy || copy->IsDownloaded != 0) continue;
    try {
      by_uid[static_cast<std::uint32_t>(std::stoul(copy->UniqueIdentifier))] = *copy;
    } catch (...) {
      continue;  // a local copy without UID has nothing to fetch
    }
  }
  if (by_uid.empty()) {
    log::Error(kPrefix, "empty uids set");
    return base::MakeError("empty uids set");
  }
  net::imap::SeqSet set;
  for (const auto& [uid, copy] : by_uid) set.Add(uid);
  log::Info(kPrefix, "Start imap operation to download email attachment info", set.String());
  log::Info(kPrefix, "Invoking GetImapConnection");
  auto conn = BorrowImapConnection(kPrefix, account_id);
  if (!conn) return conn.error();
  auto status = (*conn)->Examine(folder->FullName);
  if (!status) {
    log::Error(kPrefix, "Folder selection error", status.error());
    return status.error();
  }
  log::Info(kPrefix, "imap folder selection ok", folder->FullName);
  // The UIDs were stored under the folder's UIDVALIDITY at the time; another one now means
  // they may name other messages, whose structure must not reach these copies.
  if (internal::StoredUidsStale(*account, *folder, status->UidValidity, kPrefix)) {
    (void)conn->Close();
    return base::MakeError("UIDVALIDITY changed");
  }
  if (status->Messages == 0) {
    log::Error(kPrefix, "No Message in this folder");
    return base::MakeError("No Message in this folder");
  }
  log::Info(kPrefix, "total mbox.Messages", status->Messages);
  std::vector<net::imap::Message> messages;
  // Structure and header only: no body crosses the network.
  auto st = (*conn)->UidFetch(set, {"UID", "FLAGS", "BODYSTRUCTURE", "BODY.PEEK[HEADER]"},
                              [&](net::imap::Message m) { messages.push_back(std::move(m)); });
  if (!st) log::Info(kPrefix, "uid fetch error", st.error());
  (void)conn->Close();
  log::Info(kPrefix, "uid fetch returned total", messages.size());
  log::Info(kPrefix, "proceed DownloadPendingEmailHeader");
  const std::string prefix = account->EmailAccountEmail + " folder: [" + folder->FullName + "]";
  for (const auto& m : messages) {
    auto it = by_uid.find(m.Uid);
    if (it == by_uid.end()) continue;
    (void)DownloadPendingEmailHeader(it->second, m, account->ConversationViewEnabled, prefix);
  }
  log::Info(kPrefix, "processing imap email headers with attachment info :: took",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            "ms");
  return {};
}

}  // namespace qvx::sync
