/*
 * Binds the session room's passphrase keeping to one seal and one clock, so reading and writing
 * agree.
 */
#include "keys/passphrase.hpp"

#include "base/time.hpp"
#include "keys/key_store.hpp"
#include "session/passphrase.hpp"

namespace qvx::keys {

// The order counts: the encrypting function first, the decrypting one second.
session::SecretSeal PassphraseSeal() { return {EncryptEmailPassword, DecryptEmailPassword}; }

std::string GetPassphraseValue(store::AccountSettings& row) {
  return session::GetPassphraseValue(row, PassphraseSeal(), base::NowUnix);
}

void SetPassphraseValue(store::AccountSettings& row, const std::string& passphrase) {
  session::SetPassphraseValue(row, passphrase, PassphraseSeal(), base::NowUnix);
}

}  // namespace qvx::keys
