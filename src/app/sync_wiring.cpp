#include "app/sync_wiring.hpp"

#include "app/request_queues.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireSync() {
  auto& s = Services();
  s.FetchAllEmailFolders = sync::FetchAllEmailFolders;
  s.FetchAllEmailFoldersForEmailAccount = sync::FetchAllEmailFoldersForEmailAccount;
  s.FetchAllEmailFoldersStatus = sync::FetchAllEmailFoldersStatus;
}

}  // namespace qvx::app
