/*
 * Turns a user id and an optional account id into one filtered list query, so the enabled test
 * also applies to a single requested account.
 */
#include "store/sync_accounts.hpp"

namespace qvx::store {

base::Result<std::vector<EmailAccount>> GetEnabledEmailAccounts(std::int64_t user, std::int64_t account_id) {
  ListQuery q;
  q.query = {{"EmailAccountQvxUserId", Value(user)}, {"EmailAccountEnabled", Value(std::int64_t{1})}};
  if (account_id > 0) q.query.emplace_back("Id", Value(account_id));
  q.sortby = {"EmailAccountIsPrimary"};
  q.order = {"desc"};
  q.limit = -1;
  return GetAllEmailAccount(q);
}

}  // namespace qvx::store
