#pragma once
// Counts of what a user has, for the account summary.
#include <cstdint>

#include "base/result.hpp"

namespace qvx::store {

// The user's active public e-mail keys (an error when the key table is missing).
base::Result<std::int64_t> CountActivePublicEmailKeys(std::int64_t qvx_user_id);
// The user's mail accounts.
base::Result<std::int64_t> CountUserEmailAccounts(std::int64_t qvx_user_id);

}  // namespace qvx::store
