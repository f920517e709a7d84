#pragma once
// The interface events of the store's announced changes: the database's listener, given to it
// when start-up opens it.
#include "store/changes.hpp"

namespace qvx::reading {

// Sends the interface event of `change` with this room's builders (events.hpp).
void PublishChange(const store::Change& change);

}  // namespace qvx::reading
