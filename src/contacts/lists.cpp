// Contact pages, counts and address suggestions, read from the contact mirror and the
// imported address book. Every value is bound; search texts are matched literally.
#include <set>

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "contacts/contacts.hpp"
#include "session/events.hpp"
#include "store/address_book_contact.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/friendship.hpp"
#include "store/qvx_user.hpp"
#include "store/recipient.hpp"
#include "store/social_media.hpp"

namespace qvx::contacts {

namespace {

using Json = nlohmann::ordered_json;

std::string Search(const Filter& filter) { return std::string(base::TrimSpace(FilterValue(filter, "q"))); }

// LIKE's own wildcards and the escape character match themselves.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
std::string Contains(std::string_view text) { return "%" + Escape(text) + "%"; }

bool Digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 19;
}

// LIMIT offset, count: a count that is not a number gives an empty page.
void AddPaging(const Filter& filter, std::string& sql, store::Values& args) {
  const std::string start = FilterValue(filter, "limitstart");
  const std::string limit = FilterValue(filter, "limit");
  std::int64_t count = base::Config().ContactPageSize;
  if (!limit.empty()) count = Digits(limit) ? std::stoll(limit) : 0;
  sql += " LIMIT ?, ?";
  args.emplace_back(Digits(start) ? std::stoll(start) : std::int64_t{0});
  args.emplace_back(count);
}

void AddSort(const Filter& filter, bool nocase, std::string& sql) {
  static const std::map<std::string, std::pair<const char*, const char*>> columns = {
      {"first_name", {"first_name", "first_name COLLATE NOCASE"}},
      {"last_name", {"last_name", "last_name COLLATE NOCASE"}},
      {"name", {"full_name", "full_name COLLATE NOCASE"}},
      {"email", {"qvx_user.primary_email_address", "primary_email_address COLLATE NOCASE"}},
  };
  auto it = columns.find(FilterValue(filter, "order_by"));
  if (it == columns.end()) return;
  sql += std::string(" ORDER BY ") + (nocase ? it->second.second : it->second.first);
  if (FilterValue(filter, "order_dir") == "desc") sql += " DESC";
}

void EnsureTables() {
  (void)store::EnsureTable(store::QvxUser::Schema().schema());
  (void)store::EnsureTable(store::Friendship::Schema().schema());
  (void)store::EnsureTable(store::EmailAccount::Schema().schema());
  (void)store::EnsureTable(store::SavedEmailUser::Schema().schema());
  (void)store::EnsureTable(store::AddressBookContact::Schema().schema());
  (void)store::EnsureTable(store::AddressBookContactTrack::Schema().schema());
  (void)store::EnsureTable(store::SocialMedia::Schema().schema());
}

// The columns of a contact row; both parts of the combined page list them in this order.
constexpr const char* kSecureColumns =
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

// The address-book part: `?` are the user's local id, the user's service id (tracks) and the
// user's local id and service id again (exclusions).
std::string AddressBookPart(bool deleted) {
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
  sql += deleted ? "INNER JOIN " : "LEFT JOIN ";
  sql += "address_book_contact_tracks t ON t.primary_email = abc.primary_email AND t.qvx_id = ? WHERE ";
  sql += deleted ? "t.deleted = 1" : "(t.id IS NULL OR t.deleted = 0)";
  sql +=
      " AND abc.primary_email NOT IN (SELECT qu.primary_email_address FROM qvx_user qu INNER JOIN friendship f "
      "ON f.friend_user_id = qu.id WHERE f.user_id = ? AND f.friendship_status <> 'invited')"
      " AND abc.primary_email NOT IN (SELECT email_account_email FROM email_account "
      "WHERE email_account_qvx_user_id = ?)";
  return sql;
}

void AddAddressBookSearch(const Filter& filter, bool with_email, std::string& sql, store::Values& args) {
  if (auto q = Search(filter); !q.empty()) {
    sql += " AND ((abc.first_name || ' ' || abc.last_name) LIKE ? ESCAPE '\\' OR abc.primary_email LIKE ? ESCAPE '\\')";
    args.emplace_back(Contains(q));
    args.emplace_back(Contains(q));
  }
  if (auto e = FilterValue(filter, "email"); with_email && !e.empty()) {
    sql += " AND abc.primary_email = ?";
    args.emplace_back(e);
  }
}

// The search, "qvx_id" and "email" conditions on secure contacts.
void AddSecureConditions(const Filter& filter, std::string& sql, store::Values& args) {
  if (auto q = Search(filter); !q.empty()) {
    sql += " AND " + SearchCondition();
    for (int i = 0; i < 3; ++i) args.emplace_back(Contains(q));
  }
  if (auto v = FilterValue(filter, "qvx_id"); !v.empty()) {
    sql += " AND qvx_user.qvx_id = ?";
    args.emplace_back(v);
  }
  if (auto v = FilterValue(filter, "email"); !v.empty()) {
    sql += " AND qvx_user.qvx_id IN (SELECT email_account_qvx_user_id FROM email_account WHERE email_account_email = ?)";
    args.emplace_back(v);
  }
}

void AddRelation(const std::string& relation, std::string& sql, store::Values& args) {
  if (!relation.empty()) {
    sql += " AND friendship.friendship_status = ?";
    args.emplace_back(relation);
  } else {
    sql += " AND friendship.friendship_status NOT IN ('invited', 'requested', 'blocked')";
  }
}

Json SocialMediaJson(std::int64_t qvx_id) {
  Json list = Json::array();
  for (const auto& s : store::GetAllSocialMediaByQvxId(qvx_id)) {
    list.push_back({{"Id", s.Id}, {"ServerId", s.ServerId}, {"QvxUserId", s.QvxUserId},
                    {"ProfileUrl", s.ProfileUrl}, {"SiteType", s.SiteType}});
  }
  return list;
}

Json EmailsJson(std::int64_t qvx_id, const std::string& primary) {
  Json list = Json::array();
  for (const auto& e : store::GetAllEmailAccountAddressesByQvxId(qvx_id, primary)) {
    list.push_back({{"email_address", e.count("email_address") ? e.at("email_address") : ""},
                    {"domain", e.count("domain") ? e.at("domain") : ""}});
  }
  return list;
}

const std::set<std::string>& TextColumns() {
  static const std::set<std::string> text = {"first_name",     "last_name",        "primary_email_address",
                                             "avatar_file_name", "avatar_url",     "medium_avatar_url",
                                             "qvx_user_status", "trust_level",     "friendship_status"};
  return text;
}

// Rows as the interface sees them; `text_id` for the combined pages.
Json Rows(const store::QueryResult& r, bool text_id) {
  Json out = Json::array();
  for (const auto& row : r.rows) {
    Json j = Json::object();
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
      const auto& c = r.columns[i];
      if (c == "full_name") continue;
      if (c == "id" && text_id) {
        j[c] = row[i].AsText();
      } else if (TextColumns().count(c)) {
        j[c] = row[i].AsText();
      } else {
        j[c] = row[i].AsInt();
      }
    }
    if (j.value("qvx_user_status", "") == "address_book_contact") {
      j["emails"] = Json::array();
      j["social_medias"] = Json::array();
    } else {
      const std::int64_t qvx_id = j.value("server_friend_id", std::int64_t{0});
      j["emails"] = EmailsJson(qvx_id, j.value("primary_email_address", ""));
      j["social_medias"] = SocialMediaJson(qvx_id);
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

std::string SearchCondition() {
  return "((qvx_user.first_name || ' ' || qvx_user.last_name) LIKE ? ESCAPE '\\' OR "
         "qvx_user.primary_email_address LIKE ? ESCAPE '\\' OR "
         "qvx_user.qvx_id IN (SELECT email_account_qvx_user_id FROM email_account "
         "WHERE email_account_email LIKE ? ESCAPE '\\'))";
}

nlohmann::ordered_json GetUserContactsByType(std::int64_t user_id, const std::string& relation,
                                             const Filter& filter) {
  EnsureTables();
  std::string sql = std::string("SELECT qvx_user.id AS id, ") + kSecureColumns +
                    " FROM qvx_user INNER JOIN friendship ON qvx_user.id = friendship.friend_user_id "
                    "WHERE friendship.user_id = ?";
  store::Values args{store::Value(user_id)};
  if (FilterValue(filter, "ignore_contact_type").empty()) AddRelation(relation, sql, args);
  AddSecureConditions(filter, sql, args);
  if (auto v = FilterValue(filter, "primary_email_address"); !v.empty()) {
    sql += " AND qvx_user.primary_email_address = ?";
    args.emplace_back(v);
  }
  AddSort(filter, false, sql);
  AddPaging(filter, sql, args);
  auto r = store::Query(sql, args);
  if (!r) return Json::array();
  return Rows(*r, false);
}

std::int64_t GetTotalUserContactsByType(std::int64_t user_id, const std::string& relation, const Filter& filter) {
  EnsureTables();
  std::string sql =
      "SELECT COUNT(*) AS total FROM qvx_user INNER JOIN friendship ON qvx_user.id = friendship.friend_user_id "
      "WHERE friendship.user_id = ?";
  store::Values args{store::Value(user_id)};
  AddRelation(relation, sql, args);
  AddSecureConditions(filter, sql, args);
  return store::QueryCount(sql, args).value_or(0);
}

std::int64_t GetRequestedContactsTotal(std::int64_t /*unused*/, Filter& filter) {
  filter["trust_level"] = "";
  filter["friendship_status"] = "requested";
  return GetTrustedContactsTotal(filter, "");
}

namespace {

// The secure part of the combined page (rows or the (id, address) pairs of the count).
std::string SecurePart(bool count, const Filter& filter, store::Values& args, std::int64_t user_id) {
  std::string sql = count ? "SELECT qvx_user.id AS id, qvx_user.primary_email_address AS primary_email_address"
                          : std::string("SELECT CAST(qvx_user.id AS TEXT) AS id, ") + kSecureColumns;
  sql += " FROM qvx_user INNER JOIN friendship ON qvx_user.id = friendship.friend_user_id WHERE friendship.user_id = ?";
  args.emplace_back(user_id);
  AddRelation("", sql, args);
  AddSecureConditions(filter, sql, args);
  return sql;
}

std::string BookPart(bool deleted, bool with_email, const Filter& filter, store::Values& args, std::int64_t user_id,
                     std::int64_t qvx_id) {
  std::string sql = AddressBookPart(deleted);
  args.emplace_back(user_id);
  args.emplace_back(qvx_id);
  args.emplace_back(user_id);
  args.emplace_back(qvx_id);
  AddAddressBookSearch(filter, with_email, sql, args);
  return sql;
}

}  // namespace

nlohmann::ordered_json GetContactsIncludingAddressBook(std::int64_t user_id, std::int64_t qvx_id,
                                                       const Filter& filter) {
  EnsureTables();
  store::Values args;
  // Two statements: the parts bind their values in the order they are built.
  const std::string secure = SecurePart(false, filter, args, user_id);
  const std::string book = BookPart(false, true, filter, args, user_id, qvx_id);
  std::string sql = "SELECT * FROM (" + secure + " UNION " + book + ")";
  AddSort(filter, true, sql);
  AddPaging(filter, sql, args);
  auto r = store::Query(sql, args);
  if (!r) {
    base::log::Error("GetContactsIncludingAddressBook error", r.error());
    return Json::array();
  }
  return Rows(*r, true);
}

std::int64_t GetTotalContactsIncludingAddressBook(std::int64_t user_id, std::int64_t qvx_id, const Filter& filter) {
  EnsureTables();
  store::Values args;
  std::string secure = SecurePart(true, filter, args, user_id);
  std::string book = "SELECT id, primary_email_address FROM (" + BookPart(false, false, filter, args, user_id, qvx_id) + ")";
  auto total = store::QueryCount("SELECT COUNT(*) AS total FROM (" + secure + " UNION " + book + ")", args);
  if (!total) {
    base::log::Error("GetTotalContactsIncludingAddressBook error", total.error());
    return 0;
  }
  return *total;
}

nlohmann::ordered_json GetDeletedAddressBookContacts(std::int64_t user_id, std::int64_t qvx_id, const Filter& filter) {
  EnsureTables();
  store::Values args;
  std::string sql = "SELECT * FROM (" + BookPart(true, true, filter, args, user_id, qvx_id) + ")";
  AddSort(filter, true, sql);
  AddPaging(filter, sql, args);
  auto r = store::Query(sql, args);
  if (!r) {
    base::log::Error("GetDeletedAddressBookContacts error", r.error());
    return Json::array();
  }
  return Rows(*r, true);
}

std::int64_t GetTotalDeletedAddressBookContacts(std::int64_t user_id, std::int64_t qvx_id, const Filter& filter) {
  EnsureTables();
  store::Values args;
  auto total = store::QueryCount(
      "SELECT COUNT(*) AS total FROM (" + BookPart(true, false, filter, args, user_id, qvx_id) + ")", args);
  if (!total) {
    base::log::Error("GetTotalDeletedAddressBookContacts error", total.error());
    return 0;
  }
  return *total;
}

std::vector<EmailAddressLookUp> LookupEmails(const store::QvxUser& user, const Filter& filter) {
  EnsureTables();
  const std::string value = FilterValue(filter, "q");
  const std::string prefix = Escape(base::TrimSpace(value)) + "%";
  const std::string contains = Contains(value);
  const std::string friends =
      "SELECT qu.qvx_id FROM qvx_user qu INNER JOIN friendship f ON f.friend_user_id = qu.id "
      "WHERE f.user_id = ? AND f.friendship_status = 'friend'";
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
  store::Values args{store::Value(prefix),  store::Value(contains), store::Value(user.QvxId), store::Value(user.Id),
                     store::Value(user.QvxId), store::Value(prefix), store::Value(user.QvxId), store::Value(user.Id),
                     store::Value(user.Id),    store::Value(user.QvxId), store::Value(prefix), store::Value(contains)};
  AddPaging(filter, sql, args);
  std::vector<EmailAddressLookUp> out;
  auto r = store::Query(sql, args);
  if (!r) return out;
  for (const auto& row : r->rows) out.push_back({row[0].AsText(), row[1].AsText()});
  if (!out.empty()) {
    std::set<std::string> own;
    for (const auto& e : store::GetAllEmailAccountAddressesByQvxId(user.QvxId, user.PrimaryEmailAddress)) {
      if (e.count("email_address")) own.insert(e.at("email_address"));
    }
    for (auto& s : out) {
      if (own.count(s.PrimaryEmailAddress)) s.QvxUserStatus = "friend";
    }
  }
  return out;
}

void BroadcastContactResponse(const store::QvxUser& contact) {
  const std::int64_t me = store::CurrentQvxUserId();
  if (me == 0) return;
  auto user = store::GetQvxUserByQvxId(me);
  if (!user) return;
  Filter filter{{"user_id", std::to_string(user->Id)}};
  const auto fully = GetTrustedContactsTotal(filter, "full");
  const auto mostly = GetTrustedContactsTotal(filter, "partial");
  const auto requested = GetRequestedContactsTotal(user->Id, filter);
  filter["qvx_id"] = std::to_string(contact.QvxId);
  session::BroadcastContacts(GetUserContactsByType(user->Id, contact.QvxUserStatus, filter), fully, mostly,
                             requested);
}

}  // namespace qvx::contacts
