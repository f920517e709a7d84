/*
 * Runs the fixed SQL statements for address-book tracks, friendships and users, and turns their
 * rows into small results. Each statement binds its arguments as placeholder values. The writes go
 * through Exec and return its row count, while the look-ups go through Query or QueryCount. A
 * failed statement comes back as the error in the Result, except in HasLocalUserRows, which
 * answers a plain bool and takes failure as a yes.
 */
#include "store/contact_rows.hpp"

#include "store/account_settings.hpp"
#include "store/db.hpp"
#include "store/friendship.hpp"
#include "store/oauth_access_token.hpp"
#include "store/pgp_key.hpp"

namespace qvx::store {
namespace {

// A failed check counts as found: keeping a row is the safe mistake.
bool LocalUserRowFound(const char* sql, std::int64_t id) { return QueryCount(sql, {Value(id)}).value_or(1) > 0; }

}  // namespace

// The row itself stays; only its flags change. An address without a track gives 0 rows changed,
// not an error.
Result<std::int64_t> MarkAddressBookContactTrackDeleted(std::int64_t qvx_id, const std::string& address) {
  return Exec("UPDATE address_book_contact_tracks SET deleted = 1, invited = 0 WHERE qvx_id = ? AND primary_email = ?",
              {Value(qvx_id), Value(address)});
}

// Leaves the deleted flag as it is, so a track already marked deleted stays deleted.
Result<std::int64_t> MarkAddressBookContactTrackNotInvited(std::int64_t qvx_id, const std::string& address) {
  return Exec("UPDATE address_book_contact_tracks SET invited = 0 WHERE qvx_id = ? AND primary_email = ?",
              {Value(qvx_id), Value(address)});
}

bool HasLocalUserRows(std::int64_t qvx_id) {
  (void)EnsureTable(AccountSettings::Schema().schema());
  (void)EnsureTable(OauthAccessToken::Schema().schema());
  (void)EnsureTable(PgpKey::Schema().schema());
  // The checks stop at the first hit, and a failed check is a hit too, so false means that all
  // three counts ran and came back 0.
  return LocalUserRowFound("SELECT COUNT(*) AS total FROM account_settings WHERE qvx_account_id = ?", qvx_id) ||
         LocalUserRowFound("SELECT COUNT(*) AS total FROM oauth_access_tokens WHERE resource_owner_id = ?", qvx_id) ||
         LocalUserRowFound(
             "SELECT COUNT(*) AS total FROM pgp_key WHERE pgp_key_qvx_user_id = ? AND key_type = 'private'", qvx_id);
}

Result<std::vector<ContactRelation>> GetContactRelations(std::int64_t user_id) {
  (void)EnsureTable(Friendship::Schema().schema());
  // The inner join drops a friendship whose friend_user_id has no qvx_user row, so the result can
  // be shorter than the user's friendship list.
  auto r = Query(
      "SELECT qvx_user.id, qvx_user.qvx_id, friendship.friendship_status FROM qvx_user INNER JOIN friendship "
      "ON qvx_user.id = friendship.friend_user_id WHERE friendship.user_id = ?",
      {Value(user_id)});
  if (!r) return r.error();
  std::vector<ContactRelation> out;
  for (const auto& row : r->rows) out.push_back({row[0].AsInt(), row[1].AsInt(), row[2].AsText()});
  return out;
}

Result<std::vector<std::int64_t>> GetOtherRelatedUserQvxIds(std::int64_t contact_id, std::int64_t user_id) {
  auto r = Query(
      "SELECT qvx_user.qvx_id FROM friendship INNER JOIN qvx_user ON qvx_user.id = "
      "friendship.user_id WHERE friendship.friend_user_id = ? AND friendship.user_id <> ?",
      {Value(contact_id), Value(user_id)});
  if (!r) return r.error();
  std::vector<std::int64_t> out;
  for (const auto& row : r->rows) out.push_back(row[0].AsInt());
  return out;
}

Result<QueryResult> GetMutualFriendRows(std::int64_t user_id, std::int64_t contact_id) {
  (void)EnsureTable(Friendship::Schema().schema());
  // A user must pass both IN conditions. If user 1 has the friends 2, 3 and 4 and contact 2 has
  // the friends 1 and 3, only 3 is returned.
  return Query(
      "SELECT id, qvx_id, first_name, last_name, primary_email_address FROM qvx_user WHERE "
      "id IN (SELECT friend_user_id FROM friendship WHERE user_id = ? AND friendship_status = 'friend') AND "
      "id IN (SELECT friend_user_id FROM friendship WHERE user_id = ? AND friendship_status = 'friend')",
      {Value(user_id), Value(contact_id)});
}

}  // namespace qvx::store
