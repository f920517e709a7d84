/*
 * Ties the notification row type to its table and passes the usual add, read, update and delete
 * calls to the generic mapper. The total is the exception: it builds the list query itself and
 * counts its result, so filters mean the same as in the list.
 */
#include "store/notification.hpp"

namespace qvx::store {

const Table<QvxNotification>& QvxNotification::Schema() {
  using S = QvxNotification;
  // Built once, on the first call, then shared by reference. The index takes the column name,
  // while filters use the member name.
  static const Table<S> table("notifications", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, Title).Size(128),
      QVX_FIELD(S, Content).Text(),
      QVX_FIELD(S, NotificationType).Size(128),
      QVX_FIELD(S, ResourceType).Size(128),
      QVX_FIELD(S, ResourceId),
      QVX_FIELD(S, Params).Text(),
      QVX_FIELD(S, QvxUserId),
      QVX_FIELD(S, Status),
      QVX_FIELD(S, CreatedAt).AutoNowAdd(),
      QVX_FIELD(S, Icon).Text(),
      QVX_FIELD(S, Action).Size(128),
  }, {Index({"qvx_user_id"})});
  return table;
}

Result<std::int64_t> AddQvxNotification(QvxNotification& row) { return Add(row); }

Result<QvxNotification> GetQvxNotificationById(std::int64_t id) { return GetById<QvxNotification>(id); }

Result<std::vector<QvxNotification>> GetAllQvxNotification(const ListQuery& q) { return List<QvxNotification>(q); }

Result<std::vector<FieldMap>> GetAllQvxNotificationFields(const ListQuery& q) {
  return ListFields<QvxNotification>(q);
}

Status UpdateQvxNotificationById(const QvxNotification& row) { return UpdateById(row); }

Status DeleteQvxNotification(std::int64_t id) { return DeleteById<QvxNotification>(id); }

Result<std::int64_t> GetAllQvxNotificationTotal(const std::vector<std::pair<std::string, Value>>& filters) {
  const auto& t = QvxNotification::Schema();
  if (auto s = EnsureTable(t.schema()); !s) return s.error();
  ListQuery q;
  q.query = filters;
  // Counting needs only the rows, so one small column is enough.
  q.fields = {"Id"};
  q.limit = -1;
  Values args;
  auto sql = BuildListSql(t.schema(), q, args);
  if (!sql) return sql.error();
  // The wrapper adds no placeholders, so args still match those in the inner query.
  return QueryCount("SELECT COUNT(*) AS total FROM (" + *sql + ")", args);
}

}  // namespace qvx::store
