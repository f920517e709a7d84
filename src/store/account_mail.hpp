#pragma once
// The mail an account brought in, removed with the account.
#include <cstdint>

#include "base/result.hpp"

namespace qvx::store {

// Deletes the account's conversation folder rows, conversations, content records, attachment
// rows, copies and folders in one transaction: a failure deletes none of them. The files they
// name are the caller's (they live under the account's mail folder).
base::Status DeleteEmailAccountMail(std::int64_t account_id);

}  // namespace qvx::store
