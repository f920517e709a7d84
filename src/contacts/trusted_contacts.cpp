#include "contacts/trusted_contacts.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "contacts/contacts.hpp"
#include "store/db.hpp"
#include "store/friendship.hpp"
#include "store/qvx_user.hpp"

namespace qvx::contacts {

namespace {

// LIKE's own wildcards in the search text match themselves.
std::string ContainsPattern(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

}  // namespace

std::int64_t GetTrustedContactsTotal(std::map<std::string, std::string>& filter, const std::string& trust_level) {
  filter["trust_level"] = trust_level;
  // The tables may be queried before anything wrote them.
  (void)store::EnsureTable(store::QvxUser::Schema().schema());
  (void)store::EnsureTable(store::Friendship::Schema().schema());
  std::string where;
  store::Values args;
  auto add = [&](const std::string& condition) { where += (where.empty() ? " WHERE " : " AND ") + condition; };
  if (auto v = FilterValue(filter, "user_id"); !v.empty()) {
    add("friendship.user_id = ?");
    args.emplace_back(v);
  }
  if (auto v = FilterValue(filter, "friendship_status"); !v.empty()) {
    add("friendship.friendship_status = ?");
    args.emplace_back(v);
  }
  if (auto v = FilterValue(filter, "trust_level"); !v.empty()) {
    add("friendship.trust_level = ?");
    args.emplace_back(v);
  }
  if (auto v = std::string(base::TrimSpace(FilterValue(filter, "q"))); !v.empty()) {
    const std::string pattern = ContainsPattern(v);
    add("((qvx_user.first_name || ' ' || qvx_user.last_name) LIKE ? ESCAPE '\\' OR "
        "qvx_user.primary_email_address LIKE ? ESCAPE '\\' OR "
        "qvx_user.qvx_id IN (SELECT email_account_qvx_user_id FROM email_account "
        "WHERE email_account_email LIKE ? ESCAPE '\\'))");
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
  }
  auto total = store::QueryCount(
      "SELECT COUNT(*) AS total FROM qvx_user INNER JOIN friendship ON qvx_user.id = friendship.friend_user_id" + where,
      args);
  if (!total) {
    base::log::Error("GetTrustedContactsTotal", total.error());
    return 0;
  }
  return *total;
}

}  // namespace qvx::contacts
