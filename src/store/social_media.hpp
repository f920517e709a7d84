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

Status AddSocialMedia(SocialMedia& row);
// The row with that service id, whoever's it is.
Result<SocialMedia> GetSocialMediaByServerId(std::int64_t server_id);
Result<std::vector<SocialMedia>> GetAllSocialMedia(const ListQuery& q);
// Every stored link of the user (service id); empty, never absent, when none or on failure.
std::vector<SocialMedia> GetAllSocialMediaByQvxId(std::int64_t qvx_user_id);
Status UpdateSocialMediaById(const SocialMedia& row);
Status DeleteSocialMedia(std::int64_t id);
// Overwrites the row of the same ServerId or inserts the given row. The row goes to the
// given owner (when one is given): a link belongs to the user whose list carries it, so no
// contact shows another person's verified profile.
void InsertOrUpdateSocialMedia(SocialMedia row);
// Drops the user's rows whose ServerId is not listed, then writes each listed link in
// order; store failures are not reported.
void SyncSocialMedias(std::int64_t qvx_user_id, const std::vector<SocialMediaLink>& links);

}  // namespace qvx::store
