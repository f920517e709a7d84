#pragma once
// Secrets kept in account settings (passwords, OAuth tokens), encrypted for their owner with
// the owner's password key pair.
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace qvx::keys {

// A secret (password, OAuth token) as stored: encrypted for the owner. Empty stays empty.
base::Result<std::string> EncryptStoredSecret(std::int64_t owner, const std::string& secret);
// The stored secret back. A stored value that is no armored message (older token rows) is
// returned as it is.
base::Result<std::string> ReadStoredSecret(std::int64_t owner, const std::string& stored);

}  // namespace qvx::keys
