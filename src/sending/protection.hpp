#pragma once
// The choice of protection of an encrypted send, from the recipients' keys and the relayed
// message replied to.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sending/request.hpp"
#include "store/email.hpp"

namespace qvx::sending {

inline constexpr const char* kRegularEncryption = "regular_encryption";
inline constexpr const char* kEncryptedReplies = "encrypted_replies";
inline constexpr const char* kSymmetricEncryptedReplies = "symmetric_encrypted_replies";
inline constexpr const char* kEncryptedEmails = "encrypted_emails";

struct Protection {
  std::string type;
  std::map<std::string, EmailRecipientInfo> recipients;
};

// The batch lookup of the recipients' keys (address -> armored key). It may return keys with
// an error; the keys found are still used.
struct KeyLookup {
  std::map<std::string, std::string> keys;
  std::optional<base::Error> error;
};
using PublicKeysFn = std::function<KeyLookup(std::int64_t user_id, const std::vector<std::string>& addresses)>;
// Replaces the contacts room's lookup (tests); null restores it.
void SetPublicKeysLookup(PublicKeysFn fn);

// `to`, `cc`, `bcc` as typed (comma-separated).
Protection GetEncryptionTypeFromRecipients(std::int64_t user_id, const std::optional<store::QvxEmail>& parent,
                                           const std::string& to, const std::string& cc, const std::string& bcc);

}  // namespace qvx::sending
