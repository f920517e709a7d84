#pragma once
// What synchronisation learns, heard through the reading room: its interface events go out
// through the push helpers, and the flags and removals the server reports are applied to the
// stored copies. Start-up hands these to sync; tests that let the interface hear of a sync, or
// that need copies flagged or removed for real, take the same sets.
#include "sync/services.hpp"

namespace qvx::reading {

sync::SyncEvents SyncEventsThroughReading();

// `services` with the reading room's flag updates and copy removal; its other entries stay.
sync::SyncServices ApplyingServerChanges(sync::SyncServices services = {});

}  // namespace qvx::reading
