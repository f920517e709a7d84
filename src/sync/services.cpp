/*
 * Collects the names of all unset services before failing, so one error reports them together.
 */
#include "sync/services.hpp"

#include <string>

namespace qvx::sync {

base::Status SyncServices::Check() const {
  std::string empty;
  const auto note = [&empty](bool missing, const char* name) {
    if (!missing) return;
    empty += empty.empty() ? "" : ", ";
    empty += name;
  };
  note(!RenewOauthToken, "RenewOauthToken");
  note(!SyncWithAPI, "SyncWithAPI");
  // Has a default, so it is missing only when set to null.
  note(login_clock == nullptr, "login_clock");
  if (empty.empty()) return {};
  return base::MakeError("synchronisation services missing: " + empty);
}

}  // namespace qvx::sync
