#pragma once
// The update check: the release feed, the version row, the new-version notification and the
// version API (/api/version).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "session/services.hpp"
#include "store/version.hpp"
#include "web/http.hpp"

namespace qvx::session {

// A release version: an optional "v", numeric segments, an optional pre-release (with or
// without a leading "-") and optional "+" build metadata.
struct ReleaseVersion {
  std::vector<std::uint64_t> segments;
  std::vector<std::string> prerelease;
  std::string metadata;

  static std::optional<ReleaseVersion> Parse(std::string_view text);
  // Segments padded to three, "-pre-release", "+metadata".
  std::string Normalised() const;
};
// Segments from the left (missing ones count as 0), then the pre-release; metadata never
// decides. An exhausted pre-release ranks below a numeric identifier and above a text one.
int CompareVersions(const ReleaseVersion& a, const ReleaseVersion& b);

// Checks the feed. Unforced, it is refused with "Already Checked." within a day of the last
// recorded result (by the clock of `check`). Returns the stored record; a new notification is
// pushed to the interface with `check.announce`.
base::Result<store::Version> CheckForUpdate(bool force, const UpdateCheck& check);
// Adds the new-version notification for the user when the release is newer and not yet
// announced, and pushes it to the interface.
void InsertVersionUpdateNotification(std::int64_t qvx_user_id, const UpdateCheck& check);

void VersionGetAll(web::Request& request, web::Response& response);
void VersionRecheck(const UpdateCheck& check, web::Request& request, web::Response& response);

}  // namespace qvx::session
