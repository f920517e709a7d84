#include "store/changes.hpp"

#include <memory>
#include <utility>

#include "store/db.hpp"

namespace qvx::store {

void AnnounceChange(Change change) {
  ChangeListener listener = OpenDatabaseChangeListener();
  if (!listener) return;
  // The change is moved into the step, which runs once (after commit, or now).
  AfterCommit([listener = std::move(listener), change = std::make_shared<const Change>(std::move(change))] {
    listener(*change);
  });
}

}  // namespace qvx::store
