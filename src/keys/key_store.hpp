#pragma once
// The key store's operations above the table: the per-user password key pair that protects
// every secret kept on disk (mail passwords, OAuth tokens, the remembered passphrase), the
// export of a changed key row to the service and the check for a private key that the
// service holds and the store lacks.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "service/records.hpp"
#include "store/pgp_key.hpp"

namespace qvx::keys {

// Creates the owner's password pair when it has none: "user not found in DB." when the owner
// is not in the local user table, "Password generation failed." when generation fails.
base::Status GeneratePgpKeyForPassword(std::int64_t owner);
// The secret as an armored OpenPGP message to the owner's password public key.
base::Result<std::string> EncryptEmailPassword(std::int64_t owner, const std::string& secret);
// The secret back from EncryptEmailPassword's text.
base::Result<std::string> DecryptEmailPassword(std::int64_t owner, const std::string& armored);

// Saves the row and sends its new content to the service under its ServerKeyId; the outcome
// is logged, nothing is returned.
void ExportContent(const store::PgpKey& key);

// Asks the service for the signed-in user's private key record: the record and whether no
// stored row carries its id (a sync is needed); nothing and false when the service did not
// answer 200.
std::pair<std::optional<service::PgpKey>, bool> CheckPrivateKeySync();

// The same question for the key API: whether the service answered (200 or 204), whether it
// holds a private key (200) and whether a stored row carries that key's id.
struct PrivateKeySyncStatus {
  bool ok = false;
  bool key_found = false;
  bool synched = false;
};
PrivateKeySyncStatus CheckPrivateKeySyncStatus();

// Tells the interface ("SYNC_PRIVATE_KEY") when the service holds a private key of the user
// that the store lacks: the key check queue's worker, and the sign-in's check 20 seconds
// later. They differ only in their first log line.
void NotifyNewPrivateKey(std::int64_t owner);
void RunPrivateKeyCheck();

// Tests: the size of the RSA keys generated here (the password pair and the key API's
// generation); 4096 bits otherwise.
void SetKeyBitsForTesting(int bits);
int KeyBits();

// The folder and file of the installation passphrase (beside the database folder).
std::string InstallationSecretsFolder();
std::string InstallationPassphrasePath();

}  // namespace qvx::keys
