/*
 * Keeps an outgoing message on this machine as part files plus database rows, ready for a delivery
 * job to pick up. SaveEmailAsLocalDraft fills the copy and content records in memory, writes the
 * files, and then adds the rows in one transaction. The records carry the paths of the files, so
 * the files must come first. DraftSave hands the same inputs to each step, and WrittenFiles takes
 * the files away again if the save ends early. LoadCopyOwner serves the later stage, fetching the
 * account, settings and user that a stored copy is handled with.
 */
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

// The separator goes only between parts: {"a", "b"} with "," gives "a,b", and an empty list gives
// an empty string.
std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// What every step of one save shares.
struct DraftSave {
  // These are references to the arguments of SaveEmailAsLocalDraft, so a DraftSave must not
  // outlive that call.
  const store::EmailAccount& account;
  const mime::Message& message;
  const SendEmailRequest& request;
  std::string log_prefix;
  std::string message_id;  // the message's Message-ID without its brackets
  // Read from the clock once, so the copy, its content record and its thread all carry the same
  // time.
  std::int64_t now = 0;
  std::string account_dir;  // the account's folder of part files
};

// Files written so far; removed again unless the save commits.
class WrittenFiles {
 public:
  explicit WrittenFiles(const std::string& log_prefix) : log_prefix_(log_prefix) {}
  // Runs on each early return of the save. The error_code overloads keep the removal from
  // throwing, and a file that is already gone does no harm.
  ~WrittenFiles() {
    if (keep_) return;
    std::error_code ec;
    for (const auto& p : paths_) fs::remove(p, ec);
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  // A copy would remove the same files a second time, possibly after the original was told to keep
  // them.
  WrittenFiles(const WrittenFiles&) = delete;
  WrittenFiles& operator=(const WrittenFiles&) = delete;

  // Writes one file in one piece; `what` names it in the log line of a failure.
  base::Status Write(const std::string& path, std::string_view bytes, const char* what) {
    if (auto st = store::parts::WritePartFile(path, bytes); !st) {
      log::Error(log_prefix_ + what, st.error().message);
      return st;
    }
    Add(path);
    return {};
  }
  void Add(const std::string& path) { paths_.push_back(path); }
  void SetFolder(const std::string& folder) { folder_ = folder; }
  // To be called only after the transaction has succeeded; from then on rows name these files.
  void Keep() { keep_ = true; }

 private:
  // Refers to the string inside DraftSave, which therefore has to be declared before this object
  // and so outlives it.
  const std::string& log_prefix_;
  std::vector<std::string> paths_;
  std::string folder_;
  bool keep_ = false;
};

// An attachment file that gets a row of its own.
struct StoredAttachment {
  // Points into the message's own attachment list, which must stay unchanged until the attachment
  // rows are written.
  const mime::Attachment* attachment;
  std::string path;
};

// The draft copy in the Drafts folder; its thread and id come with the rows.
store::QvxEmail NewDraftCopy(const DraftSave& save, const store::EmailFolder& drafts, const std::string& identifier) {
  // The values are matched by position. Subject, sender name and sender address are neighbouring
  // texts, so swapping two of them would still compile.
  store::QvxEmail copy = NewCopyRow({identifier, drafts.Id, save.account.Id, save.account.EmailAccountQvxUserId,
                                     save.message.Subject, save.message.From.name, save.message.From.address, save.now,
                                     save.message_id});
  copy.InReplyToMessageId = save.request.ReplyToMessageId;
  copy.IsDraft = 1;
  copy.IsDownloaded = 1;
  // The resume check of the encrypted send looks at this mark: a copy without it is not
  // considered.
  copy.IsLocal = true;
  return copy;
}

// The draft's content record; the part files are named as they are written. A reply's
// references continue the parent's.
store::QvxEmailData NewDraftContent(const DraftSave& save, const std::string& identifier) {
  const auto& message = save.message;
  const auto& request = save.request;
  store::QvxEmailData data;
  data.EmailAccountId = save.account.Id;
  data.Identifier = identifier;
  data.MessageId = save.message_id;
  data.InReplyToMessageId = request.ReplyToMessageId;
  data.Subject = message.Subject;
  data.FromPersonalString = message.From.name;
  data.FromEmailAddress = message.From.address;
  data.TimeSent = save.now;
  data.QvxUserId = save.account.EmailAccountQvxUserId;
  // Only the To list is kept in this record; Cc and Bcc are stored as participant rows by
  // AddDraftParticipants.
  data.ToEmailAddress = Join(message.To, ",");
  data.ContentType = "multipart/alternative;";
  data.IsSigned = request.IsSigned;
  data.IsDownloaded = 1;
  data.QvxApiEncryptedMessageType = request.EncryptedEmailMessageType;
  if (auto it = message.AdditionalHeaders.find("References"); it != message.AdditionalHeaders.end()) {
    data.References = it->second;
  }
  // A parent found in this account overrides the References taken from the message headers; if it
  // is not found, the header value stays.
  if (!request.ReplyToMessageId.empty()) {
    if (auto parent = store::GetQvxEmailDataByMessageId(save.account.Id, request.ReplyToMessageId); parent.ok()) {
      // Ids are stored without brackets, so they are added here. Parent references "<a@x>" and
      // parent id "b@x" give "<a@x> <b@x>".
      data.References = parent->References + " <" + parent->MessageId + ">";
    }
  }
  return data;
}

// An encrypted message keeps its encrypted parts and, for the password format, the
// password attachment.
base::Status WriteEncryptedDraftParts(const DraftSave& save, WrittenFiles& files, const std::string& identifier,
                                      store::QvxEmailData& data) {
  // The file takes its name from the content identifier, and the record gets the path only after
  // the write has succeeded.
  const std::string path = store::parts::OutgoingEncryptedPath(save.account_dir, identifier);
  if (auto st = files.Write(path, save.message.EncryptedParts, "encrypted part store error"); !st) return st;
  data.EncryptedDataFileName = path;
  // Both the mark and the attachment are needed; a message that lacks either one stores no
  // password file.
  if (save.message.IsSymmetricEncrypted && save.message.PasswordAttachment) {
    const std::string pw = store::parts::OutgoingPasswordPath(save.account_dir, identifier);
    if (auto st = files.Write(pw, save.message.PasswordAttachment->Data, "encrypted password store error"); !st) {
      return st;
    }
    data.PasswordDataFileName = pw;
  }
  return {};
}

// The attachments of a message in the clear; the signature of a signed message is kept as
// "signature.asc" beside them. Returns the files that get attachment rows of their own.
base::Result<std::vector<StoredAttachment>> WriteDraftAttachments(const DraftSave& save, WrittenFiles& files,
                                                                  const std::string& identifier,
                                                                  store::QvxEmailData& data) {
  const auto& attachments = save.message.Attachments;
  const bool is_signed = save.request.IsSigned == 1;
  std::vector<StoredAttachment> stored;
  for (const auto& a : attachments) {
    // A signature attachment on a message that is not to be signed is dropped: it gets neither a
    // file nor a row.
    if (a.IsSignedAttachment && !is_signed) continue;
    // Each file takes the store's unique name in the folder: same-named ones never share.
    auto path = store::parts::WriteAttachmentFile(save.account_dir, identifier,
                                                  a.IsSignedAttachment ? "signature.asc" : a.Filename, a.Data);
    if (!path) {
      log::Error(save.log_prefix + "Attachment write error at ", a.Filename, path.error().message);
      return path.error();
    }
    // The store picks the final name itself, so this file does not pass through Write and has to
    // be noted for removal by hand.
    files.Add(*path);
    if (a.IsSignedAttachment) {
      log::Info(save.log_prefix + "storing signature file for local draft");
      data.SignatureDataFileName = *path;
    } else {
      stored.push_back({&a, *path});
    }
  }
  if (!attachments.empty()) {
    if (is_signed) {
      // The signature counts as one of the attachments here. A signed message with one entry has
      // only its signature and gets 0; with two entries there is a real file and it gets 1.
      data.HasAttachments = attachments.size() >= 2 ? 1 : 0;
      data.IsVerified = 1;
    } else {
      data.HasAttachments = 1;
    }
  }
  return stored;
}

// A message in the clear keeps its text and HTML parts and its attachments. Returns the
// attachments that get rows of their own.
base::Result<std::vector<StoredAttachment>> WriteClearDraftParts(const DraftSave& save, WrittenFiles& files,
                                                                 const std::string& identifier,
                                                                 store::QvxEmailData& data) {
  // An empty body writes no file and leaves its file name unset; the same goes for the HTML part
  // below.
  if (!save.message.TextBody.empty()) {
    const std::string path = store::parts::PlainTextPath(save.account_dir, identifier);
    if (auto st = files.Write(path, save.message.TextBody, "text part store error"); !st) return st.error();
    data.PlainTextMessageFileName = path;
  }
  if (!save.message.Body.empty()) {
    const std::string path = store::parts::HtmlPath(save.account_dir, identifier);
    if (auto st = files.Write(path, save.message.Body, "html part store error"); !st) return st.error();
    data.HtmlMessageFileName = path;
  }
  return WriteDraftAttachments(save, files, identifier, data);
}

// The saved request: the service request of the relayed kinds, else the send request.
// Returns the file's path.
base::Result<std::string> WriteDraftRequest(const DraftSave& save, WrittenFiles& files, const std::string& identifier,
                                            const SaveOptions& options) {
  // The caller passes the copy's identifier here, whereas the message parts are filed under the
  // content identifier.
  const std::string path = store::parts::RequestPath(save.account_dir, identifier);
  // A service request is written exactly as it was given; otherwise the send request is turned
  // into JSON.
  const std::string text =
      options.service_request_json ? *options.service_request_json : StoredRequestJson(save.request).dump();
  if (auto st = files.Write(path, text, "storing request json file failed"); !st) return st.error();
  return path;
}

// A reply joins its parent's thread; any other draft starts a thread of its own in the
// Drafts folder.
base::Status PutDraftInThread(const DraftSave& save, const store::EmailFolder& drafts, store::QvxEmail& copy) {
  const auto& account = save.account;
  // A reply adds no thread or folder row; it only takes over the thread id of its parent.
  if (!save.request.ReplyToMessageId.empty()) {
    if (auto parent = store::GetQvxEmailByMessageId(account.Id, save.request.ReplyToMessageId); parent.ok()) {
      copy.ConversationID = parent->ConversationID;
      log::Info(save.log_prefix + "Existing conversation was used for local draft");
    }
    return {};
  }
  store::QvxEmailConversation thread;
  thread.EmailAccountId = account.Id;
  // This ConversationID is a generated text that names the thread. The field of the same name in
  // the copy and in the folder row holds the database id returned below, so the two must not be
  // mixed up.
  thread.ConversationID = base::NewUniqueId() + "-" + std::to_string(save.now);
  thread.NumMessages = 1;
  thread.Subject = base::GetCleanConversationSubject(save.message.Subject);
  auto id = store::AddQvxEmailConversation(thread);
  if (!id) {
    log::Error(save.log_prefix + "AddQvxEmailConversation error", id.error().message);
    return id.error();
  }
  copy.ConversationID = *id;
  store::QvxEmailConversationFolder in_folder;
  in_folder.EmailAccountId = account.Id;
  in_folder.FolderId = drafts.Id;
  in_folder.LatestTimeSent = save.now;
  in_folder.ConversationID = *id;
  if (auto f = store::CreateOrUpdateQvxEmailConversationFolder(in_folder); !f) return f;
  log::Info(save.log_prefix + "New conversation was created for local draft");
  return {};
}

// The copy row (which takes its id), the content record and the outbox record.
base::Status AddDraftRows(const DraftSave& save, store::QvxEmail& copy, store::QvxEmailData& data,
                          const std::string& email_type, const std::string& request_path) {
  // The copy row goes in first because the outbox record, the attachment rows and the follow-up
  // all refer to its id.
  auto copy_id = store::AddQvxEmail(copy);
  if (!copy_id) {
    log::Error(save.log_prefix + "save to local draft failed.", copy_id.error().message);
    return copy_id.error();
  }
  // `copy` is the caller's object, so the id set here is also in the copy that
  // SaveEmailAsLocalDraft returns.
  copy.Id = *copy_id;
  log::Info(save.log_prefix + "New email was inserted", copy.Id);
  auto data_id = store::AddQvxEmailData(data);
  if (!data_id) {
    log::Error(save.log_prefix + "save to local draft AddQvxEmailData failed.", data_id.error().message);
    return data_id.error();
  }
  log::Info(save.log_prefix + "qvx email data insert id", *data_id);

  store::QvxEmailMeta meta;
  meta.EmailId = copy.Id;
  meta.EmailType = email_type;
  // Each save begins at this status and state, whatever its type; the send route reads the pair to
  // tell a new copy from a relay upload to be resumed.
  meta.Status = kStatusUpload;
  meta.State = kStateStart;
  meta.DraftEmailIdentifier = save.request.DraftEmailIdentifier;
  meta.IsDraft = save.request.IsDraft;
  meta.RequestDataFilePath = request_path;
  if (auto m = store::AddQvxEmailMeta(meta); !m) {
    log::Error(save.log_prefix + "save to local draft meta failed.", m.error().message);
    return m.error();
  }
  return {};
}

// For an encrypted message the list is empty and no row is added, since its attachments are inside
// the encrypted part. A detached signature is missing too, as its path is in the content record.
base::Status AddDraftAttachmentRows(const DraftSave& save, std::int64_t copy_id,
                                    const std::vector<StoredAttachment>& stored) {
  for (const auto& s : stored) {
    store::EmailAttachment row;
    row.EmailId = copy_id;
    // The file on disk may have been given another name to keep it unique, so the name to show is
    // stored separately. The display name wins, and the file name stands in when there is none.
    row.FileName = s.attachment->DisplayName.empty() ? s.attachment->Filename : s.attachment->DisplayName;
    row.MessageId = save.message_id;
    row.AttachmentPath = s.path;
    row.QvxUserId = save.account.EmailAccountQvxUserId;
    row.EmailAccountId = save.account.Id;
    row.XAttachmentId = s.attachment->XAttachmentId;
    row.Inline = s.attachment->Inline ? 1 : 0;
    auto id = store::AddEmailAttachment(row);
    if (!id) {
      log::Error(save.log_prefix + "Attachment store error in db", id.error().message);
      return id.error();
    }
    log::Info(save.log_prefix + "created attachment", *id);
  }
  return {};
}

// One participant of the message under `type` ("To", "Cc", "Bcc", "From").
base::Status AddDraftParticipant(const DraftSave& save, const std::string& address, const std::string& name,
                                 const char* type) {
  auto user = store::FirstOrCreateEmailUser(0, address, name);
  if (!user) return user.error();
  store::RecipientEmail r;
  // Participants hang on the Message-ID and not on the copy's row id.
  r.MessageId = save.message_id;
  r.EmailUserId = user->Id;
  r.RecipientType = type;
  auto added = store::FirstOrCreateRecipientEmail(r);
  if (!added) return added.error();
  return {};
}

// Every recipient (also remembered as an address the user wrote to) and the sending account.
base::Status AddDraftParticipants(const DraftSave& save) {
  const auto& message = save.message;
  // Each list is paired with its type by pointer, so no address list is copied and the three share
  // one loop body.
  for (const auto& [list, type] : {std::pair{&message.To, "To"}, std::pair{&message.Cc, "Cc"},
                                   std::pair{&message.Bcc, "Bcc"}}) {
    for (const auto& address : *list) {
      // The addresses of a draft are not checked beforehand, so an empty entry can turn up and
      // would otherwise create a nameless participant.
      if (address.empty()) continue;
      (void)store::FirstOrCreateSavedEmailUser(0, save.account.EmailAccountQvxUserId, address);
      // Remembering the address in the line above may fail without effect, but a failed
      // participant row ends the save. The address doubles as the name, as nothing better is known
      // here.
      if (auto p = AddDraftParticipant(save, address, address, type); !p) return p;
    }
  }
  return AddDraftParticipant(save, save.account.EmailAccountEmail, save.account.EmailAccountPersonalString, "From");
}

}  // namespace

