/*
 * Maps the email_attachment table and replaces the attachment rows of one message within one
 * account. The replacement runs in a single transaction: it notes the old files, deletes the old
 * rows and adds the new ones. File removal is queued with AfterCommit, so a rollback leaves the
 * old rows and their files together.
 */
#include "store/email_attachment.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "store/db.hpp"

namespace qvx::store {

const Table<EmailAttachment>& EmailAttachment::Schema() {
  using A = EmailAttachment;
  // The last fill-in step uses MIN only to turn a single distinct account into one value: rows of
  // accounts 7 and 7 give 7, while 7 and 9 make the CASE NULL and COALESCE falls through to 0.
  static const Table<A> table("email_attachment", {
      QVX_FIELD(A, Id).Auto(),
      QVX_FIELD(A, EmailId),
      QVX_FIELD(A, FileName).Size(128),
      QVX_FIELD(A, MessageId).Size(128),
      QVX_FIELD(A, AttachmentPath).Size(128),
      QVX_FIELD(A, QvxUserId),
      QVX_FIELD(A, XAttachmentId).Size(128),
      QVX_FIELD(A, Inline),
      // Rows stored before the column existed take the account of the copy or content record
      // their email_id names (with the same Message-ID), else of the only account holding
      // the Message-ID; compose uploads stay 0.
      QVX_FIELD(A, EmailAccountId).FillOnAdd(
          "SELECT COALESCE("
          "(SELECT e.email_account_id FROM email e WHERE e.id = email_attachment.email_id "
          "AND e.message_id = email_attachment.message_id), "
          "(SELECT d.email_account_id FROM qvx_email_data d WHERE d.id = email_attachment.email_id "
          "AND d.message_id = email_attachment.message_id), "
          "(SELECT CASE WHEN COUNT(DISTINCT e.email_account_id) = 1 THEN MIN(e.email_account_id) END "
          "FROM email e WHERE e.message_id = email_attachment.message_id AND email_attachment.message_id != ''), "
          "0)"),
  }, {Index({"message_id", "email_account_id"}), Index({"email_id"})}, WindowRule::kNoWindowAtMinus1,
     {"idx_email_attachment_message_id"});
  return table;
}

Result<std::int64_t> AddEmailAttachment(EmailAttachment& a) { return Add(a); }
Result<EmailAttachment> GetEmailAttachmentById(std::int64_t id) { return GetById<EmailAttachment>(id); }
Result<std::vector<EmailAttachment>> GetAllEmailAttachment(const ListQuery& q) { return List<EmailAttachment>(q); }
Status DeleteEmailAttachment(std::int64_t id) { return DeleteById<EmailAttachment>(id); }

namespace {

// Shared by the SELECT and the DELETE so that both name the same rows. Bind account, user and
// Message-ID in this order.
constexpr char kOwnedRows[] = "FROM email_attachment WHERE email_account_id = ? AND qvx_user_id = ? AND message_id = ?";

// The files of the owned rows that lie under `copies_dir` go after the commit.
void RemoveCopiesAfterCommit(const Values& owned, const std::string& copies_dir) {
  // Has to run before the DELETE, because the paths are known only from the rows about to go.
  auto old_rows = Query(std::string("SELECT attachment_path ") + kOwnedRows, owned);
  // With an empty directory the prefix below would be just "/" and match every absolute path. A
  // failed read is no reason to stop the replacement; the files merely stay.
  if (!old_rows || copies_dir.empty()) return;
  for (const auto& row : old_rows->rows) {
    const std::string path = row.empty() ? std::string() : row[0].AsText();
    // The added slash keeps sibling folders out: "/m/a" matches "/m/a/x" but not "/m/ab/x". The
    // path is captured by value because the query rows are gone when the callback runs.
    if (path.rfind(copies_dir + "/", 0) == 0) AfterCommit([path] { (void)base::RemoveAll(path); });
  }
}

}  // namespace

// An empty `rows` simply removes the old rows. Ids the caller put into the new rows for email,
// user, account or Message-ID are overwritten.
Status ReplaceEmailAttachments(std::int64_t email_account_id, std::int64_t qvx_user_id, std::int64_t email_id,
                               const std::string& message_id, std::vector<EmailAttachment>& rows,
                               const std::string& copies_dir) {
  const Values owned{Value(email_account_id), Value(qvx_user_id), Value(message_id)};
  return InTransaction([&]() -> Status {
    RemoveCopiesAfterCommit(owned, copies_dir);
    if (auto del = Exec(std::string("DELETE ") + kOwnedRows, owned); !del) {
      base::log::Error("email attachment delete error", del.error());
      return del.error();
    }
    for (auto& a : rows) {
      a.EmailId = email_id;
      a.MessageId = message_id;
      a.QvxUserId = qvx_user_id;
      a.EmailAccountId = email_account_id;
      auto id = AddEmailAttachment(a);
      base::log::Info("Email attachmentId", id ? *id : 0);
      if (!id) {
        base::log::Error("Email attachmentErr", id.error());
        // Returning the error from inside the transaction also undoes the DELETE, so the message
        // keeps its former rows.
        return id.error();
      }
    }
    return {};
  });
}

}  // namespace qvx::store
