#include "reading/unread_count.hpp"

#include <mutex>
#include <optional>

#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/db_watch.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"

namespace qvx::reading {

namespace {

// The last counts worked out, valid while no write has touched the tables they come from.
struct CachedCounts {
  std::int64_t user = 0;
  std::uint64_t generation = 0;
  std::vector<EmailCount> counts;
};
std::mutex g_cache_mu;  // guards g_cache
std::optional<CachedCounts> g_cache;

std::uint64_t CountedTablesGeneration() {
  return store::WriteGeneration({store::QvxEmail::Schema().schema().name, store::QvxEmailData::Schema().schema().name,
                                 store::EmailFolder::Schema().schema().name,
                                 store::EmailAccount::Schema().schema().name});
}

}  // namespace

std::vector<EmailCount> GetUnreadEmailCount() {
  const std::int64_t user = store::CurrentQvxUserId();
  std::vector<EmailCount> out;
  if (user == 0) return out;
  (void)store::EnsureTable(store::QvxEmail::Schema().schema());
  (void)store::EnsureTable(store::QvxEmailData::Schema().schema());
  (void)store::EnsureTable(store::EmailFolder::Schema().schema());
  // Read before counting: a write that commits meanwhile makes the stored counts stale at once.
  const std::uint64_t generation = CountedTablesGeneration();
  {
    std::lock_guard lock(g_cache_mu);
    if (g_cache && g_cache->user == user && g_cache->generation == generation) return g_cache->counts;
  }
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
  bool complete = true;
  for (const auto& account : store::GetAllEmailAccountWithDetails(user, "")) {
    EmailCount count{account.Id, 0};
    auto r = store::Query(kSql, {account.Id, user, account.Id});
    if (!r) {
      complete = false;
    } else if (!r->rows.empty()) {
      count.Total = r->rows.front()[1].AsInt();
    }
    out.push_back(count);
  }
  if (complete) {
    std::lock_guard lock(g_cache_mu);
    g_cache = CachedCounts{user, generation, out};
  }
  return out;
}

}  // namespace qvx::reading
