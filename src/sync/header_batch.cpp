// Header batches: copies stored from their headers learn from the body structure whether
// they carry attachments, an encrypted payload or a signature, without any body crossing the
// network.
#include <chrono>
#include <map>

#include "base/log.hpp"
#include "base/text.hpp"
#include "mime/header_text.hpp"
#include "session/events.hpp"
#include "store/changes.hpp"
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

// Both halves are lower-cased because MIME types are case-insensitive: "IMAGE" and "PNG" become
// "image/png", so callers compare against lower-case text only.
std::string TypeText(const net::imap::BodyStructure& part) {
  return base::ToLower(part.MIMEType) + "/" + base::ToLower(part.MIMESubType);
}

bool isAttachmentPart(const net::imap::BodyStructure& part) {
  return base::ToLower(part.Disposition) == "attachment" || TypeText(part) == "application/octet-stream";
}

// Tells whether a part that isn't a plain attachment still counts as one. An explicit "inline" is
// enough for anything but a multipart container, whose children are examined on their own; with no
// disposition at all, only image types count. `rfind(x, 0) == 0` is a prefix test.
bool isInlineAttachmentPart(const net::imap::BodyStructure& part) {
  const std::string disposition = base::ToLower(part.Disposition);
  const std::string type = TypeText(part);
  if (disposition == "inline" && type.rfind("multipart/", 0) != 0) return true;
  return disposition.empty() && type.rfind("image", 0) == 0;
}

// The disposition's "filename" wins over the content type's "name"; with neither, an empty name
// goes to the decoder. A name that can't be decoded becomes "noname" rather than dropping the
// entry, so the part still counts as an attachment.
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

// Turns one fetched structure into the stored flags of `copy`, then announces the change. The
// caller has already matched `message` to `copy` by UID; the data row is found by account and
// MessageId instead.
base::Status DownloadPendingEmailHeader(const store::QvxEmail& copy, const net::imap::Message& message,
                                        bool conversation_view, const std::string& prefix) {
  auto data = store::GetQvxEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (!data) {
    log::Error(prefix, " -> DownloadPendingEmailHeader.Exec.. dbId:", copy.Id, ", MessageId:", copy.MessageId,
               "qvxEmailData not found");
    return base::MakeError("qvxEmailData not found");
  }
  std::vector<AttachmentInfo> entries;
  // Without a body structure the list stays empty, and HasAttachments is then written as 0.
  if (message.BodyStructure) entries = extractAttachmentsInfo(message.BodyStructure->Parts);
  bool attachments = !entries.empty();
  bool encrypted = false;
  for (const auto& e : entries) {
    const std::string name = base::ToLower(e.FileName);
    if (name == "encrypted.asc") {
      // A file name stored earlier is kept; only an empty one is filled in.
      if (data->EncryptedDataFileName.empty()) data->EncryptedDataFileName = "encrypted.asc";
      encrypted = true;
    } else if (name == "signature.asc") {
      data->IsSigned = 1;
    }
  }
  // An encrypted payload overrides the count: encrypted.asc next to version.txt gives 0, while a
  // single report.pdf gives 1.
  data->HasAttachments = attachments && !encrypted ? 1 : 0;
  (void)internal::UpdateFields(*data, {"HasAttachments", "EncryptedDataFileName", "IsSigned"});
  // Listeners get the conversation and folder in conversation view, otherwise the copy with its
  // updated data. Either way the fields are written first.
  if (conversation_view) {
    store::Announce(store::ConversationAdded{copy.ConversationID, copy.FolderId});
  } else {
    store::Announce(store::EmailStatusChanged{copy, *data});
  }
  return {};
}

}  // namespace

