/*
 * Maps notification records to their table and passes each add, look-up, list and update on to the
 * mapper's generic functions for this record type.
 */
#include "store/device_notification.hpp"

namespace qvx::store {

const Table<DeviceNotification>& DeviceNotification::Schema() {
  using S = DeviceNotification;
  // Built once, on the first call; the index lets one user's items of one status be found without
  // a scan.
  static const Table<S> table("device_notifications", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, QvxUserId),
      QVX_FIELD(S, ServerId).Unique(),
      QVX_FIELD(S, SenderId),
      QVX_FIELD(S, ReceiverId),
      QVX_FIELD(S, Channel).Size(128),
      QVX_FIELD(S, Alert).Size(128),
      QVX_FIELD(S, Priority).Size(128),
      QVX_FIELD(S, Data).Size(128),
      QVX_FIELD(S, Status),
  }, {Index({"qvx_user_id", "status"})}, WindowRule::kNoWindowAtMinus1);
  return table;
}

Result<std::int64_t> AddDeviceNotification(DeviceNotification& row) { return Add(row); }

Result<DeviceNotification> GetDeviceNotificationById(std::int64_t id) { return GetById<DeviceNotification>(id); }

Result<DeviceNotification> GetDeviceNotificationBySeverId(std::int64_t server_id) {
  // The filter names the C++ member, not the column; Unique leaves at most one match.
  return GetBy<DeviceNotification>({{"ServerId", Value(server_id)}});
}

Result<std::vector<DeviceNotification>> GetAllDeviceNotification(const ListQuery& q) {
  return List<DeviceNotification>(q);
}

Status UpdateDeviceNotificationById(const DeviceNotification& row) { return UpdateById(row); }

}  // namespace qvx::store
