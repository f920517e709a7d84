// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/installation.hpp"

#include "base/log.hpp"

namespace qvx::store {

const Table<Installation>& Installation::Schema() {
  using S = Installation;
  static const Table<S> table("installation", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, QvxUserId),
      QVX_FIELD(S, DeviceId).Size(128),
      QVX_FIELD(S, AppIdentifier).Size(128),
      QVX_FIELD(S, AppName).Size(128),
      QVX_FIELD(S, AppVersion).Size(128),
      QVX_FIELD(S, DeviceType).Size(128),
      QVX_FIELD(S, DeviceToken).Size(128),
      QVX_FIELD(S, LocaleIdentifier).Size(128),
      QVX_FIELD(S, ApiVersion).Size(128),
      QVX_FIELD(S, TimeZone).Size(128),
      QVX_FIELD(S, Channels).Size(128),
      QVX_FIELD(S, ServerId),
      QVX_FIELD(S, Os).Size(128),
      QVX_FIELD(S, OsVersion).Size(128),
  });
  return table;
}

Result<std::int64_t> AddInstallation(Installation& row) { return Add(row); }

// The schema declares no unique index on the user, so with two rows for one user GetBy returns
// whichever comes first.
Result<Installation> GetInstallationByQvxId(std::int64_t qvx_user_id) {
  return GetBy<Installation>({{"QvxUserId", Value(qvx_user_id)}});
}

Result<Installation> GetCurrentInstallation(std::int64_t qvx_user_id) {
  auto mine = GetInstallationByQvxId(qvx_user_id);
  // The user's own row wins. For id 0 the first answer is final, as the fallback would only repeat
  // the look-up. With id 7 and no row of its own, the result is that of user 0.
  if (mine || qvx_user_id == 0) return mine;
  return GetInstallationByQvxId(0);
}

Status UpdateInstallationById(const Installation& row) { return UpdateById(row); }

const Table<GeneralSettings>& GeneralSettings::Schema() {
  using S = GeneralSettings;
  static const Table<S> table("general_settings", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, ContactPermissionAllowed),
  });
  return table;
}

Result<std::int64_t> AddGeneralSettings(GeneralSettings& row) { return Add(row); }
Status UpdateGeneralSettingsById(const GeneralSettings& row) { return UpdateById(row); }
Result<std::vector<GeneralSettings>> GetAllGeneralSettings(const ListQuery& q) { return List<GeneralSettings>(q); }

Result<std::optional<GeneralSettings>> GetGeneralSettings() {
  ListQuery q;
  // One row is enough, because CreateOrUpdateGeneralSettings updates the row it finds instead of
  // adding another.
  q.limit = 1;
  auto rows = GetAllGeneralSettings(q);
  if (!rows) {
    base::log::Error("GetAllGeneralSettings error", rows.error());
    return rows.error();
  }
  // The Result holds a value here while the optional inside it is empty, so callers test both.
  if (rows->empty()) return std::optional<GeneralSettings>();
  return std::optional<GeneralSettings>(rows->front());
}

Status CreateOrUpdateGeneralSettings(GeneralSettings row) {
  auto current = GetGeneralSettings();
  // A failed read must stop here: taken for an empty table, it would lead to a second row.
  if (!current) return current.error();
  if (*current) {
    // The argument is a copy, so its id can be replaced: a record passed with id 0 still updates
    // the stored row.
    row.Id = (*current)->Id;
    return UpdateGeneralSettingsById(row);
  }
  auto id = AddGeneralSettings(row);
  if (!id) return id.error();
  return {};
}

}  // namespace qvx::store
