#pragma once
// Emptying an account's trash folder on the server and in the store.
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "store/email_account.hpp"
#include "store/folder.hpp"

namespace qvx::actions {

// Marks every message of the folder \Deleted, expunges, then removes every local copy in it.
// `message_ids` is accepted for the callers' shape and not read: the whole folder goes.
// "Invalid Email Settings" unless the account's settings are authenticated.
base::Status EmptyTrashFolder(const store::EmailAccount& account, const std::vector<std::int64_t>& message_ids,
                              const store::EmailFolder& trash);

}  // namespace qvx::actions
