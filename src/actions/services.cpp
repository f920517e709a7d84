/*
 * Keeps one process-wide set of callbacks through which the mailbox actions reach reading and
 * synchronisation. UseActionServices fills the gaps in a set before storing it, and the holder
 * itself begins with a completed empty set, so code that gets the set from ActionServicesInUse can
 * call its function entries without testing them, even before start-up has wired anything.
 */
#include "actions/services.hpp"

#include "jobs/runs.hpp"

namespace qvx::actions {

namespace {

// Empty entries made harmless once, so that no step has to test them.
ActionServices Completed(ActionServices s) {
  if (!s.EmailRemove) s.EmailRemove = [](const std::string&) {};
  if (!s.ConversationRemove) s.ConversationRemove = [](const std::string&) {};
  if (!s.SingleEmail) s.SingleEmail = [](std::int64_t) {};
  if (!s.SingleConversation) s.SingleConversation = [](std::int64_t, std::int64_t) {};
  if (!s.ConversationUpdate) s.ConversationUpdate = [](std::int64_t) {};
  if (!s.ReloadEmailbox) s.ReloadEmailbox = [](std::int64_t, const std::string&) {};
  if (!s.SyncFolder) {
    s.SyncFolder = [](const store::EmailAccount&, const store::EmailSettings&,
                      const store::EmailFolder&) -> base::Status {
      return base::MakeError("folder synchronisation not available");
    };
  }
  if (!s.RefreshFolderStatus) {
    // Reports success, unlike SyncFolder above, so a set without this entry does not turn marking
    // read into a failure.
    s.RefreshFolderStatus = [](const store::EmailAccount&, const store::EmailSettings&,
                               const std::string&) -> base::Status { return {}; };
  }
  return s;
}

jobs::RoomWork<ActionServices>& ActionServicesHeld() {
  // Never deleted, so background work still running at process exit does not meet a destroyed
  // holder.
  static auto* held = new jobs::RoomWork<ActionServices>(Completed({}));  // lives as long as the process
  return *held;
}

}  // namespace

void UseActionServices(ActionServices services) { ActionServicesHeld().Use(Completed(std::move(services))); }
std::shared_ptr<const ActionServices> ActionServicesInUse() { return ActionServicesHeld().Get(); }

}  // namespace qvx::actions
