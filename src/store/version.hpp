#pragma once
// What the update check learned (table version): only the first row in storage order is used.
#include <cstdint>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct Version {
  std::int64_t Id = 0;
  std::string AppVersion;
  std::string LatestVersion;      // normalised
  std::string LatestVersionType;
  std::string LatestVersionPath;  // where the release is downloaded
  std::int64_t LastChecked = 0;   // Unix seconds of the last recorded feed result
  std::int64_t Notified = 0;      // 1 once the user was told of LatestVersion
  bool UpdateAvailable = false;

  static const Table<Version>& Schema();
};

// The new id, or an error.
Result<std::int64_t> AddVersion(Version& row);
// The first row in storage order; the not-found error when the table is empty.
Result<Version> GetFirstVersion();
Status UpdateVersionById(const Version& row);

}  // namespace qvx::store
