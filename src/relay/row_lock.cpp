/*
 * Holds the single process-wide mutex, constructed on the first call.
 */
#include "relay/row_lock.hpp"

namespace qvx::relay {

std::mutex& RowLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace qvx::relay
