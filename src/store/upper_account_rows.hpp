#pragma once
// Removing a mail account's rows from every table that holds them.
#include <cstdint>

#include "base/result.hpp"

namespace qvx::store {

// Deletes the account's mail (DeleteEmailAccountMail), its signature image rows, its server
// settings and the account row in one transaction: a failure deletes none of them. The files
// the rows name are the caller's.
base::Status DeleteEmailAccountRows(std::int64_t account_id);

}  // namespace qvx::store
