#include "store/entities.hpp"

#include "store/mapper.hpp"

namespace qvx::store {

void RegisterStoreEntities() {
  // One line per table; order has no effect.
}

}  // namespace qvx::store
