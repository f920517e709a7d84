#pragma once
// Relations between a user and other service users (table friendship); the only table that
// names users by their local qvx_user row id.
#include <cstdint>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct Friendship {
  std::int64_t Id = 0;
  std::int64_t UserId = 0;        // local qvx_user id of the owner
  std::int64_t FriendUserId = 0;  // local qvx_user id of the contact
  std::int64_t ServerFriendUserId = 0;
  std::int64_t InvitedAt = 0;
  std::int64_t FriendshipExpiresAt = 0;
  std::int64_t AcceptedAt = 0;
  std::int64_t EndedAt = 0;
  std::string TrustLevel;         // "full" or "partial"
  std::int64_t BlockedAt = 0;
  std::int64_t RequestedAt = 0;
  std::string FriendshipStatus;   // "friend", "invited", "requested", "blocked", ...
  std::int64_t NumMutualContacts = 0;

  static const Table<Friendship>& Schema();
};

Result<std::int64_t> AddFriendship(Friendship& row);
Result<std::vector<Friendship>> GetAllFriendship(const ListQuery& q);
Status UpdateFriendshipById(const Friendship& row);
// The owner's row for the contact (local ids); not found when there is none.
Result<Friendship> GetFriendship(std::int64_t user_id, std::int64_t friend_user_id);
Status DeleteFriendshipById(std::int64_t id);

}  // namespace qvx::store
