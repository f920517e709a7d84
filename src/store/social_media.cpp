// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/social_media.hpp"

#include <algorithm>

#include "base/log.hpp"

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

Status AddSocialMedia(SocialMedia& row) {
  auto id = Add(row);
  if (!id) return id.error();
  return {};
}
Result<SocialMedia> GetSocialMediaByServerId(std::int64_t server_id) {
  return GetBy<SocialMedia>({{"ServerId", Value(server_id)}});
}
Result<std::vector<SocialMedia>> GetAllSocialMedia(const ListQuery& q) { return List<SocialMedia>(q); }
std::vector<SocialMedia> GetAllSocialMediaByQvxId(std::int64_t qvx_user_id) {
  ListQuery q;
  q.query = {{"QvxUserId", Value(qvx_user_id)}};
  q.limit = -1;
  auto rows = GetAllSocialMedia(q);
  if (!rows) return {};
  return std::move(*rows);
}
Status UpdateSocialMediaById(const SocialMedia& row) { return UpdateById(row); }
Status DeleteSocialMedia(std::int64_t id) { return DeleteById<SocialMedia>(id); }

void InsertOrUpdateSocialMedia(SocialMedia row) {
  // The look-up and the write hold the write lock together, so two threads storing the same
  // link leave one row.
  auto s = JoinOrBeginTransaction([&]() -> Status {
    auto existing = GetSocialMediaByServerId(row.ServerId);
    Status written;
    if (existing) {
      if (row.QvxUserId != 0) existing->QvxUserId = row.QvxUserId;
      existing->ServerId = row.ServerId;
      existing->ProfileUrl = row.ProfileUrl;
      existing->SiteType = row.SiteType;
      written = UpdateById(*existing);
    } else if (auto id = Add(row); !id) {
      written = id.error();
    }
    return written;
  });
  if (!s) base::log::Error("InsertOrUpdateSocialMedia", row.ServerId, s.error().message);
}

void SyncSocialMedias(std::int64_t qvx_user_id, const std::vector<SocialMediaLink>& links) {
  // One transaction: a reader sees the user's links before or after, never half replaced. A
  // row that cannot be written is logged and the others still go.
  auto s = InTransaction([&]() -> Status {
    for (const auto& row : GetAllSocialMediaByQvxId(qvx_user_id)) {
      const bool listed = std::any_of(links.begin(), links.end(),
                                      [&](const SocialMediaLink& l) { return l.ServerId == row.ServerId; });
      if (listed) continue;
      if (auto d = DeleteById<SocialMedia>(row.Id); !d) base::log::Error("SyncSocialMedias", row.Id, d.error().message);
    }
    for (const auto& link : links) {
      base::log::Debug("SyncSocialMedias link", link.ServerId, link.SiteType, link.ProfileUrl);
      SocialMedia row;
      row.ServerId = link.ServerId;
      row.QvxUserId = qvx_user_id;
      row.SiteType = link.SiteType;
      row.ProfileUrl = link.ProfileUrl;
      InsertOrUpdateSocialMedia(std::move(row));
    }
    return {};
  });
  if (!s) base::log::Error("SyncSocialMedias", qvx_user_id, s.error().message);
}

}  // namespace qvx::store
