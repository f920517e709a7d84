#pragma once
// Social verification links of users as mirrored from the service (table social_media).
#include <cstdint>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct SocialMedia {
  std::int64_t Id = 0;
  std::int64_t ServerId = 0;   // the service's link id
  std::int64_t QvxUserId = 0;  // the owner's service user id
  std::string ProfileUrl;
  std::string SiteType;

  static const Table<SocialMedia>& Schema();
};

// One link as the service lists it.
struct SocialMediaLink {
  std::int64_t ServerId = 0;
  std::string SiteType;
  std::string ProfileUrl;
};

Result<std::vector<SocialMedia>> GetAllSocialMedia(const ListQuery& q);
// Overwrites the row of the same ServerId (its owner stays) or inserts the given row.
void InsertOrUpdateSocialMedia(SocialMedia row);
// Drops the user's rows whose ServerId is not listed, then writes each listed link in
// order; store failures are not reported.
void SyncSocialMedias(std::int64_t qvx_user_id, const std::vector<SocialMediaLink>& links);

}  // namespace qvx::store
