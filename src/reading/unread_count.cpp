#include "reading/unread_count.hpp"

#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"

namespace qvx::reading {

std::vector<EmailCount> GetUnreadEmailCount() {
  const std::int64_t user = store::CurrentQvxUserId();
  std::vector<EmailCount> out;
  if (user == 0) return out;
  (void)store::EnsureTable(store::QvxEmail::Schema().schema());
  (void)store::EnsureTable(store::QvxEmailData::Schema().schema());
  (void)store::EnsureTable(store::EmailFolder::Schema().schema());
  // Distinct Message-IDs, so copies of one message in several folders count once. The To
  // text is the parsed addresses joined by commas: the account's address must be one of
  // them, in any case. Trash and junk hold no mail the badge should call for.
  static constexpr const char* kSql =
      "SELECT email.email_account_id, COUNT(DISTINCT email.message_id) AS total "
      "FROM email INNER JOIN qvx_email_data ON qvx_email_data.message_id = email.message_id "
      "AND qvx_email_data.email_account_id = ? "
      "INNER JOIN email_account ON email_account.id = email.email_account_id "
      "LEFT JOIN folder ON folder.id = email.folder_id "
      "WHERE email_account.email_account_enabled = 1 AND email.is_read = 0 AND email.is_deleted = 0 "
      "AND email_account.email_account_qvx_user_id = ? AND email.email_account_id = ? "
      "AND COALESCE(folder.folder_type, '') NOT IN ('trash', 'junk') "
      "AND instr(',' || lower(replace(qvx_email_data.to_email_address, ' ', '')) || ',', "
      "',' || lower(email_account.email_account_email) || ',') > 0 "
      "GROUP BY email.email_account_id";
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
