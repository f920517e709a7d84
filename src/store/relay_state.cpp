/*
 * Each write here is one UPDATE that names its columns and picks its row by id, so no loaded
 * record is needed. The plain writes share a helper that drops the count of changed rows and keeps
 * only the error; the conditional state move reads that count as its answer. The closing query
 * finds send records through the copies they belong to.
 */
#include "store/relay_state.hpp"

#include "store/db.hpp"
#include "store/mapper.hpp"

namespace qvx::store {
namespace {

// An id that matches no row changes 0 rows and still counts as success; only a failed statement
// becomes an error.
Status RelayWritten(const Result<std::int64_t>& changed) {
  if (!changed) return changed.error();
  return {};
}

}  // namespace

Status SaveRelayedCopyStatus(std::int64_t copy_id, const std::string& non_qvx_status, std::int64_t expires_at,
                             std::int64_t imap_synch_id) {
  return RelayWritten(Exec("UPDATE email SET non_qvx_status = ?, expires_at = ?, imap_synch_id = ? WHERE id = ?",
                      {Value(non_qvx_status), Value(expires_at), Value(imap_synch_id), Value(copy_id)}));
}

Status SaveReportedRelayedCopyStatus(std::int64_t copy_id, const std::string& non_qvx_status,
                                     std::int64_t expires_at, std::int64_t imap_synch_id) {
  return RelayWritten(Exec(
      "UPDATE email SET non_qvx_status = ?, expires_at = ?, imap_synch_id = ?, synched_with_api = 1 WHERE id = ?",
      {Value(non_qvx_status), Value(expires_at), Value(imap_synch_id), Value(copy_id)}));
}

Status MarkCopySynchedWithApi(std::int64_t copy_id) {
  return RelayWritten(Exec("UPDATE email SET synched_with_api = 1 WHERE id = ?", {Value(copy_id)}));
}

Status SaveReportedRelayedDelivery(std::int64_t copy_id, std::int64_t imap_synch_id, std::int64_t expires_at) {
  return RelayWritten(Exec("UPDATE email SET imap_synch_id = ?, synched_with_api = 1, expires_at = ? WHERE id = ?",
                      {Value(imap_synch_id), Value(expires_at), Value(copy_id)}));
}

Status SaveCopyQvxMessageId(std::int64_t copy_id, const std::string& serial) {
  return RelayWritten(Exec("UPDATE email SET qvx_message_id = ? WHERE id = ?", {Value(serial), Value(copy_id)}));
}

Status SetEmailMetaState(std::int64_t meta_id, const std::string& state) {
  return RelayWritten(Exec("UPDATE email_meta SET state = ? WHERE id = ?", {Value(state), Value(meta_id)}));
}

Result<bool> MoveEmailMetaState(std::int64_t meta_id, const std::string& status, const std::string& from,
                                const std::string& to) {
  // The old state is tested in the statement that sets the new one, so when two runs move a record
  // from "a" to "b", the first changes 1 row and the second, finding "b", changes 0.
  auto changed = Exec("UPDATE email_meta SET state = ? WHERE id = ? AND state = ? AND status = ?",
                      {Value(to), Value(meta_id), Value(from), Value(status)});
  if (!changed) return changed.error();
  // An unknown id or a different status also gives 0, hence false, not an error.
  return *changed == 1;
}

Status SetEmailMetaUploadFailedAt(std::int64_t meta_id, std::int64_t at) {
  return RelayWritten(Exec("UPDATE email_meta SET upload_failed_at = ? WHERE id = ?", {Value(at), Value(meta_id)}));
}

Result<std::vector<QvxEmailMeta>> GetUserEmailMetas(std::int64_t user_id, const std::string& status,
                                                    const std::vector<std::string>& types) {
  // With no types no record can match, so the query is not run.
  if (types.empty()) return std::vector<QvxEmailMeta>{};
  Values args{Value(user_id), Value(status)};
  // Values bind by position: user, status, then the types, so two types make four values, the last
  // two for the IN list.
  for (const auto& t : types) args.emplace_back(t);
  return QueryRows<QvxEmailMeta>(
      "SELECT email_meta.* FROM email_meta JOIN email ON email.id = email_meta.email_id "
      "WHERE email.qvx_user_id = ? AND email_meta.status = ? AND email_meta.email_type IN (" +
          Placeholders(types.size()) + ")",
      args);
}

}  // namespace qvx::store
