/*
 * Hands the contacts room the session's function for the last notification sync time.
 */
#include "app/wiring.hpp"

#include "contacts/contacts.hpp"
#include "session/device_notifications.hpp"

namespace qvx::app {

void WireSideRoads() { contacts::UseMirrorServices({session::InitializeLastNotificationSyncTime}); }

}  // namespace qvx::app
