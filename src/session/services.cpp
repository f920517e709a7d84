/*
 * Reports a set of session services that was only partly filled in. Check tests the function
 * members and both clocks one by one and collects the names of the empty ones, so a single error
 * lists them all; the delays are not looked at.
 */
#include "session/services.hpp"

#include <string>
#include <vector>

namespace qvx::session {

base::Status Services::Check() const {
  std::vector<std::string> empty;
  const auto need = [&empty](bool present, const char* name) {
    if (!present) empty.emplace_back(name);
  };
  need(static_cast<bool>(seal.Seal), "seal.Seal");
  need(static_cast<bool>(seal.Open), "seal.Open");
  need(static_cast<bool>(user_sync.SyncPGPKeys), "user_sync.SyncPGPKeys");
  need(static_cast<bool>(user_sync.RemoveAccountData), "user_sync.RemoveAccountData");
  need(static_cast<bool>(contacts.FetchSingleContact), "contacts.FetchSingleContact");
  need(static_cast<bool>(contacts.ImportAllContactsByType), "contacts.ImportAllContactsByType");
  need(static_cast<bool>(facts), "facts");
  need(static_cast<bool>(on_change), "on_change");
  need(static_cast<bool>(update.announce), "update.announce");
  need(update.now != nullptr, "update.now");
  need(now != nullptr, "now");
  if (empty.empty()) return {};
  std::string names;
  // The separator goes in only once names holds something: facts and now both empty give "facts,
  // now".
  for (const auto& n : empty) names += (names.empty() ? "" : ", ") + n;
  return base::MakeError("session services missing: " + names);
}

}  // namespace qvx::session
