/*
 * Assembles the SQL text of contact pages, counts and address suggestions piece by piece, and runs
 * it through Query or QueryCount. The helpers append conditions to a shared string and their
 * values to a shared Values list, and the public functions combine these pieces. Placeholders are
 * positional, so each value must be appended in the order its "?" appears in the finished
 * statement. Sorting comes after the conditions, and paging comes last. Secure contacts come from
 * qvx_user joined with friendship; address-book entries are shaped into the same columns so that
 * both can share one page.
 */
#include "store/contact_lists.hpp"

#include <map>
#include <utility>

#include "base/text.hpp"
#include "store/address_book_contact.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/friendship.hpp"
#include "store/qvx_user.hpp"
#include "store/recipient.hpp"
#include "store/social_media.hpp"

namespace qvx::store {
namespace {

// LIKE's own wildcards and the escape character match themselves.
std::string ContactLikeEscape(std::string_view text) {
  // A backslash goes before each special character, so "50%_a" becomes "50\%\_a". SQLite has no
  // default escape character, so a LIKE that uses this text must also carry ESCAPE '\'.
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
std::string ContactLikeContains(std::string_view text) { return "%" + ContactLikeEscape(text) + "%"; }

// LIMIT offset, count.
void AddContactPaging(const ContactListFilter& filter, std::string& sql, Values& args) {
  // Must be the last piece added, since LIMIT ends the statement and its two values end the list.
  // The offset comes first: offset 40 with count 20 gives rows 41 to 60. A count of 0, the
  // filter's default, gives no rows.
  sql += " LIMIT ?, ?";
  args.emplace_back(filter.offset);
  args.emplace_back(filter.count);
}

void AddContactSort(const ContactListFilter& filter, bool nocase, std::string& sql) {
  // Column names cannot be bound as values, so the requested order is only a key into this map and
  // its text never reaches the SQL. The first form of each pair is for the direct join, the second
  // for queries wrapped in an outer SELECT. There the qvx_user qualifier is out of scope, so
  // "email" sorts by the bare output column.
  static const std::map<std::string, std::pair<const char*, const char*>> columns = {
      {"first_name", {"first_name", "first_name COLLATE NOCASE"}},
      {"last_name", {"last_name", "last_name COLLATE NOCASE"}},
      {"name", {"full_name", "full_name COLLATE NOCASE"}},
      {"email", {"qvx_user.primary_email_address", "primary_email_address COLLATE NOCASE"}},
  };
  auto it = columns.find(filter.order_by);
  // An unknown or empty order adds no ORDER BY, and the descending flag is then ignored too.
  if (it == columns.end()) return;
  sql += std::string(" ORDER BY ") + (nocase ? it->second.second : it->second.first);
  if (filter.descending) sql += " DESC";
}

// The tables may be queried before anything wrote them.
void EnsureContactTables() {
  (void)EnsureTable(QvxUser::Schema().schema());
  (void)EnsureTable(Friendship::Schema().schema());
  (void)EnsureTable(EmailAccount::Schema().schema());
  (void)EnsureTable(SavedEmailUser::Schema().schema());
  (void)EnsureTable(AddressBookContact::Schema().schema());
  (void)EnsureTable(AddressBookContactTrack::Schema().schema());
  (void)EnsureTable(SocialMedia::Schema().schema());
}

// The columns of a contact row; both parts of the combined page list them in this order.
constexpr const char* kSecureContactColumns =
    "qvx_user.qvx_id AS qvx_id, qvx_user.first_name AS first_name, qvx_user.last_name AS last_name, "
    "qvx_user.primary_email_address AS primary_email_address, qvx_user.avatar_file_name AS avatar_file_name, "
    "qvx_user.avatar_url AS avatar_url, qvx_user.medium_avatar_url AS medium_avatar_url, "
    "qvx_user.is_qvx_user AS is_qvx_user, qvx_user.primary_email_id AS primary_email_id, "
    "qvx_user.qvx_user_status AS qvx_user_status, qvx_user.fully_trusted_by AS fully_trusted_by, "
    "qvx_user.partially_trusts AS partially_trusts, qvx_user.fully_trusts AS fully_trusts, "
    "friendship.user_id AS user_id, friendship.friend_user_id AS friend_user_id, "
    "friendship.server_friend_user_id AS server_friend_id, friendship.invited_at AS invited_at, "
    "friendship.friendship_expires_at AS friendship_expires_at, friendship.accepted_at AS accepted_at, "
    "friendship.ended_at AS ended_at, friendship.blocked_at AS blocked_at, "
    "friendship.requested_at AS requested_at, friendship.trust_level AS trust_level, "
    "friendship.friendship_status AS friendship_status, friendship.num_mutual_contacts AS num_mutual_contacts, "
    "(qvx_user.first_name || ' ' || qvx_user.last_name) AS full_name";

// The search condition on secure contacts (three "?", each a LIKE pattern with "\" escape).
constexpr const char* kSecureContactSearch =
    "((qvx_user.first_name || ' ' || qvx_user.last_name) LIKE ? ESCAPE '\\' OR "
    "qvx_user.primary_email_address LIKE ? ESCAPE '\\' OR "
    "qvx_user.qvx_id IN (SELECT email_account_qvx_user_id FROM email_account "
    "WHERE email_account_email LIKE ? ESCAPE '\\'))";

// The address-book part: `?` are the user's local id, the user's service id (tracks) and the
// user's local id and service id again (exclusions).
std::string AddressBookContactPart(bool deleted) {
  // Constants fill the columns an address-book entry has no data for, in the order of
  // kSecureContactColumns, because UNION pairs columns by position. The status comes from the
  // user's friendship with that address if there is one. Otherwise a track with invited = 1 gives
  // 'invited', and anything else, a missing track included, gives 'not-invited'.
  std::string sql =
      "SELECT 'address_book_contact-' || abc.id AS id, 0 AS qvx_id, abc.first_name AS first_name, "
      "abc.last_name AS last_name, abc.primary_email AS primary_email_address, '' AS avatar_file_name, "
      "'' AS avatar_url, CASE WHEN abc.avatar <> '' THEN '/address_book_avatar/preview/' || abc.id ELSE '' END "
      "AS medium_avatar_url, 0 AS is_qvx_user, 0 AS primary_email_id, 'address_book_contact' AS qvx_user_status, "
      "0 AS fully_trusted_by, 0 AS partially_trusts, 0 AS fully_trusts, 0 AS user_id, 0 AS friend_user_id, "
      "0 AS server_friend_id, 0 AS invited_at, 0 AS friendship_expires_at, 0 AS accepted_at, 0 AS ended_at, "
      "0 AS blocked_at, 0 AS requested_at, '' AS trust_level, "
      "COALESCE((SELECT f.friendship_status FROM friendship f INNER JOIN qvx_user qu ON qu.id = f.friend_user_id "
      "WHERE f.user_id = ? AND qu.primary_email_address = abc.primary_email LIMIT 1), "
      "CASE WHEN t.invited = 1 THEN 'invited' ELSE 'not-invited' END) AS friendship_status, "
      "0 AS num_mutual_contacts, (abc.first_name || ' ' || abc.last_name) AS full_name "
      "FROM address_book_contacts abc ";
  // The removed list needs a track to exist, so it uses an inner join. The normal list must also
  // keep entries the user never marked, so it uses a left join and accepts a null t.id. The user's
  // service id is tested in the ON clause: in WHERE it would drop those unmarked entries.
  sql += deleted ? "INNER JOIN " : "LEFT JOIN ";
  sql += "address_book_contact_tracks t ON t.primary_email = abc.primary_email AND t.qvx_id = ? WHERE ";
  sql += deleted ? "t.deleted = 1" : "(t.id IS NULL OR t.deleted = 0)";
  // Leaves out addresses that already belong to a related user, unless that relation is still
  // 'invited', and the user's own account addresses. An invited person therefore stays on the page
  // as an address-book entry, while the default contact relation hides the matching contact.
  sql +=
      " AND abc.primary_email NOT IN (SELECT qu.primary_email_address FROM qvx_user qu INNER JOIN friendship f "
      "ON f.friend_user_id = qu.id WHERE f.user_id = ? AND f.friendship_status <> 'invited')"
      " AND abc.primary_email NOT IN (SELECT email_account_email FROM email_account "
      "WHERE email_account_qvx_user_id = ?)";
  return sql;
}

void AddAddressBookContactSearch(const ContactListFilter& filter, bool with_email, std::string& sql, Values& args) {
  if (!filter.search.empty()) {
    sql += " AND ((abc.first_name || ' ' || abc.last_name) LIKE ? ESCAPE '\\' OR abc.primary_email LIKE ? ESCAPE '\\')";
    args.emplace_back(ContactLikeContains(filter.search));
    args.emplace_back(ContactLikeContains(filter.search));
  }
  // Both counting functions pass with_email as false, so this condition narrows only the pages.
  if (with_email && !filter.email.empty()) {
    sql += " AND abc.primary_email = ?";
    args.emplace_back(filter.email);
  }
}

// The search, "qvx_id" and "email" conditions on secure contacts.
void AddSecureContactConditions(const ContactListFilter& filter, std::string& sql, Values& args) {
  if (!filter.search.empty()) {
    sql += std::string(" AND ") + kSecureContactSearch;
    // kSecureContactSearch has three placeholders, for the full name, the primary address and the
    // account addresses, and each needs its own copy of the pattern. Adding or removing a LIKE
    // there means changing this loop and the one in CountTrustedContacts.
    for (int i = 0; i < 3; ++i) args.emplace_back(ContactLikeContains(filter.search));
  }
  if (!filter.qvx_id.empty()) {
    sql += " AND qvx_user.qvx_id = ?";
    args.emplace_back(filter.qvx_id);
  }
  if (!filter.email.empty()) {
    sql += " AND qvx_user.qvx_id IN (SELECT email_account_qvx_user_id FROM email_account WHERE email_account_email = ?)";
    args.emplace_back(filter.email);
  }
}

void AddContactRelation(const std::string& relation, std::string& sql, Values& args) {
  if (!relation.empty()) {
    sql += " AND friendship.friendship_status = ?";
    args.emplace_back(relation);
  } else {
    // An empty relation is not "no condition": it selects established contacts by leaving out the
    // three pending or blocked states. A caller that wants every relation must skip this helper,
    // as GetUserContactRows does for a missing optional.
    sql += " AND friendship.friendship_status NOT IN ('invited', 'requested', 'blocked')";
  }
}

// The secure part of the combined page (rows or the (id, address) pairs of the count).
std::string SecureContactPart(bool count, const ContactListFilter& filter, Values& args, std::int64_t user_id) {
  // For rows, the id is cast to text so that it has the same type as the address-book ids in the
  // union: contact 7 becomes '7' beside 'address_book_contact-7'. The two forms cannot collide, so
  // UNION does not merge a contact with an entry. The count needs only the id and address.
  std::string sql = count ? "SELECT qvx_user.id AS id, qvx_user.primary_email_address AS primary_email_address"
                          : std::string("SELECT CAST(qvx_user.id AS TEXT) AS id, ") + kSecureContactColumns;
  sql += " FROM qvx_user INNER JOIN friendship ON qvx_user.id = friendship.friend_user_id WHERE friendship.user_id = ?";
  args.emplace_back(user_id);
  AddContactRelation("", sql, args);
  AddSecureContactConditions(filter, sql, args);
  return sql;
}

std::string AddressBookContactRows(bool deleted, bool with_email, const ContactListFilter& filter, Values& args,
                                   std::int64_t user_id, std::int64_t qvx_id) {
  // The four values below match the part's placeholders in text order: the friendship status
  // subquery, the track join, the exclusion by friendship and the exclusion of own accounts. The
  // search values must follow them, since their conditions are appended at the end.
  std::string sql = AddressBookContactPart(deleted);
  args.emplace_back(user_id);
  args.emplace_back(qvx_id);
  args.emplace_back(user_id);
  args.emplace_back(qvx_id);
  AddAddressBookContactSearch(filter, with_email, sql, args);
  return sql;
}

}  // namespace

Result<QueryResult> GetUserContactRows(std::int64_t user_id, const std::optional<std::string>& relation,
                                       const ContactListFilter& filter) {
  EnsureContactTables();
  // The id stays a plain number here, unlike on the combined page, because no address-book rows
  // are mixed in.
  std::string sql = std::string("SELECT qvx_user.id AS id, ") + kSecureContactColumns +
                    " FROM qvx_user INNER JOIN friendship ON qvx_user.id = friendship.friend_user_id "
                    "WHERE friendship.user_id = ?";
  Values args{Value(user_id)};
  if (relation) AddContactRelation(*relation, sql, args);
  AddSecureContactConditions(filter, sql, args);
  if (!filter.primary_email_address.empty()) {
    sql += " AND qvx_user.primary_email_address = ?";
    args.emplace_back(filter.primary_email_address);
  }
  AddContactSort(filter, false, sql);
  AddContactPaging(filter, sql, args);
  return Query(sql, args);
}

Result<std::int64_t> CountUserContacts(std::int64_t user_id, const std::string& relation,
                                       const ContactListFilter& filter) {
  EnsureContactTables();
  std::string sql =
      "SELECT COUNT(*) AS total FROM qvx_user INNER JOIN friendship ON qvx_user.id = friendship.friend_user_id "
      "WHERE friendship.user_id = ?";
  Values args{Value(user_id)};
  AddContactRelation(relation, sql, args);
  AddSecureContactConditions(filter, sql, args);
  return QueryCount(sql, args);
}

Result<QueryResult> GetContactRowsWithAddressBook(std::int64_t user_id, std::int64_t qvx_id,
                                                  const ContactListFilter& filter) {
  EnsureContactTables();
  Values args;
  // Two statements: the parts bind their values in the order they are built.
  const std::string secure = SecureContactPart(false, filter, args, user_id);
  const std::string book = AddressBookContactRows(false, true, filter, args, user_id, qvx_id);
  // The outer SELECT makes the sort and the page apply to the merged rows rather than to one part,
  // and exposes the output names that the case-insensitive sort uses.
  std::string sql = "SELECT * FROM (" + secure + " UNION " + book + ")";
  AddContactSort(filter, true, sql);
  AddContactPaging(filter, sql, args);
  return Query(sql, args);
}

Result<std::int64_t> CountContactsWithAddressBook(std::int64_t user_id, std::int64_t qvx_id,
                                                  const ContactListFilter& filter) {
  EnsureContactTables();
  Values args;
  std::string secure = SecureContactPart(true, filter, args, user_id);
  // UNION needs the same number of columns on both sides, so the full address-book row is cut down
  // to the id and address that the secure part selects. As on the page, the secure part is built
  // first to keep the values in order.
  std::string book = "SELECT id, primary_email_address FROM (" +
                     AddressBookContactRows(false, false, filter, args, user_id, qvx_id) + ")";
  return QueryCount("SELECT COUNT(*) AS total FROM (" + secure + " UNION " + book + ")", args);
}

Result<QueryResult> GetDeletedAddressBookContactRows(std::int64_t user_id, std::int64_t qvx_id,
                                                     const ContactListFilter& filter) {
  EnsureContactTables();
  Values args;
  // This call fills args while it builds the text, so the paging values added below land after
  // them.
  std::string sql = "SELECT * FROM (" + AddressBookContactRows(true, true, filter, args, user_id, qvx_id) + ")";
  AddContactSort(filter, true, sql);
  AddContactPaging(filter, sql, args);
  return Query(sql, args);
}

Result<std::int64_t> CountDeletedAddressBookContacts(std::int64_t user_id, std::int64_t qvx_id,
                                                     const ContactListFilter& filter) {
  EnsureContactTables();
  Values args;
  return QueryCount(
      "SELECT COUNT(*) AS total FROM (" + AddressBookContactRows(true, false, filter, args, user_id, qvx_id) + ")",
      args);
}

Result<QueryResult> LookUpContactAddresses(std::int64_t user_id, std::int64_t qvx_id, const std::string& text,
                                           std::int64_t offset, std::int64_t count) {
  EnsureContactTables();
  // For the text "an_" the patterns are "an\_%" and "%an\_%". Addresses are matched by prefix,
  // names and personal strings anywhere. An empty text turns them into "%" and "%%", which match
  // any non-null value.
  const std::string prefix = ContactLikeEscape(base::TrimSpace(text)) + "%";
  const std::string contains = ContactLikeContains(text);
  // This subquery is pasted into the statement twice, and each copy needs its own user_id value.
  const std::string friends =
      "SELECT qu.qvx_id FROM qvx_user qu INNER JOIN friendship f ON f.friend_user_id = qu.id "
      "WHERE f.user_id = ? AND f.friendship_status = 'friend'";
  // The first part takes addresses of the user and friends, the second stored correspondents not
  // already covered by the first. The third takes address-book entries, leaving out the primary
  // address of anyone with a friendship row, whatever its status, and the user's own addresses.
  std::string sql =
      "SELECT ea.email_account_email AS primary_email_address, qu.qvx_user_status AS qvx_user_status "
      "FROM email_account ea INNER JOIN qvx_user qu ON qu.qvx_id = ea.email_account_qvx_user_id "
      "WHERE (ea.email_account_email LIKE ? ESCAPE '\\' OR ea.email_account_personal_string LIKE ? ESCAPE '\\') "
      "AND (qu.qvx_id = ? OR qu.qvx_id IN (" + friends + "))"
      " UNION "
      "SELECT s.email_address, 'stored' FROM saved_email_user s WHERE s.qvx_user_id = ? "
      "AND s.email_address LIKE ? ESCAPE '\\' AND s.email_address NOT IN (SELECT email_account_email "
      "FROM email_account WHERE email_account_qvx_user_id = ? OR email_account_qvx_user_id IN (" + friends + "))"
      " UNION "
      "SELECT abc.primary_email, 'address_book_contact' FROM address_book_contacts abc "
      "WHERE abc.primary_email NOT IN (SELECT qu.primary_email_address FROM qvx_user qu INNER JOIN friendship f "
      "ON f.friend_user_id = qu.id WHERE f.user_id = ?) "
      "AND abc.primary_email NOT IN (SELECT email_account_email FROM email_account WHERE email_account_qvx_user_id = ?) "
      "AND (abc.primary_email LIKE ? ESCAPE '\\' OR (abc.first_name || ' ' || abc.last_name) LIKE ? ESCAPE '\\')";
  // Twelve values for twelve placeholders, four for each part of the union in turn. Any condition
  // added or moved above needs the same change here.
  Values args{Value(prefix),  Value(contains), Value(qvx_id), Value(user_id), Value(qvx_id), Value(prefix),
              Value(qvx_id),  Value(user_id),  Value(user_id), Value(qvx_id), Value(prefix), Value(contains)};
  // The limit follows the last part and so applies to the whole union. There is no ORDER BY, so
  // the order of suggestions is not fixed.
  sql += " LIMIT ?, ?";
  args.emplace_back(offset);
  args.emplace_back(count);
  return Query(sql, args);
}

Result<std::int64_t> CountTrustedContacts(const TrustedContactFilter& filter) {
  (void)EnsureTable(QvxUser::Schema().schema());
  (void)EnsureTable(Friendship::Schema().schema());
  std::string where;
  Values args;
  // The first condition opens the WHERE clause and later ones join with AND, so any subset of
  // filters gives valid SQL. With only a status and a trust level the result is " WHERE
  // friendship.friendship_status = ? AND friendship.trust_level = ?". With no filter at all, the
  // count covers the relations of all users.
  auto add = [&](const std::string& condition) { where += (where.empty() ? " WHERE " : " AND ") + condition; };
  if (!filter.user_id.empty()) {
    add("friendship.user_id = ?");
    args.emplace_back(filter.user_id);
  }
  if (!filter.friendship_status.empty()) {
    add("friendship.friendship_status = ?");
    args.emplace_back(filter.friendship_status);
  }
  if (!filter.trust_level.empty()) {
    add("friendship.trust_level = ?");
    args.emplace_back(filter.trust_level);
  }
  if (!filter.search.empty()) {
    add(kSecureContactSearch);
    for (int i = 0; i < 3; ++i) args.emplace_back(ContactLikeContains(filter.search));
  }
  return QueryCount(
      "SELECT COUNT(*) AS total FROM qvx_user INNER JOIN friendship ON qvx_user.id = friendship.friend_user_id" + where,
      args);
}

}  // namespace qvx::store
