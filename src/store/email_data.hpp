#pragma once
// Message content shared by the copies of one message in one account (qvx_email_data), the
// send state of one copy (email_meta) and where the part files lie on disk.
#include <cstdint>
#include <string>
#include <string_view>

#include "store/mapper.hpp"

namespace qvx::store {

struct QvxEmailData {
  std::int64_t Id = 0;
  std::int64_t EmailAccountId = 0;
  std::string Identifier;
  std::string MessageId;
  std::string InReplyToMessageId;
  std::string FromEmailAddress;
  std::string FromPersonalString;
  std::int64_t FromUserId = 0;
  std::int64_t TimeSent = 0;
  std::int64_t ExpiresAt = 0;
  std::string ContentType;
  std::int64_t HasAttachments = 0;
  std::string PlainTextMessageFileName;
  std::string HtmlMessageFileName;
  std::string EncryptedDataFileName;
  std::string PasswordDataFileName;
  std::string ToEmailAddress;
  std::string Subject;
  std::string SignatureDataFileName;
  std::string QvxVerificationCode;
  std::int64_t IsVerified = 0;
  std::int64_t IsSigned = 0;
  std::int64_t VerificationRetried = 0;
  std::int64_t IsDownloaded = 0;
  std::string QvxMessageId;
  std::int64_t QvxUserId = 0;
  std::string References;
  std::string QvxApiEncryptedMessageType;

  static const Table<QvxEmailData>& Schema();

  bool IsEncrypted() const { return !EncryptedDataFileName.empty(); }
  bool HasSignatureFile() const { return !SignatureDataFileName.empty(); }
  bool IsSymmetricallyEncrypted() const {
    return QvxApiEncryptedMessageType == "symmetric" || (!EncryptedDataFileName.empty() && !PasswordDataFileName.empty());
  }
  // The whole part file; "" and no error when the column is empty.
  Result<std::string> HtmlPart() const;
  Result<std::string> TextPart() const;
  Result<std::string> EncryptedPart() const;
};

struct QvxEmailMeta {
  std::int64_t Id = 0;
  std::int64_t EmailId = 0;
  std::string EmailType;
  std::string DraftEmailIdentifier;
  std::string Status;
  std::string State;
  std::string RequestDataFilePath;
  bool IsDraft = false;
  // Unix seconds when an SMTP transaction of the message began and its outcome is not known
  // yet (the process may have died in it); 0 otherwise.
  std::int64_t SendStartedAt = 0;
  // Unix seconds when the relay upload of the copy ended without going out (refused in its
  // last run, or its outcome unknown) and the failure was told; 0 otherwise. Such a copy is
  // not taken up again at a sign-in.
  std::int64_t UploadFailedAt = 0;

  static const Table<QvxEmailMeta>& Schema();

  bool Uploaded() const { return Status == "upload"; }
  bool InSmtpState() const { return State == "smtp"; }
  bool InImapState() const { return State == "imap"; }
  bool IsQvxApiState() const { return State == "qvxapi"; }
  bool IsQvxApiEncrypted() const { return EmailType == "qvx_api_encrypted"; }
  bool IsQvxApiEncryptedReply() const { return EmailType == "qvx_api_encrypted_reply"; }
};

Result<std::int64_t> AddQvxEmailData(QvxEmailData& d);
Result<QvxEmailData> GetQvxEmailDataByMessageId(std::int64_t account_id, const std::string& message_id);
Status UpdateQvxEmailDataById(const QvxEmailData& d);
// Marks every content record of one account and owner for a Message-ID as verified.
Status MarkQvxEmailDataVerified(std::int64_t email_account_id, std::int64_t qvx_user_id, const std::string& message_id);
Status DeleteQvxEmailData(std::int64_t id);

Result<std::int64_t> AddQvxEmailMeta(QvxEmailMeta& m);
Result<QvxEmailMeta> GetQvxEmailMetaByEmailId(std::int64_t email_id);
Status UpdateQvxEmailMetaById(const QvxEmailMeta& m);
// Removes the row, then (after the commit, when inside a transaction) the saved send request
// file; a failure of the file is logged.
Status DeleteQvxEmailMeta(std::int64_t id);

// Part files. `account_dir` is EmailAccount::GetEmailDir(); `identifier` the content
// record's (or, for the send request, the copy's) identifier. Paths are full paths under
// the mail root (run-time key qvx_mail_dir).
namespace parts {
std::string AccountFolder(const std::string& account_dir);
std::string PlainTextPath(const std::string& account_dir, const std::string& identifier);      // I.text.txt
std::string HtmlPath(const std::string& account_dir, const std::string& identifier);           // I.html.txt
std::string OutgoingEncryptedPath(const std::string& account_dir, const std::string& identifier);  // I_encrypted.asc
std::string OutgoingPasswordPath(const std::string& account_dir, const std::string& identifier);   // I_message2.enc
std::string RequestPath(const std::string& account_dir, const std::string& copy_identifier);   // .request.json
// account folder/attachment/I
std::string AttachmentFolder(const std::string& account_dir, const std::string& identifier);

// A new file for a part named `name` (from mail: any text) in the message's attachment
// folder. The name is reduced to a safe base name ("noname" when nothing is left) and made
// unique in the folder, so two parts never share a file and no name leaves the folder. The
// file is created (0600, never over an existing one) and `data` written; returns its path.
Result<std::string> WriteAttachmentFile(const std::string& account_dir, const std::string& identifier,
                                        std::string_view name, std::string_view data);
// Writes a part file at a path made by the functions above (0600, folders 0700).
Status WritePartFile(const std::string& path, std::string_view data);
}  // namespace parts

}  // namespace qvx::store
