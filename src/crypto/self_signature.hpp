#pragma once
// Internal to the crypto room. librnp writes neither the features subpacket nor the primary
// user-id flag with the preferences of our key profile, so user-id self-signatures of RSA keys
// are made here: positive certification, SHA-256, creation time, issuer, key flags certify and
// sign, features MDC, preferred AES-256 and SHA-256, primary user id where asked, no expiry.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvx::crypto::detail {

// Takes an unprotected transferable secret key (binary) and returns it with a new, single
// self-signature on each user id named in `uids` (the value: marked primary). Other packets
// are copied unchanged. Keys other than RSA are returned as they are.
base::Result<std::string> ResignUserIds(std::string_view secret_key, const std::map<std::string, bool>& uids,
                                        std::int64_t created);

}  // namespace qvx::crypto::detail
