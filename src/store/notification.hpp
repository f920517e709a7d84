#pragma once
// The in-app notification list (table notifications): status 0 unread, 1 read, -1 hidden.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct QvxNotification {
  std::int64_t Id = 0;
  std::string Title;
  std::string Content;
  std::string NotificationType;  // "version_check" or "contact"
  std::string ResourceType;      // "Version" or "QvxUser"
  std::int64_t ResourceId = 0;
  std::string Params;            // {"event": ..., "qvxUserId": ...}
  std::int64_t QvxUserId = 0;    // service id of the user the entry belongs to
  std::int64_t Status = 0;
  std::string CreatedAt;
  std::string Icon;
  std::string Action;

  static const Table<QvxNotification>& Schema();
};

Result<std::int64_t> AddQvxNotification(QvxNotification& row);
// A missing row is the not-found error.
Result<QvxNotification> GetQvxNotificationById(std::int64_t id);
Result<std::vector<QvxNotification>> GetAllQvxNotification(const ListQuery& q);
Result<std::vector<FieldMap>> GetAllQvxNotificationFields(const ListQuery& q);
// Rewrites every column but the id; the not-found error when the row is missing.
Status UpdateQvxNotificationById(const QvxNotification& row);
Status DeleteQvxNotification(std::int64_t id);
// The rows matching the filters (field names, optionally with "__gt" and the like).
Result<std::int64_t> GetAllQvxNotificationTotal(const std::vector<std::pair<std::string, Value>>& filters);

}  // namespace qvx::store
