#include "app/sync_wiring.hpp"

#include "app/request_queues.hpp"
#include "session/hooks.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireSync() {
  // The secret and OAuth hooks of synchronisation are the setup room's (WireSetup).
  session::Hooks().DeleteAllImapConnectionPools = sync::DeleteAllImapConnectionPools;

  auto& s = Services();
  s.FetchAllEmailFolders = sync::FetchAllEmailFolders;
  s.FetchAllEmailFoldersForEmailAccount = sync::FetchAllEmailFoldersForEmailAccount;
  s.FetchAllEmailFoldersStatus = sync::FetchAllEmailFoldersStatus;
}

}  // namespace qvx::app