// Sets only the fields common to new copies. The row id, the thread and the marks such as IsDraft
// keep their defaults until the caller fills them in.
store::QvxEmail NewCopyRow(const NewCopy& c) {
  store::QvxEmail copy;
  copy.Identifier = c.identifier;
  copy.FolderId = c.folder_id;
  copy.EmailAccountId = c.account_id;
  copy.QvxUserId = c.user_id;
  copy.Subject = c.subject;
  copy.FromPersonalString = c.from_name;
  copy.FromEmailAddress = c.from_address;
  copy.TimeSent = c.time_sent;
  copy.MessageId = c.message_id;
  return copy;
}

// On success the returned copy carries its row id. On an error the files written so far are
// removed and the transaction reports failure, so the caller can simply save again.
base::Result<store::QvxEmail> SaveEmailAsLocalDraft(const store::EmailAccount& account, const std::string& email_type,
                                                   const mime::Message& message, const SendEmailRequest& request,
                                                   const SaveOptions& options) {
  const DraftSave save{account, message, request, "SaveEmailAsLocalDraft " + account.EmailAccountEmail + "-> ",
                       base::CleanMessageId(message.MessageId), base::NowUnix(), account.GetEmailDir()};
  log::Info(save.log_prefix + "started");
  // Two separate ids: one names the copy and its request file, the other the content record and
  // its part files. Both are new for each save, so saving a draft again does not write over files
  // of the earlier one.
  const std::string copy_identifier = base::NewUniqueId();
  const std::string content_identifier = base::NewUniqueId();

  const store::EmailFolder drafts = store::GetEmailDraftFolder(account.Id);
  // The lookup returns a plain folder and no error, so an id below 1 is the sign that there is
  // none. Testing it here ends the save before any file exists.
  if (drafts.Id < 1) return base::MakeError("drafts folder not found", base::ErrorKind::kNotFound);
  store::QvxEmail copy = NewDraftCopy(save, drafts, copy_identifier);
  store::QvxEmailData data = NewDraftContent(save, content_identifier);

  // Files first, each in one piece; none of them is named by a row yet.
  WrittenFiles files(save.log_prefix);
  // Set before the first write, so that a failure halfway through the attachments also clears the
  // folder. For an encrypted message the folder may not exist, which the removal tolerates.
  if (!message.Attachments.empty()) {
    files.SetFolder(store::parts::AttachmentFolder(save.account_dir, content_identifier));
  }
  std::vector<StoredAttachment> stored;
  // The request decides which kind of parts is stored, not the message. `stored` stays empty on
  // the encrypted road.
  if (request.IsEncrypted == 1) {
    if (auto st = WriteEncryptedDraftParts(save, files, content_identifier, data); !st) return st.error();
  } else {
    auto written = WriteClearDraftParts(save, files, content_identifier, data);
    if (!written) return written.error();
    stored = std::move(*written);
  }
  const auto request_path = WriteDraftRequest(save, files, copy_identifier, options);
  if (!request_path) return request_path.error();

  // The order matters: the thread step sets the ConversationID that the copy row is saved with,
  // and that row yields the id the later steps use. The first failing step ends the transaction
  // with its error.
  auto st = store::InTransaction([&]() -> base::Status {
    if (auto s = PutDraftInThread(save, drafts, copy); !s) return s;
    if (auto s = AddDraftRows(save, copy, data, email_type, *request_path); !s) return s;
    if (auto s = AddDraftAttachmentRows(save, copy.Id, stored); !s) return s;
    if (auto s = AddDraftParticipants(save); !s) return s;
    // Runs last but still inside the transaction, so a job that cannot be queued fails the save as
    // a whole and no copy is left without its delivery.
    if (options.follow_up) return options.follow_up(copy.Id);
    return {};
  });
  if (!st) return st.error();
  // Any return before this line lets the destructor remove the files, so it must come after the
  // check of the transaction and not before.
  files.Keep();
  log::Info(save.log_prefix + "Completed");
  return copy;
}

// Needs a signed-in user: the user comes from the current sign-in, while the account and settings
// are found through the copy.
base::Result<CopyOwner> LoadCopyOwner(const store::QvxEmail& copy) {
  auto account = store::GetEmailAccountById(copy.EmailAccountId);
  if (!account) return base::MakeError("Email Account not found.", base::ErrorKind::kNotFound);
  auto settings = store::GetEmailSettingsByEmailAccountId(account->Id);
  // ProveOutgoingLogin clears IsAuthenticated when the server refuses the login, so such an
  // account is turned away here until the mark is set again.
  if (!settings || settings->IsAuthenticated != 1) return base::MakeError("Invalid Email Settings", base::ErrorKind::kInvalid);
  auto user = store::GetQvxUserByQvxId(store::CurrentQvxUserId());
  if (!user) return base::MakeError("Current user not found.", base::ErrorKind::kNotFound);
  return CopyOwner{std::move(*account), std::move(*settings), std::move(*user)};
}

}  // namespace qvx::sending
