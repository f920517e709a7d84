#pragma once
// The "NOTIFICATIONS" event for a new in-app notification.
#include "store/notification.hpp"

namespace qvx::reading {

// Pushes {"notification": [row], "meta": {"total": visible count, "unread_count": unread
// count}} of the row's user.
void BroadcastVersionUpdateNotification(const store::QvxNotification& row);

}  // namespace qvx::reading
