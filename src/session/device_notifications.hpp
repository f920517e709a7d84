#pragma once
// The service's per-device notification feed: pulled into device_notifications and worked
// off row by row (contact items refresh the contact mirror, key items the user's keys).
// Every operation reports only through the log. Workers may see a row twice (the dispatcher
// sends a row again while it still waits in a queue), so each is idempotent.
// The contact and key work of other rooms is passed in (session/services.hpp); the rows go to
// the request queues directly.
#include <cstdint>

#include "session/services.hpp"

namespace qvx::session {

// Pulls the feed since the stored cursor; nothing happens before the cursor is set.
void ImportAllNotifications();
// Sets the first cursor (the full contact import calls it); the items of that first answer
// are not stored.
void InitializeLastNotificationSyncTime();
// Sends each pending row of the user (at most 1000 a run) to its worker; rows that can never
// be worked off are marked processed with one info line.
void ProcessPendingNotifications();
// The contact worker.
void ProcessContactDeviceNotification(std::int64_t device_notification_id, std::int64_t contact_id,
                                      const ContactWork& contacts);
// The key worker.
void ProcessPendingDeviceNotification(std::int64_t user_id, std::int64_t device_notification_id,
                                      const Services& services);

}  // namespace qvx::session
