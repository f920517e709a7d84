/*
 * Stores message content records and email_meta rows, and builds and writes the files that belong
 * to them. A record holds only file paths; the part readers open those files, and the helpers in
 * `parts` lay them out per account under the configured mail folder. Adding a record also notes it
 * for the unread counts in the same transaction, so new records should go through AddQvxEmailData.
 * Deleting a meta row removes its request file, but only after the commit.
 */
#include "store/email_data.hpp"

#include <filesystem>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "store/unread_counts.hpp"

namespace qvx::store {

const Table<QvxEmailData>& QvxEmailData::Schema() {
  using D = QvxEmailData;
  // Field names here are the struct's, while the indexes use column names. The first index fits
  // the lookup by account and Message-ID in GetQvxEmailDataByMessageId.
  static const Table<D> table("qvx_email_data", {
      QVX_FIELD(D, Id).Auto(),
      QVX_FIELD(D, EmailAccountId),
      QVX_FIELD(D, Identifier).Size(128),
      QVX_FIELD(D, MessageId).Size(128),
      QVX_FIELD(D, InReplyToMessageId).Size(128),
      QVX_FIELD(D, FromEmailAddress).Size(128),
      QVX_FIELD(D, FromPersonalString).Size(128),
      QVX_FIELD(D, FromUserId),
      QVX_FIELD(D, TimeSent),
      QVX_FIELD(D, ExpiresAt),
      QVX_FIELD(D, ContentType).Size(128),
      QVX_FIELD(D, HasAttachments),
      QVX_FIELD(D, PlainTextMessageFileName).Size(128),
      QVX_FIELD(D, HtmlMessageFileName).Size(128),
      QVX_FIELD(D, EncryptedDataFileName).Size(128),
      QVX_FIELD(D, PasswordDataFileName).Size(128),
      QVX_FIELD(D, ToEmailAddress).Size(128),
      QVX_FIELD(D, Subject).Size(128),
      QVX_FIELD(D, SignatureDataFileName).Size(128),
      QVX_FIELD(D, QvxVerificationCode).Size(128),
      QVX_FIELD(D, IsVerified),
      QVX_FIELD(D, IsSigned),
      QVX_FIELD(D, VerificationRetried),
      QVX_FIELD(D, IsDownloaded),
      QVX_FIELD(D, QvxMessageId).Size(128),
      QVX_FIELD(D, QvxUserId),
      QVX_FIELD(D, References).Size(128),
      QVX_FIELD(D, QvxApiEncryptedMessageType).Size(128),
  }, {Index({"email_account_id", "message_id"}),
      // The unread count tests the To addresses of each unread message from this index alone.
      Index({"email_account_id", "message_id", "to_email_address"}),
      // The folder list counts each account's encrypted messages.
      Index({"email_account_id", "encrypted_data_file_name"}),
      // Threading finds the stored answers of an arriving message by the start of their
      // References.
      Index({"email_account_id", "references"})});
  return table;
}

const Table<QvxEmailMeta>& QvxEmailMeta::Schema() {
  using M = QvxEmailMeta;
  // The index on email_id serves GetQvxEmailMetaByEmailId, which looks rows up by that field
  // instead of by Id.
  static const Table<M> table("email_meta", {
      QVX_FIELD(M, Id).Auto(),
      QVX_FIELD(M, EmailId),
      QVX_FIELD(M, EmailType).Size(128),
      QVX_FIELD(M, DraftEmailIdentifier).Size(128),
      QVX_FIELD(M, Status).Size(128),
      QVX_FIELD(M, State).Size(128),
      QVX_FIELD(M, RequestDataFilePath).Size(128),
      QVX_FIELD(M, IsDraft),
      QVX_FIELD(M, SendStartedAt),
      QVX_FIELD(M, UploadFailedAt),
  }, {Index({"email_id"})});
  return table;
}

namespace {

// An empty path means the message has no such part and yields empty text, not an error. A path
// that is set but cannot be read is logged and returned as an error, so callers can tell the two
// apart.
Result<std::string> ReadPart(const std::string& path) {
  if (path.empty()) return std::string();
  auto data = base::ReadFile(path);
  if (!data) {
    base::log::Error(data.error().message);
    return data.error();
  }
  return data;
}

}  // namespace

Result<std::string> QvxEmailData::HtmlPart() const { return ReadPart(HtmlMessageFileName); }
Result<std::string> QvxEmailData::TextPart() const { return ReadPart(PlainTextMessageFileName); }
Result<std::string> QvxEmailData::EncryptedPart() const { return ReadPart(EncryptedDataFileName); }

Result<std::int64_t> AddQvxEmailData(QvxEmailData& d) {
  // Kept outside the lambda because the lambda can return only a Status, while the caller needs
  // the new id.
  Result<std::int64_t> id = std::int64_t{0};
  auto s = JoinOrBeginTransaction([&]() -> Status {
    id = Add(d);
    if (!id) return id.error();
    if (auto noted = NoteAddedContentRecord(d.EmailAccountId, d.MessageId, d.ToEmailAddress); !noted) {
      // The record goes with its note (a caller's transaction may go on), so no count misses it.
      (void)DeleteById<QvxEmailData>(*id);
      return noted;
    }
    return {};
  });
  // Tested before `id` is returned: when the transaction fails at its end, `id` may already hold
  // the number of a row that was not kept.
  if (!s) return s.error();
  return id;
}
Result<QvxEmailData> GetQvxEmailDataByMessageId(std::int64_t account_id, const std::string& message_id) {
  // The filter names struct fields, not columns, unlike the hand-written SQL in
  // MarkQvxEmailDataVerified.
  return GetBy<QvxEmailData>({{"EmailAccountId", account_id}, {"MessageId", message_id}});
}
Status UpdateQvxEmailDataById(const QvxEmailData& d) { return UpdateById(d); }
// Writes the one column directly, so other fields changed meanwhile are not overwritten by an
// older record. Matching no row is still a success.
Status MarkQvxEmailDataVerified(std::int64_t email_account_id, std::int64_t qvx_user_id, const std::string& message_id) {
  auto done = Exec(
      "UPDATE qvx_email_data SET is_verified = 1 WHERE email_account_id = ? AND qvx_user_id = ? AND message_id = ?",
      {Value(email_account_id), Value(qvx_user_id), Value(message_id)});
  if (!done) return done.error();
  return {};
}
Status DeleteQvxEmailData(std::int64_t id) { return DeleteById<QvxEmailData>(id); }

Result<std::int64_t> AddQvxEmailMeta(QvxEmailMeta& m) { return Add(m); }
Result<QvxEmailMeta> GetQvxEmailMetaByEmailId(std::int64_t email_id) {
  return GetBy<QvxEmailMeta>({{"EmailId", email_id}});
}

Status UpdateQvxEmailMetaById(const QvxEmailMeta& m) { return UpdateById(m); }

Status DeleteQvxEmailMeta(std::int64_t id) {
  base::log::Info("DeleteQvxEmailMeta", id);
  // The row is read first because its file path is needed after the DELETE. If the read fails,
  // nothing is deleted.
  auto row = GetById<QvxEmailMeta>(id);
  if (!row) return row.error();
  auto n = Exec("DELETE FROM email_meta WHERE id = ?", {id});
  if (!n) return n.error();
  // The request file goes once the row naming it is gone for good.
  if (const std::string path = row->RequestDataFilePath; !path.empty()) {
    // The path is copied into the callback, which may run long after this function and its `row`
    // have ended.
    AfterCommit([path] {
      std::error_code ec;
      // remove returns false without setting `ec` when the file does not exist, so both results
      // are tested and that case gets its own message. The failure is only logged, as the row is
      // already gone.
      if (!std::filesystem::remove(path, ec) || ec) {
        base::log::Error("file remove[" + path + "] error", ec ? ec.message() : std::string("no such file or directory"));
      }
    });
  }
  return {};
}

namespace parts {

// Common root of all the paths below. With qvx_mail_dir "/mail" and account folder "AB12", the
// plain text of identifier "x1" is "/mail/AB12/x1.text.txt". Changing a suffix affects new files
// only, since records store the full path they were given.
std::string AccountFolder(const std::string& account_dir) {
  return base::JoinPath(base::GetRuntimeKey("qvx_mail_dir"), account_dir);
}
std::string PlainTextPath(const std::string& account_dir, const std::string& identifier) {
  return base::JoinPath(AccountFolder(account_dir), identifier + ".text.txt");
}
std::string HtmlPath(const std::string& account_dir, const std::string& identifier) {
  return base::JoinPath(AccountFolder(account_dir), identifier + ".html.txt");
}
std::string OutgoingEncryptedPath(const std::string& account_dir, const std::string& identifier) {
  return base::JoinPath(AccountFolder(account_dir), identifier + "_encrypted.asc");
}
std::string OutgoingPasswordPath(const std::string& account_dir, const std::string& identifier) {
  return base::JoinPath(AccountFolder(account_dir), identifier + "_message2.enc");
}
// Named after the identifier of a copy, whereas the part paths above take the plain `identifier`
// argument.
std::string RequestPath(const std::string& account_dir, const std::string& copy_identifier) {
  return base::JoinPath(AccountFolder(account_dir), copy_identifier + ".request.json");
}
// Each identifier gets its own folder below "attachment", so equal file names in different
// messages do not collide.
std::string AttachmentFolder(const std::string& account_dir, const std::string& identifier) {
  return base::JoinPath(base::JoinPath(AccountFolder(account_dir), "attachment"), base::SafeBaseName(identifier));
}

// Creates the parent folder first, so the first file written for an account needs no preparation
// by the caller.
Status WritePartFile(const std::string& path, std::string_view data) {
  if (auto s = base::MakeDirs(std::filesystem::path(path).parent_path().string()); !s) return s;
  return base::WriteFileAtomic(path, data);
}

// Returns the path actually used, which can differ from `name` when that name was taken; callers
// must store this result instead of building the path again.
Result<std::string> WriteAttachmentFile(const std::string& account_dir, const std::string& identifier,
                                        std::string_view name, std::string_view data) {
  const std::string folder = AttachmentFolder(account_dir, identifier);
  if (auto s = base::MakeDirs(folder); !s) return s.error();
  // UniqueNameIn picks a free name; WriteNewFile refuses to reuse one, so a name taken by
  // another writer in between is retried with the next free name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base::JoinPath(folder, base::UniqueNameIn(folder, name));
    auto s = base::WriteNewFile(path, data);
    if (s) return path;
    // Tells the causes of a failed write apart. If the path now exists, the name was taken and the
    // next attempt picks another; if not, the fault lies elsewhere, such as a full disk, and
    // retrying would not help.
    if (!base::PathExists(path)) return s.error();
  }
  // Reached only after 100 attempts that each found the chosen name occupied; the limit keeps the
  // loop from running forever.
  return base::MakeError("no free file name for " + std::string(name) + " in " + folder);
}

}  // namespace parts
}  // namespace qvx::store