// Walks the tree depth first, each part before its children. For a multipart/mixed holding a
// multipart/related with an undisposed image, then a PDF marked attachment, the result is the
// image with flag 1 followed by the PDF with flag 0.
std::vector<AttachmentInfo> extractAttachmentsInfo(const std::vector<net::imap::BodyStructure>& parts) {
  std::vector<AttachmentInfo> out;
  for (const auto& part : parts) {
    // Tested before the inline case, so a part yields at most one entry and an
    // application/octet-stream part marked inline gets flag 0.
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

namespace {

// An error logged with the batch's prefix and returned.
base::Error BatchError(const std::string& text) {
  log::Error(kPrefix, text);
  return base::MakeError(text);
}

// The user, account and folder of a batch, each present.
struct BatchOwners {
  store::QvxUser user;
  store::EmailAccount account;
  store::EmailFolder folder;
};

// The checks run in order and the first failure names the error. The settings row only has to
// exist; it isn't kept in the result.
base::Result<BatchOwners> LoadBatchOwners(std::int64_t user_id, std::int64_t account_id, std::int64_t folder_id,
                                          bool have_ids) {
  auto user = store::GetQvxUserByQvxId(user_id);
  if (!user) return BatchError("qvx user not found");
  auto account = store::GetEmailAccountById(account_id);
  if (!account) return BatchError("email account not found");
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder) return BatchError("email folder not found");
  if (!have_ids) return BatchError("empty email ids");
  if (!store::GetEmailSettingsByEmailAccountId(account_id)) return BatchError("email settings not found");
  return BatchOwners{std::move(*user), std::move(*account), std::move(*folder)};
}

// The copies of `ids` still to be downloaded, by their UID (a local copy without UID has
// nothing to fetch).
std::map<std::uint32_t, store::QvxEmail> PendingCopiesByUid(const std::vector<std::int64_t>& ids) {
  std::map<std::uint32_t, store::QvxEmail> by_uid;
  for (auto id : ids) {
    auto copy = store::GetQvxEmailById(id);
    // Ids whose copy is gone or already downloaded are skipped without an error.
    if (!copy || copy->IsDownloaded != 0) continue;
    try {
      // `std::stoul` throws on empty or non-numeric text, which skips the copy. If two copies
      // share a UID, the later id replaces the earlier one.
      by_uid[static_cast<std::uint32_t>(std::stoul(copy->UniqueIdentifier))] = *copy;
    } catch (...) {
      continue;
    }
  }
  return by_uid;
}

// The structure and header (no body crosses the network) of the messages of `set`.
base::Result<std::vector<net::imap::Message>> FetchStructures(const SyncServices& services, const BatchOwners& owners,
                                                              const net::imap::SeqSet& set) {
  log::Info(kPrefix, "Invoking GetImapConnection");
  auto conn = BorrowImapConnection(services, kPrefix, owners.account.Id);
  if (!conn) return conn.error();
  // EXAMINE opens the folder read-only, so this work can't alter the mailbox.
  auto status = (*conn)->Examine(owners.folder.FullName);
  if (!status) {
    log::Error(kPrefix, "Folder selection error", status.error());
    return status.error();
  }
  log::Info(kPrefix, "imap folder selection ok", owners.folder.FullName);
  // The UIDs were stored under the folder's UIDVALIDITY at the time; another one now means
  // they may name other messages, whose structure must not reach these copies.
  auto folder = owners.folder;
  if (internal::StoredUidsStale(owners.account, folder, status->UidValidity, kPrefix)) {
    (void)conn->Close();
    return base::MakeError("UIDVALIDITY changed");
  }
  if (status->Messages == 0) return BatchError("No Message in this folder");
  log::Info(kPrefix, "total mbox.Messages", status->Messages);
  std::vector<net::imap::Message> messages;
  // PEEK keeps the server from setting \Seen on the messages. UID is requested because the caller
  // matches the replies to copies by it.
  auto st = (*conn)->UidFetch(set, {"UID", "FLAGS", "BODYSTRUCTURE", "BODY.PEEK[HEADER]"},
                              [&](net::imap::Message m) { messages.push_back(std::move(m)); });
  // A fetch error is logged but not returned: messages that arrived before it are still handed to
  // the caller.
  if (!st) log::Info(kPrefix, "uid fetch error", st.error());
  (void)conn->Close();
  log::Info(kPrefix, "uid fetch returned total", messages.size());
  return messages;
}

}  // namespace

// Checks the owners, maps pending copies by UID, fetches the structures of those UIDs in one
// request and updates each copy from its reply. A failure up to the fetch setup ends the batch
// with an error; one for a single message doesn't stop the others or change the returned status.
base::Status ProcessPendingEmailsHeaderBatchDownload(const SyncServices& services, std::int64_t user_id,
                                                     std::int64_t account_id, std::int64_t folder_id,
                                                     const std::vector<std::int64_t>& ids) {
  const auto start = std::chrono::steady_clock::now();
  auto owners = LoadBatchOwners(user_id, account_id, folder_id, !ids.empty());
  if (!owners) return owners.error();
  const auto by_uid = PendingCopiesByUid(ids);
  // Ends here when nothing is pending, before a connection is borrowed.
  if (by_uid.empty()) return BatchError("empty uids set");
  net::imap::SeqSet set;
  for (const auto& [uid, copy] : by_uid) set.Add(uid);
  log::Info(kPrefix, "Start imap operation to download email attachment info", set.String());
  auto messages = FetchStructures(services, *owners, set);
  if (!messages) return messages.error();
  log::Info(kPrefix, "proceed DownloadPendingEmailHeader");
  const std::string prefix = owners->account.EmailAccountEmail + " folder: [" + owners->folder.FullName + "]";
  for (const auto& m : *messages) {
    auto it = by_uid.find(m.Uid);
    // A server may send FETCH data nobody asked for, so replies without a matching copy are
    // ignored.
    if (it == by_uid.end()) continue;
    (void)DownloadPendingEmailHeader(it->second, m, owners->account.ConversationViewEnabled, prefix);
  }
  log::Info(kPrefix, "processing imap email headers with attachment info :: took",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            "ms");
  return {};
}

}  // namespace qvx::sync
