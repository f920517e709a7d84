#pragma once
// The user-session operations the key API relies on, in one place: remembering a passphrase
// in the settings, the key sync of the user record and the unread counts. Each forwards to
// the room that owns it.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "service/records.hpp"
#include "store/account_settings.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"

namespace qvx::keys::link {

// Keeps the passphrase encrypted as the settings' duration says.
void SetPassphraseValue(store::AccountSettings& settings, const std::string& passphrase);

// Makes the user ids of the private key match the user's mail accounts, stores the key and
// sends the rewritten public key to the service.
base::Status SyncUidsToOpenPGPKey(const store::QvxUser& user, const store::PgpKey& key,
                                  const std::string& passphrase);

// Stores the service's public keys that the store lacks and points ActivePublicKeyId at the
// active one.
void SyncPGPKeys(const store::QvxUser& user, const std::vector<service::PgpKey>& records);

// The unread counts of the signed-in user's accounts as {"email_account_id", "total"}
// objects, primary first; empty without accounts.
std::vector<nlohmann::ordered_json> GetUnreadEmailCount();

}  // namespace qvx::keys::link
