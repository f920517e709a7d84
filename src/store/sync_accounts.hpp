#pragma once
// The mail accounts synchronisation works on.
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "store/email_account.hpp"

namespace qvx::store {

// The user's enabled accounts, the primary one first; only the account `account_id` when it
// is positive (none when that account is not the user's or is disabled).
base::Result<std::vector<EmailAccount>> GetEnabledEmailAccounts(std::int64_t user, std::int64_t account_id = 0);

}  // namespace qvx::store
