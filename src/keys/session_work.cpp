/*
 * Fills the session room's table of key functions with this room's.
 */
#include "keys/session_work.hpp"

#include "keys/key_store.hpp"
#include "keys/key_sync.hpp"

namespace qvx::keys {

session::KeyWork SessionKeyWork() {
  session::KeyWork work;
  // Change these two only together: OpenSecret must read what SealSecret wrote.
  work.SealSecret = EncryptEmailPassword;
  work.OpenSecret = DecryptEmailPassword;
  work.SyncPGPKeys = SyncPGPKeys;
  work.CheckUidsNeedSync = CheckUidsNeedSync;
  work.RunPrivateKeyCheck = RunPrivateKeyCheck;
  work.NotifyNewPrivateKey = NotifyNewPrivateKey;
  return work;
}

}  // namespace qvx::keys
