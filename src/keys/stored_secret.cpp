/*
 * Encrypts and decrypts account secrets for their owner, passing empty and unarmored values
 * through.
 */
#include "keys/stored_secret.hpp"

#include "keys/key_store.hpp"

namespace qvx::keys {

base::Result<std::string> EncryptStoredSecret(std::int64_t owner, const std::string& secret) {
  if (secret.empty()) return std::string();
  return EncryptEmailPassword(owner, secret);
}

base::Result<std::string> ReadStoredSecret(std::int64_t owner, const std::string& stored) {
  // The header may stand anywhere; an empty value lacks it and comes back empty.
  if (stored.find("-----BEGIN PGP MESSAGE-----") == std::string::npos) return stored;
  return DecryptEmailPassword(owner, stored);
}

}  // namespace qvx::keys
