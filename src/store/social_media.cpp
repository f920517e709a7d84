// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/social_media.hpp"

#include <algorithm>

namespace qvx::store {

const Table<SocialMedia>& SocialMedia::Schema() {
  using S = SocialMedia;
  static const Table<S> table("social_media", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, ServerId),
      QVX_FIELD(S, QvxUserId),
      QVX_FIELD(S, ProfileUrl).Size(128),
      QVX_FIELD(S, SiteType).Size(128),
  }, {Index({"qvx_user_id"})});
  return table;
}

Result<std::vector<SocialMedia>> GetAllSocialMedia(const ListQuery& q) { return List<SocialMedia>(q); }

void InsertOrUpdateSocialMedia(SocialMedia row) {
  auto existing = GetBy<SocialMedia>({{"ServerId", Value(row.ServerId)}});
  if (existing) {
    existing->ServerId = row.ServerId;
    existing->ProfileUrl = row.ProfileUrl;
    existing->SiteType = row.SiteType;
    (void)UpdateById(*existing);
    return;
  }
  (void)Add(row);
}

void SyncSocialMedias(std::int64_t qvx_user_id, const std::vector<SocialMediaLink>& links) {
  ListQuery q;
  q.query = {{"QvxUserId", Value(qvx_user_id)}};
  q.limit = -1;
  if (auto rows = GetAllSocialMedia(q)) {
    for (const auto& row : *rows) {
      const bool listed = std::any_of(links.begin(), links.end(),
                                      [&](const SocialMediaLink& l) { return l.ServerId == row.ServerId; });
      if (!listed) (void)DeleteById<SocialMedia>(row.Id);
    }
  }
  for (const auto& link : links) {
    SocialMedia row;
    row.ServerId = link.ServerId;
    row.QvxUserId = qvx_user_id;
    row.SiteType = link.SiteType;
    row.ProfileUrl = link.ProfileUrl;
    InsertOrUpdateSocialMedia(std::move(row));
  }
}

}  // namespace qvx::store
