// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2 (the moved
// std::variant inside Value); the code is sound.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/qvx_user.hpp"

namespace qvx::store {

const Table<QvxUser>& QvxUser::Schema() {
  static const Table<QvxUser> table("qvx_user", {
                                                    QVX_FIELD(QvxUser, Id).Auto(),
                                                    QVX_FIELD(QvxUser, QvxId),
                                                    QVX_FIELD(QvxUser, FirstName).Size(128),
                                                    QVX_FIELD(QvxUser, LastName).Size(128),
                                                    QVX_FIELD(QvxUser, PrimaryEmailAddress).Size(128),
                                                    QVX_FIELD(QvxUser, AvatarFileName).Size(128),
                                                    QVX_FIELD(QvxUser, AvatarUrl).Size(128),
                                                    QVX_FIELD(QvxUser, MediumAvatarUrl).Size(128),
                                                    QVX_FIELD(QvxUser, IsQvxUser),
                                                    QVX_FIELD(QvxUser, PrimaryEmailId),
                                                    QVX_FIELD(QvxUser, ActivePublicKeyId),
                                                    QVX_FIELD(QvxUser, ActivePrivateKeyId),
                                                    QVX_FIELD(QvxUser, FullyTrustedBy),
                                                    QVX_FIELD(QvxUser, PartiallyTrusts),
                                                    QVX_FIELD(QvxUser, FullyTrusts),
                                                    QVX_FIELD(QvxUser, QvxUserStatus).Size(128),
                                                    QVX_FIELD(QvxUser, Otp),
                                                });
  return table;
}

base::Result<std::int64_t> AddQvxUser(QvxUser& record) { return Add(record); }
base::Result<QvxUser> GetQvxUserById(std::int64_t id) { return GetById<QvxUser>(id); }
base::Result<QvxUser> GetQvxUserByQvxId(std::int64_t qvx_id) {
  std::vector<std::pair<std::string, Value>> fields;
  fields.emplace_back("QvxId", Value(qvx_id));
  return GetBy<QvxUser>(fields);
}
base::Status UpdateQvxUserById(const QvxUser& record) { return UpdateById(record); }
base::Status DeleteQvxUser(std::int64_t id) { return DeleteById<QvxUser>(id); }

}  // namespace qvx::store
