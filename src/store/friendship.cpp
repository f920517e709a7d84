// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/friendship.hpp"

namespace qvx::store {

const Table<Friendship>& Friendship::Schema() {
  using S = Friendship;
  // The unique pair index allows one row per owner and contact, so adding the same two ids again
  // returns an error.
  static const Table<S> table("friendship", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, UserId),
      QVX_FIELD(S, FriendUserId),
      QVX_FIELD(S, ServerFriendUserId),
      QVX_FIELD(S, InvitedAt),
      QVX_FIELD(S, FriendshipExpiresAt),
      QVX_FIELD(S, AcceptedAt),
      QVX_FIELD(S, EndedAt),
      QVX_FIELD(S, TrustLevel),
      QVX_FIELD(S, BlockedAt),
      QVX_FIELD(S, RequestedAt),
      QVX_FIELD(S, FriendshipStatus),
      QVX_FIELD(S, NumMutualContacts),
  }, {Index({"user_id"}), Index({"friend_user_id"}), UniqueIndex({"user_id", "friend_user_id"})});
  return table;
}

Result<std::int64_t> AddFriendship(Friendship& row) { return Add(row); }
Result<std::vector<Friendship>> GetAllFriendship(const ListQuery& q) { return List<Friendship>(q); }
// Rewrites every column but the id, so pass a record read in full: a field left at its default
// overwrites the stored value.
Status UpdateFriendshipById(const Friendship& row) { return UpdateById(row); }
// Matches one direction only: the row of owner 1 for contact 2 is not found by asking for owner 2
// and contact 1.
Result<Friendship> GetFriendship(std::int64_t user_id, std::int64_t friend_user_id) {
  return GetBy<Friendship>({{"UserId", Value(user_id)}, {"FriendUserId", Value(friend_user_id)}});
}
Status DeleteFriendshipById(std::int64_t id) { return DeleteById<Friendship>(id); }

}  // namespace qvx::store
