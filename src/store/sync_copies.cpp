/*
 * Runs the narrow statements synchronisation needs on stored copies and on two marks of a folder.
 * UIDs are kept as text, empty for a copy that has none, and the look-ups rely on that. The marks
 * are reached through EnsureMarkColumns first, which remembers in one locked variable which
 * database already has the columns.
 */
#include "store/sync_copies.hpp"

#include <mutex>

#include "store/db.hpp"
#include "store/mapper.hpp"

namespace qvx::store {
namespace {

// Drops the row count, so an update that matches no row, such as a mark for an unknown folder id,
// still succeeds.
Status SyncCopyWritten(const Result<std::int64_t>& changed) {
  if (!changed) return changed.error();
  return {};
}

Result<std::vector<std::string>> UidColumnTexts(const Result<QueryResult>& r) {
  if (!r) return r.error();
  std::vector<std::string> out;
  out.reserve(r->rows.size());
  for (const auto& row : r->rows) out.push_back(row[0].AsText());
  return out;
}

std::mutex g_marks_mu;      // guards g_marks_ready
std::string g_marks_ready;  // the database whose folder table has the columns

// The lock is held through the check and both ALTERs, since a second thread adding the same column
// would fail. The path is recorded last, so after an error the next call looks again, as it does
// when the database path changes.
Status EnsureMarkColumns() {
  std::lock_guard lock(g_marks_mu);
  const std::string db = DatabasePath();
  if (g_marks_ready == db) return {};
  auto info = Query("SELECT name FROM pragma_table_info('folder')");
  if (!info) return info.error();
  bool have_validity = false, have_resume = false;
  for (const auto& row : info->rows) {
    have_validity = have_validity || row[0].AsText() == "uid_validity";
    have_resume = have_resume || row[0].AsText() == "resume_uid";
  }
  if (!have_validity) {
    // SQLite adds a NOT NULL column only with a non-null default; existing folders then read 0.
    if (auto s = ExecScript("ALTER TABLE \"folder\" ADD COLUMN \"uid_validity\" INTEGER NOT NULL DEFAULT 0"); !s)
      return s;
  }
  if (!have_resume) {
    if (auto s = ExecScript("ALTER TABLE \"folder\" ADD COLUMN \"resume_uid\" INTEGER NOT NULL DEFAULT 0"); !s)
      return s;
  }
  g_marks_ready = db;
  return {};
}

// One copy of the folder by one condition on a bound value.
Result<bool> FolderCopyWhere(std::int64_t account_id, std::int64_t folder_id, const std::string& condition,
                             const std::string& value, QvxEmail& copy) {
  // "+": the folder decides the index; without statistics the planner would otherwise walk
  // every copy of the account through an index that leads with the account.
  return QueryRow<QvxEmail>(
      "SELECT * FROM \"email\" WHERE +email_account_id = ? AND folder_id = ? AND " + condition + " LIMIT 1",
      {Value(account_id), Value(folder_id), Value(value)}, copy);
}

}  // namespace

Result<std::vector<QvxEmail>> GetUserFolderCopies(std::int64_t user_id, std::int64_t folder_id) {
  return QueryRows<QvxEmail>("SELECT * FROM \"email\" WHERE qvx_user_id = ? AND folder_id = ?",
                             {Value(user_id), Value(folder_id)});
}

Result<std::vector<QvxEmail>> GetFolderCopiesWithUid(std::int64_t account_id, std::int64_t folder_id) {
  // The test for a non-empty UID also leaves out NULL. The leading "+" serves the same end as in
  // FolderCopyWhere.
  return QueryRows<QvxEmail>(
      "SELECT * FROM \"email\" WHERE +email_account_id = ? AND folder_id = ? AND unique_identifier <> ''",
      {Value(account_id), Value(folder_id)});
}

Result<std::vector<std::string>> GetFolderCopyUids(std::int64_t account_id, std::int64_t folder_id) {
  return UidColumnTexts(Query(
      "SELECT unique_identifier FROM \"email\" WHERE +email_account_id = ? AND folder_id = ? AND "
      "unique_identifier <> ''",
      {Value(account_id), Value(folder_id)}));
}

Result<std::vector<std::string>> GetFolderCopyUidsAmong(std::int64_t account_id, std::int64_t folder_id,
                                                        const std::vector<std::uint32_t>& among) {
  if (among.empty()) return std::vector<std::string>{};
  Values args{Value(account_id), Value(folder_id)};
  // Each UID is bound as decimal text, 42 as "42". Each takes a placeholder, and SQLite limits how
  // many a statement may hold, which bounds the length of the list.
  for (auto u : among) args.push_back(Value(std::to_string(u)));
  return UidColumnTexts(Query("SELECT unique_identifier FROM \"email\" WHERE +email_account_id = ? AND folder_id = ? "
                                "AND unique_identifier IN (" + Placeholders(among.size()) + ")",
                                args));
}

Status MarkEmailGroupAsDraft(std::int64_t account_id, std::int64_t user_id, const std::string& message_id) {
  // There is no folder condition, so copies in different folders change together.
  return SyncCopyWritten(
      Exec("UPDATE \"email\" SET is_draft = 1 WHERE email_account_id = ? AND qvx_user_id = ? AND message_id = ?",
           {Value(account_id), Value(user_id), Value(message_id)}));
}

Result<bool> DraftCopyExists(std::int64_t account_id, std::int64_t user_id, const std::string& message_id) {
  // The inner join leaves out a copy whose folder has no row.
  auto total = QueryCount(
      "SELECT COUNT(*) AS total FROM email JOIN folder ON folder.id = email.folder_id "
      "WHERE email.email_account_id = ? AND email.qvx_user_id = ? AND email.message_id = ? AND folder.folder_type = ?",
      {account_id, user_id, message_id, "drafts"});
  if (!total) return total.error();
  return *total > 0;
}

Result<std::optional<QvxEmail>> FindFolderCopy(std::int64_t account_id, std::int64_t folder_id,
                                               const CopyKeys& keys) {
  // The conditions are fixed texts because they are joined into the SQL. The Message-ID may match
  // only a copy without a UID, since a folder can hold the same message twice: a fetched UID "12"
  // must not take over the copy stored with UID "9".
  const std::pair<const char*, const std::string*> tries[] = {
      {"unique_identifier = ?", &keys.uid},
      {"qvx_message_id = ?", &keys.service_id},
      {"unique_identifier = '' AND message_id = ?", &keys.message_id},
  };
  QvxEmail copy;
  for (const auto& [condition, value] : tries) {
    if (value->empty()) continue;
    auto found = FolderCopyWhere(account_id, folder_id, condition, *value, copy);
    // A failed look-up ends the search; going on could report a weaker match, or none although the
    // copy exists.
    if (!found) return found.error();
    if (*found) return std::optional<QvxEmail>(copy);
  }
  return std::optional<QvxEmail>();
}

Result<FolderMarks> GetFolderMarks(std::int64_t folder_id) {
  if (auto s = EnsureMarkColumns(); !s) return s.error();
  FolderMarks m;
  auto r = Query("SELECT uid_validity, resume_uid FROM \"folder\" WHERE id = ?", {Value(folder_id)});
  // Without a row both marks stay 0, the value the columns start with.
  if (r && !r->rows.empty()) {
    m.uid_validity = static_cast<std::uint32_t>(r->rows[0][0].AsInt());
    m.resume_uid = static_cast<std::uint32_t>(r->rows[0][1].AsInt());
  }
  return m;
}

Status SetFolderUidValidity(std::int64_t folder_id, std::uint32_t value) {
  if (auto s = EnsureMarkColumns(); !s) return s;
  // Widened to 64 bits, so the full unsigned range survives the trip through the table.
  return SyncCopyWritten(Exec("UPDATE \"folder\" SET uid_validity = ? WHERE id = ?",
                      {Value(static_cast<std::int64_t>(value)), Value(folder_id)}));
}

Status SetFolderResumeUid(std::int64_t folder_id, std::uint32_t value) {
  if (auto s = EnsureMarkColumns(); !s) return s;
  return SyncCopyWritten(Exec("UPDATE \"folder\" SET resume_uid = ? WHERE id = ?",
                      {Value(static_cast<std::int64_t>(value)), Value(folder_id)}));
}

}  // namespace qvx::store
