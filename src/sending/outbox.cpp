#include "sending/outbox.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "store/conversation.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/recipient.hpp"

namespace qvx::sending {

namespace log = base::log;
namespace fs = std::filesystem;

namespace {

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Files written so far; removed again unless the save commits.
class WrittenFiles {
 public:
  ~WrittenFiles() {
    if (keep_) return;
    std::error_code ec;
    for (const auto& p : paths_) fs::remove(p, ec);
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  void Add(const std::string& path) { paths_.push_back(path); }
  void SetFolder(const std::string& folder) { folder_ = folder; }
  void Keep() { keep_ = true; }

 private:
  std::vector<std::string> paths_;
  std::string folder_;
  bool keep_ = false;
};

}  // namespace

base::Result<store::QvxEmail> SaveEmailAsLocalDraft(const store::EmailAccount& account, const std::string& email_type,
                                                   const mime::Message& message, const SendEmailRequest& request,
                                                   const SaveOptions& options) {
  const std::string prefix = "SaveEmailAsLocalDraft " + account.EmailAccountEmail + "-> ";
  log::Info(prefix + "started");
  const std::string copy_identifier = base::NewUniqueId();
  const std::string content_identifier = base::NewUniqueId();

  const store::EmailFolder drafts = store::GetEmailDraftFolder(account.Id);
  if (drafts.Id < 1) return base::MakeError("drafts folder not found", base::ErrorKind::kNotFound);

  const std::int64_t now = base::NowUnix();
  const std::string message_id = base::CleanMessageId(message.MessageId);
  const std::string account_dir = account.GetEmailDir();
  const bool encrypted = request.IsEncrypted == 1;

  store::QvxEmail copy;
  copy.Identifier = copy_identifier;
  copy.FolderId = drafts.Id;
  copy.EmailAccountId = account.Id;
  copy.Subject = message.Subject;
  copy.FromPersonalString = message.From.name;
  copy.FromEmailAddress = message.From.address;
  copy.TimeSent = now;
  copy.QvxUserId = account.EmailAccountQvxUserId;
  copy.MessageId = message_id;
  copy.InReplyToMessageId = request.ReplyToMessageId;
  copy.IsDraft = 1;
  copy.IsDownloaded = 1;
  copy.IsLocal = true;

  store::QvxEmailData data;
  data.EmailAccountId = account.Id;
  data.Identifier = content_identifier;
  data.MessageId = message_id;
  data.InReplyToMessageId = request.ReplyToMessageId;
  data.Subject = message.Subject;
  data.FromPersonalString = message.From.name;
  data.FromEmailAddress = message.From.address;
  data.TimeSent = now;
  data.QvxUserId = account.EmailAccountQvxUserId;
  data.ToEmailAddress = Join(message.To, ",");
  data.ContentType = "multipart/alternative;";
  data.IsSigned = request.IsSigned;
  data.IsDownloaded = 1;
  data.QvxApiEncryptedMessageType = request.EncryptedEmailMessageType;
  if (auto it = message.AdditionalHeaders.find("References"); it != message.AdditionalHeaders.end()) {
    data.References = it->second;
  }
  if (!request.ReplyToMessageId.empty()) {
    if (auto parent = store::GetQvxEmailDataByMessageId(account.Id, request.ReplyToMessageId); parent.ok()) {
      data.References = parent->References + " <" + parent->MessageId + ">";
    }
  }

  // Files first, each in one piece; none of them is named by a row yet.
  WrittenFiles files;
  auto write = [&](const std::string& path, std::string_view bytes, const char* what) -> base::Status {
    if (auto st = store::parts::WritePartFile(path, bytes); !st) {
      log::Error(prefix + what, st.error().message);
      return st;
    }
    files.Add(path);
    return {};
  };
  if (!message.Attachments.empty()) files.SetFolder(store::parts::AttachmentFolder(account_dir, content_identifier));
  struct StoredAttachment {
    const mime::Attachment* attachment;
    std::string path;
  };
  std::vector<StoredAttachment> stored;
  if (encrypted) {
    const std::string path = store::parts::OutgoingEncryptedPath(account_dir, content_identifier);
    if (auto st = write(path, message.EncryptedParts, "encrypted part store error"); !st) return st.error();
    data.EncryptedDataFileName = path;
    if (message.IsSymmetricEncrypted && message.PasswordAttachment) {
      const std::string pw = store::parts::OutgoingPasswordPath(account_dir, content_identifier);
      if (auto st = write(pw, message.PasswordAttachment->Data, "encrypted password store error"); !st) return st.error();
      data.PasswordDataFileName = pw;
    }
  } else {
    if (!message.TextBody.empty()) {
      const std::string path = store::parts::PlainTextPath(account_dir, content_identifier);
      if (auto st = write(path, message.TextBody, "text part store error"); !st) return st.error();
      data.PlainTextMessageFileName = path;
    }
    if (!message.Body.empty()) {
      const std::string path = store::parts::HtmlPath(account_dir, content_identifier);
      if (auto st = write(path, message.Body, "html part store error"); !st) return st.error();
      data.HtmlMessageFileName = path;
    }
    for (const auto& a : message.Attachments) {
      if (a.IsSignedAttachment && request.IsSigned != 1) continue;
      // Each file takes the store's unique name in the folder: same-named ones never share.
      auto path = store::parts::WriteAttachmentFile(account_dir, content_identifier,
                                                    a.IsSignedAttachment ? "signature.asc" : a.Filename, a.Data);
      if (!path) {
        log::Error(prefix + "Attachment write error at ", a.Filename, path.error().message);
        return path.error();
      }
      files.Add(*path);
      if (a.IsSignedAttachment) {
        log::Info(prefix + "storing signature file for local draft");
        data.SignatureDataFileName = *path;
      } else {
        stored.push_back({&a, *path});
      }
    }
    if (!message.Attachments.empty()) {
      if (request.IsSigned == 1) {
        data.HasAttachments = message.Attachments.size() >= 2 ? 1 : 0;
        data.IsVerified = 1;
      } else {
        data.HasAttachments = 1;
      }
    }
  }

  const std::string request_path = store::parts::RequestPath(account_dir, copy_identifier);
  std::string request_text;
  if (options.service_request_json) {
    request_text = *options.service_request_json;
  } else {
    request_text = StoredRequestJson(request).dump();
  }
  if (auto st = write(request_path, request_text, "storing request json file failed"); !st) return st.error();

  auto st = store::InTransaction([&]() -> base::Status {
    if (!request.ReplyToMessageId.empty()) {
      if (auto parent = store::GetQvxEmailByMessageId(account.Id, request.ReplyToMessageId); parent.ok()) {
        copy.ConversationID = parent->ConversationID;
        log::Info(prefix + "Existing conversation was used for local draft");
      }
    } else {
      store::QvxEmailConversation thread;
      thread.EmailAccountId = account.Id;
      thread.ConversationID = base::NewUniqueId() + "-" + std::to_string(now);
      thread.NumMessages = 1;
      thread.Subject = base::GetCleanConversationSubject(message.Subject);
      auto id = store::AddQvxEmailConversation(thread);
      if (!id) {
        log::Error(prefix + "AddQvxEmailConversation error", id.error().message);
        return id.error();
      }
      copy.ConversationID = *id;
      store::QvxEmailConversationFolder in_folder;
      in_folder.EmailAccountId = account.Id;
      in_folder.FolderId = drafts.Id;
      in_folder.LatestTimeSent = now;
      in_folder.ConversationID = *id;
      if (auto f = store::CreateOrUpdateQvxEmailConversationFolder(in_folder); !f) return f;
      log::Info(prefix + "New conversation was created for local draft");
    }
    auto copy_id = store::AddQvxEmail(copy);
    if (!copy_id) {
      log::Error(prefix + "save to local draft failed.", copy_id.error().message);
      return copy_id.error();
    }
    copy.Id = *copy_id;
    log::Info(prefix + "New email was inserted", copy.Id);
    auto data_id = store::AddQvxEmailData(data);
    if (!data_id) {
      log::Error(prefix + "save to local draft AddQvxEmailData failed.", data_id.error().message);
      return data_id.error();
    }
    log::Info(prefix + "qvx email data insert id", *data_id);

    store::QvxEmailMeta meta;
    meta.EmailId = copy.Id;
    meta.EmailType = email_type;
    meta.Status = kStatusUpload;
    meta.State = kStateStart;
    meta.DraftEmailIdentifier = request.DraftEmailIdentifier;
    meta.IsDraft = request.IsDraft;
    meta.RequestDataFilePath = request_path;
    if (auto m = store::AddQvxEmailMeta(meta); !m) {
      log::Error(prefix + "save to local draft meta failed.", m.error().message);
      return m.error();
    }

    for (const auto& s : stored) {
      store::EmailAttachment row;
      row.EmailId = copy.Id;
      row.FileName = s.attachment->DisplayName.empty() ? s.attachment->Filename : s.attachment->DisplayName;
      row.MessageId = message_id;
      row.AttachmentPath = s.path;
      row.QvxUserId = account.EmailAccountQvxUserId;
      row.EmailAccountId = account.Id;
      row.XAttachmentId = s.attachment->XAttachmentId;
      row.Inline = s.attachment->Inline ? 1 : 0;
      auto id = store::AddEmailAttachment(row);
      if (!id) {
        log::Error(prefix + "Attachment store error in db", id.error().message);
        return id.error();
      }
      log::Info(prefix + "created attachment", *id);
    }

    auto add_participant = [&](const std::string& address, const std::string& name, const char* type) -> base::Status {
      auto user = store::FirstOrCreateEmailUser(0, address, name);
      if (!user) return user.error();
      store::RecipientEmail r;
      r.MessageId = message_id;
      r.EmailUserId = user->Id;
      r.RecipientType = type;
      auto added = store::FirstOrCreateRecipientEmail(r);
      if (!added) return added.error();
      return {};
    };
    auto add_list = [&](const std::vector<std::string>& list, const char* type) -> base::Status {
      for (const auto& address : list) {
        if (address.empty()) continue;
        (void)store::FirstOrCreateSavedEmailUser(0, account.EmailAccountQvxUserId, address);
        if (auto p = add_participant(address, address, type); !p) return p;
      }
      return {};
    };
    if (auto p = add_list(message.To, "To"); !p) return p;
    if (auto p = add_list(message.Cc, "Cc"); !p) return p;
    if (auto p = add_list(message.Bcc, "Bcc"); !p) return p;
    if (auto p = add_participant(account.EmailAccountEmail, account.EmailAccountPersonalString, "From"); !p) return p;

    if (options.follow_up) return options.follow_up(copy.Id);
    return {};
  });
  if (!st) return st.error();
  files.Keep();
  log::Info(prefix + "Completed");
  return copy;
}

base::Result<CopyOwner> LoadCopyOwner(const store::QvxEmail& copy) {
  auto account = store::GetEmailAccountById(copy.EmailAccountId);
  if (!account) return base::MakeError("Email Account not found.", base::ErrorKind::kNotFound);
  auto settings = store::GetEmailSettingsByEmailAccountId(account->Id);
  if (!settings || settings->IsAuthenticated != 1) return base::MakeError("Invalid Email Settings", base::ErrorKind::kInvalid);
  auto user = store::GetQvxUserByQvxId(store::CurrentQvxUserId());
  if (!user) return base::MakeError("Current user not found.", base::ErrorKind::kNotFound);
  return CopyOwner{std::move(*account), std::move(*settings), std::move(*user)};
}

}  // namespace qvx::sending
