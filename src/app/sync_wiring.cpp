#include "app/sync_wiring.hpp"

#include "app/request_queues.hpp"
#include "keys/key_store.hpp"
#include "session/hooks.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireSync() {
  auto& h = sync::SyncHooks();
  h.DecryptSecret = keys::DecryptEmailPassword;
  h.EncryptSecret = keys::EncryptEmailPassword;
  // h.RenewOauthToken: the setup room's GetClientAccessTokenByRefreshToken, once it exists.

  session::Hooks().DeleteAllImapConnectionPools = sync::DeleteAllImapConnectionPools;

  auto& s = Services();
  s.FetchAllEmailFolders = sync::FetchAllEmailFolders;
  s.FetchAllEmailFoldersForEmailAccount = sync::FetchAllEmailFoldersForEmailAccount;
  s.FetchAllEmailFoldersStatus = sync::FetchAllEmailFoldersStatus;
}

}  // namespace qvx::app
