#pragma once
// Items of the service's per-device notification feed (table device_notifications): status
// 0 pending, 1 processed. Rows are never deleted.
#include <cstdint>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct DeviceNotification {
  std::int64_t Id = 0;
  std::int64_t QvxUserId = 0;
  std::int64_t ServerId = 0;   // the feed item's id at the service; one row per value
  std::int64_t SenderId = 0;
  std::int64_t ReceiverId = 0;
  std::string Channel;         // "invited", "accepted" or "keys" are worked off
  std::string Alert;
  std::string Priority;
  std::string Data;            // JSON {"type", "name", "friend_id"}
  std::int64_t Status = 0;

  static const Table<DeviceNotification>& Schema();
};

Result<std::int64_t> AddDeviceNotification(DeviceNotification& row);
Result<DeviceNotification> GetDeviceNotificationById(std::int64_t id);
// Whatever its user.
Result<DeviceNotification> GetDeviceNotificationBySeverId(std::int64_t server_id);
Result<std::vector<DeviceNotification>> GetAllDeviceNotification(const ListQuery& q);
Status UpdateDeviceNotificationById(const DeviceNotification& row);

}  // namespace qvx::store
