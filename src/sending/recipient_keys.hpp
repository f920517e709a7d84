#pragma once
// The keys of a send's recipients: the batch lookup (stored keys first, one service call for
// the rest) and what is known of one recipient's key for an encrypted send.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sending/request.hpp"
#include "store/email.hpp"
#include "store/qvx_user.hpp"

namespace qvx::sending {

// Keys for many addresses, with one service call for every address the store cannot answer.
// `keys` always comes back, on failure with the keys found locally; an address without a key
// has no entry (or an empty one when the service sent an empty key).
struct PublicKeysAnswer {
  bool ok = false;
  std::string error;
  std::map<std::string, std::string> keys;
};
PublicKeysAnswer GetPublicKeysByEmails(const store::QvxUser* user, const std::vector<std::string>& addresses);

// The batch lookup of the recipients' keys (address -> armored key). It may return keys with
// an error; the keys found are still used.
struct KeyLookup {
  std::map<std::string, std::string> keys;
  std::optional<base::Error> error;
};
// The keys the service user `user_id` can encrypt to, by address (GetPublicKeysByEmails for
// the user's row). A failed call comes back as the error, beside the keys found in the store.
KeyLookup LookUpRecipientKeys(std::int64_t user_id, const std::vector<std::string>& addresses);

// What is known of one recipient's key: a key from the batch lookup, or one stored with the
// participant row of the relayed message that is replied to.
EmailRecipientInfo GetEmailRecipientInfoFromEmailsPublicKeyHash(const std::optional<store::QvxEmail>& parent,
                                                                const std::string& address,
                                                                const std::map<std::string, std::string>& keys);

}  // namespace qvx::sending
