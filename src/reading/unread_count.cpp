#include "reading/unread_count.hpp"

#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"

namespace qvx::reading {

std::vector<EmailCount> GetUnreadEmailCount() {
  const std::int64_t user = store::CurrentQvxUserId();
  std::vector<EmailCount> out;
  if (user == 0) return out;
  (void)store::EnsureTable(store::QvxEmail::Schema().schema());
  (void)store::EnsureTable(store::QvxEmailData::Schema().schema());
  static constexpr const char* kSql =
      "SELECT email_account_id, COUNT(*) AS total FROM ("
      "SELECT email.email_account_id, qvx_email_data.from_email_address, email.time_sent, COUNT(*) AS n "
      "FROM email INNER JOIN qvx_email_data ON qvx_email_data.message_id = email.message_id "
      "AND qvx_email_data.email_account_id = ? "
      "INNER JOIN email_account ON email_account.id = email.email_account_id "
      "AND qvx_email_data.to_email_address = email_account.email_account_email "
      "WHERE email_account.email_account_enabled = 1 AND email.is_read = 0 AND email.is_deleted = 0 "
      "AND email_account.email_account_qvx_user_id = ? AND email_account.id = ? "
      "GROUP BY email.email_account_id, email.time_sent, qvx_email_data.from_email_address"
      ") GROUP BY email_account_id";
  for (const auto& account : store::GetAllEmailAccountWithDetails(user, "")) {
    EmailCount count{account.Id, 0};
    if (auto r = store::Query(kSql, {account.Id, user, account.Id}); r && !r->rows.empty()) {
      count.Total = r->rows.front()[1].AsInt();
    }
    out.push_back(count);
  }
  return out;
}

}  // namespace qvx::reading
