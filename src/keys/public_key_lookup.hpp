#pragma once
// The public key of a correspondent, for everything that encrypts to an address or checks a
// signature made for it: the key the store holds for the address while it can still encrypt,
// else the service's key for the address.
#include <string>

#include "store/qvx_user.hpp"

namespace qvx::keys {

// The answer for one address. `ok` false with an empty `error` is possible (the service
// answered 404, 500 or not at all); `retry` is false only when the service said the address
// has no key.
struct PublicKeyAnswer {
  bool ok = false;
  std::string error;
  std::string key;  // armored public key, empty on failure
  bool retry = false;
};

// The key the user or one of the user's contacts holds for the address in the store (the
// active key of a known user with that address, while it can still encrypt), else "".
// `user` may be null (nobody signed in): the store is then not asked.
std::string UsableStoredKey(const store::QvxUser* user, const std::string& address);

// The stored key when usable, otherwise the service's key for the address (a renewed token
// pair is kept whatever the answer).
PublicKeyAnswer GetPublicKeyByEmail(const store::QvxUser* user, const std::string& address);

}  // namespace qvx::keys
