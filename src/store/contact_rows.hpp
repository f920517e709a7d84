#pragma once
// Writes and look-ups of the contact mirror and the address-book tracks.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/value.hpp"

namespace qvx::store {

// The user's (service id) track of the address-book entry marked deleted and not invited;
// returns the rows changed.
Result<std::int64_t> MarkAddressBookContactTrackDeleted(std::int64_t qvx_id, const std::string& address);
// The track marked not invited; returns the rows changed.
Result<std::int64_t> MarkAddressBookContactTrackNotInvited(std::int64_t qvx_id, const std::string& address);

// Whether someone (service id) has rows of a user who signs in here: settings, a stored
// sign-in or a private key. A failed look-up counts as found.
bool HasLocalUserRows(std::int64_t qvx_id);

// The relations of a user (local id): the contact's local id, service id and relation.
struct ContactRelation {
  std::int64_t id = 0;
  std::int64_t qvx_id = 0;
  std::string status;
};
Result<std::vector<ContactRelation>> GetContactRelations(std::int64_t user_id);
// The service ids of the users other than `user_id` that have the contact (local ids).
Result<std::vector<std::int64_t>> GetOtherRelatedUserQvxIds(std::int64_t contact_id, std::int64_t user_id);
// The users both of them (local ids) call a friend: id, qvx_id, first_name, last_name,
// primary_email_address.
Result<QueryResult> GetMutualFriendRows(std::int64_t user_id, std::int64_t contact_id);

}  // namespace qvx::store
