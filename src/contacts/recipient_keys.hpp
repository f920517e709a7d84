#pragma once
// The contacts room's share of the sending room's choice of protection: the keys of a send's
// recipients, in one batch.
#include <cstdint>
#include <string>
#include <vector>

#include "sending/protection.hpp"

namespace qvx::contacts {

// The keys the service user `user_id` can encrypt to, by address: stored keys first, one
// service call for the rest (GetPublicKeysByEmails). A failed call comes back as the error,
// beside the keys found in the store.
sending::KeyLookup LookUpRecipientKeys(std::int64_t user_id, const std::vector<std::string>& addresses);

}  // namespace qvx::contacts
