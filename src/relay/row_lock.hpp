#pragma once
// One lock for the writes of relayed-message rows and their participant rows, shared by the
// intake and the status refresh so that neither loses the other's changes. Never held
// across a network call.
#include <mutex>

namespace qvx::relay {

std::mutex& RowLock();

}  // namespace qvx::relay
