#include "app/side_roads_wiring.hpp"

#include "app/request_queues.hpp"
#include "jobs/request_queues.hpp"
#include "session/device_notifications.hpp"
#include "session/update_check.hpp"

namespace qvx::app {

void WireSideRoads() {
  auto& s = Services();
  s.CheckForUpdate = [](bool force) -> base::Status {
    auto row = session::CheckForUpdate(force);
    if (!row) return row.error();
    return {};
  };
  s.ImportAllNotifications = session::ImportAllNotifications;
  s.ProcessPendingNotifications = session::ProcessPendingNotifications;
  s.ProcessContactDeviceNotification = session::ProcessContactDeviceNotification;
  s.ProcessPendingDeviceNotification = session::ProcessPendingDeviceNotification;

  auto& feed = session::FeedHooks();
  feed.PublishSingleContactRequest = [](const jobs::SingleContactRequestEvent& e) {
    jobs::Queues().PublishSingleContactRequest.Push(e);
  };
  feed.PublishPendingNotificationProcess = [](const jobs::PendingNotificationProcessRequestEvent& e) {
    jobs::Queues().PublishPendingNotificationProcess.Push(e);
  };
  // The contact import and fetch come with the contact room; until then contact items stay
  // pending.
}

}  // namespace qvx::app
