#include "store/version.hpp"

namespace qvx::store {

const Table<Version>& Version::Schema() {
  using S = Version;
  static const Table<S> table("version", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, AppVersion).Size(128),
      QVX_FIELD(S, LatestVersion).Size(128),
      QVX_FIELD(S, LatestVersionType).Size(128),
      QVX_FIELD(S, LatestVersionPath).Size(128),
      QVX_FIELD(S, LastChecked),
      QVX_FIELD(S, Notified),
      QVX_FIELD(S, UpdateAvailable),
  });
  return table;
}

Result<std::int64_t> AddVersion(Version& row) { return Add(row); }

Result<Version> GetFirstVersion() {
  ListQuery q;
  q.limit = 1;
  auto rows = List<Version>(q);
  if (!rows) return rows.error();
  if (rows->empty()) return base::Error::NotFound();
  return std::move(rows->front());
}

Status UpdateVersionById(const Version& row) { return UpdateById(row); }

}  // namespace qvx::store
