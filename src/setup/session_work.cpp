/*
 * Supplies the functions that the session code calls back into for key sync, account data removal
 * and the closing of mail connections.
 */
#include "setup/session_work.hpp"

#include "keys/key_sync.hpp"
#include "setup/account_setup.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::setup {

session::UserSyncWork UserSyncOfSetup() { return {keys::SyncPGPKeys, api::RemoveAccountData}; }

void EndOfSessionInSync(const session::SessionChange& change) {
  if (std::holds_alternative<session::IdleStopping>(change)) {
    sync::DeleteAllEmailAccountImapIdleConnection();
  } else if (std::holds_alternative<session::SignedOut>(change)) {
    // Repeated here so that sign-out does not depend on an earlier IdleStopping.
    sync::DeleteAllEmailAccountImapIdleConnection();
    sync::DeleteAllImapConnectionPools();
  }
}

}  // namespace qvx::setup
