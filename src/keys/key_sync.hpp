#pragma once
// The user's keys kept in step: the public keys the service lists, and the user ids of the
// private key kept equal to the user's mail addresses. Rewrites of the private key hold
// session::KeyRewriteLock().
#include <string>
#include <vector>

#include "base/result.hpp"
#include "service/records.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"

namespace qvx::keys {

// Stores the listed public keys that are not stored yet and points the user's active public
// key at the last active one listed. A record whose "uploaded_at" does not parse, or whose
// key does not read as a public key, is skipped.
void SyncPGPKeys(store::QvxUser& user, const std::vector<service::PgpKey>& records);

// Whether the private key's user ids differ from the addresses; when they do, rewrites the
// key with the remembered passphrase, or sends "SYNC_UID" when there is none or the rewrite
// fails. False without a private key.
bool CheckUidsNeedSync(const store::QvxUser& user);

// Rewrites the key so that its user ids are exactly the addresses, stores it and uploads the
// new public key. With no address nothing is rewritten (a key always keeps a user id).
base::Status SyncUidsToOpenPGPKey(const store::QvxUser& user, const store::PgpKey& key,
                                  const std::string& passphrase);

// Removes the user id of one address from the key; the key's last user id is kept.
base::Status DeleteUserIdFromKey(const store::QvxUser& user, const std::string& address,
                                 const std::string& passphrase);

}  // namespace qvx::keys
