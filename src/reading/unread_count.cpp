#include "reading/unread_count.hpp"

#include "base/log.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/unread_counts.hpp"

namespace qvx::reading {

std::vector<EmailCount> GetUnreadEmailCount() {
  const std::int64_t user = store::CurrentQvxUserId();
  std::vector<EmailCount> out;
  if (user == 0) return out;
  (void)store::EnsureTable(store::QvxEmail::Schema().schema());
  (void)store::EnsureTable(store::QvxEmailData::Schema().schema());
  (void)store::EnsureTable(store::EmailFolder::Schema().schema());
  (void)store::EnsureTable(store::EmailAccount::Schema().schema());
  // The counts are kept by the writes themselves; after a lost schema they are built again.
  if (auto st = store::EnsureUnreadCounters(); !st) base::log::Error("unread counters", st.error().message);
  for (const auto& account : store::GetAllEmailAccountWithDetails(user, "")) {
    EmailCount count{account.Id, 0};
    if (auto total = store::GetUnreadMessageTotal(account.Id, user)) count.Total = *total;
    out.push_back(count);
  }
  return out;
}

}  // namespace qvx::reading
