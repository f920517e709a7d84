#pragma once
// Synchronisation's sets as start-up builds them from the reading room: its interface events
// through the push helpers, and flags and removals the server reports applied for real. For
// tests that let the interface hear of what synchronisation does, or that need copies removed
// or flagged; a test changes the entries it records and passes the sets with
// sync::UseSyncServices / sync::UseSyncEvents.
#include "reading/for_sync.hpp"

namespace qvx::test {

inline sync::SyncEvents ReadingSyncEvents() { return reading::SyncEventsThroughReading(); }

// `services` with the reading room's flag updates and copy removal; its other entries stay.
inline sync::SyncServices WithReading(sync::SyncServices services = {}) {
  return reading::ApplyingServerChanges(std::move(services));
}

}  // namespace qvx::test
