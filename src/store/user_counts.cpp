#include "store/user_counts.hpp"

#include "store/db.hpp"

namespace qvx::store {

Result<std::int64_t> CountActivePublicEmailKeys(std::int64_t qvx_user_id) {
  return QueryCount(
      "SELECT COUNT(*) AS total FROM pgp_key WHERE purpose = ? AND key_type = ? AND is_active = 1 "
      "AND pgp_key_qvx_user_id = ?",
      {"email", "public", qvx_user_id});
}

Result<std::int64_t> CountUserEmailAccounts(std::int64_t qvx_user_id) {
  return QueryCount("SELECT COUNT(*) AS total FROM email_account WHERE email_account_qvx_user_id = ?", {qvx_user_id});
}

}  // namespace qvx::store
