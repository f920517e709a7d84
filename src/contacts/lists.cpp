// Contact pages, counts and address suggestions as the interface sees them; the store reads
// them from the contact mirror and the imported address book.
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "contacts/contacts.hpp"
#include "session/events.hpp"
#include "store/contact_lists.hpp"
#include "store/current_signin.hpp"
#include "store/email_account.hpp"
#include "store/qvx_user.hpp"
#include "store/social_media.hpp"

namespace qvx::contacts {

namespace {

using Json = nlohmann::ordered_json;

// Accepts one to 18 decimal digits, so no sign, blank or empty text passes. Every 18-digit number
// fits in 64 bits, while a 19-digit one may not and would make std::stoll throw.
bool Digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 19;
}

// A request's conditions, order and page (LIMIT offset, count: a count that is not a number
// gives an empty page).
store::ContactListFilter ListFilter(const Filter& filter) {
  store::ContactListFilter f;
  f.search = std::string(base::TrimSpace(FilterValue(filter, "q")));
  f.qvx_id = FilterValue(filter, "qvx_id");
  f.email = FilterValue(filter, "email");
  f.primary_email_address = FilterValue(filter, "primary_email_address");
  f.order_by = FilterValue(filter, "order_by");
  f.descending = FilterValue(filter, "order_dir") == "desc";
  const std::string start = FilterValue(filter, "limitstart");
  const std::string limit = FilterValue(filter, "limit");
  // The configured page size holds when limit is empty. A limit of "20" gives 20, while "-5" or
  // "abc" fails Digits and gives 0.
  f.count = base::Config().ContactPageSize;
  if (!limit.empty()) f.count = Digits(limit) ? std::stoll(limit) : 0;
  // A start that is empty or not a number means the first row: start "40" with limit "20" gives
  // offset 40 and count 20, start "x" gives offset 0.
  f.offset = Digits(start) ? std::stoll(start) : std::int64_t{0};
  return f;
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

// Result columns that Rows writes as JSON strings; a column not named here goes out through AsInt.
// A new text column has to be added here, and the status and address must stay, because Rows reads
// them back with a string default and the JSON library throws when the stored value is a number.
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
      // Without text_id the id falls through to the last branch and goes out as a number, which
      // DeleteAddressBookContactForQvxUser relies on when it reads the id back as one.
      if (c == "id" && text_id) {
        j[c] = row[i].AsText();
      } else if (TextColumns().count(c)) {
        j[c] = row[i].AsText();
      } else {
        j[c] = row[i].AsInt();
      }
    }
    // An address-book row gets two empty lists without a query, so both fields are present in each
    // row. Any other row costs two more store calls, 40 for a page of 20.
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

nlohmann::ordered_json GetUserContactsByType(std::int64_t user_id, const std::string& relation,
                                             const Filter& filter) {
  std::optional<std::string> wanted;
  // A non-empty ignore_contact_type leaves `wanted` unset, so the relation argument has no effect;
  // an empty relation without that flag is still handed to the store as a condition.
  if (FilterValue(filter, "ignore_contact_type").empty()) wanted = relation;
  auto r = store::GetUserContactRows(user_id, wanted, ListFilter(filter));
  if (!r) return Json::array();
  return Rows(*r, false);
}

std::int64_t GetTotalUserContactsByType(std::int64_t user_id, const std::string& relation, const Filter& filter) {
  return store::CountUserContacts(user_id, relation, ListFilter(filter)).value_or(0);
}

// Writes into the caller's filter: trust_level and friendship_status keep these values after the
// call, so a caller has to take its other trust totals first, as BroadcastContactResponse does.
std::int64_t GetRequestedContactsTotal(std::int64_t /*unused*/, Filter& filter) {
  filter["trust_level"] = "";
  filter["friendship_status"] = "requested";
  return GetTrustedContactsTotal(filter, "");
}

nlohmann::ordered_json GetContactsIncludingAddressBook(std::int64_t user_id, std::int64_t qvx_id,
                                                       const Filter& filter) {
  auto r = store::GetContactRowsWithAddressBook(user_id, qvx_id, ListFilter(filter));
  if (!r) {
    base::log::Error("GetContactsIncludingAddressBook error", r.error());
    return Json::array();
  }
  return Rows(*r, true);
}

std::int64_t GetTotalContactsIncludingAddressBook(std::int64_t user_id, std::int64_t qvx_id, const Filter& filter) {
  auto total = store::CountContactsWithAddressBook(user_id, qvx_id, ListFilter(filter));
  // A failed count is logged and reported as 0, to go with the empty array the page call gives.
  if (!total) {
    base::log::Error("GetTotalContactsIncludingAddressBook error", total.error());
    return 0;
  }
  return *total;
}

nlohmann::ordered_json GetDeletedAddressBookContacts(std::int64_t user_id, std::int64_t qvx_id, const Filter& filter) {
  auto r = store::GetDeletedAddressBookContactRows(user_id, qvx_id, ListFilter(filter));
  if (!r) {
    base::log::Error("GetDeletedAddressBookContacts error", r.error());
    return Json::array();
  }
  return Rows(*r, true);
}

std::int64_t GetTotalDeletedAddressBookContacts(std::int64_t user_id, std::int64_t qvx_id, const Filter& filter) {
  auto total = store::CountDeletedAddressBookContacts(user_id, qvx_id, ListFilter(filter));
  if (!total) {
    base::log::Error("GetTotalDeletedAddressBookContacts error", total.error());
    return 0;
  }
  return *total;
}

std::vector<EmailAddressLookUp> LookupEmails(const store::QvxUser& user, const Filter& filter) {
  const store::ContactListFilter page = ListFilter(filter);
  std::vector<EmailAddressLookUp> out;
  auto r = store::LookUpContactAddresses(user.Id, user.QvxId, FilterValue(filter, "q"), page.offset, page.count);
  if (!r) return out;
  for (const auto& row : r->rows) out.push_back({row[0].AsText(), row[1].AsText()});
  if (!out.empty()) {
    std::set<std::string> own;
    for (const auto& e : store::GetAllEmailAccountAddressesByQvxId(user.QvxId, user.PrimaryEmailAddress)) {
      if (e.count("email_address")) own.insert(e.at("email_address"));
    }
    for (auto& s : out) {
      // An address of the user's own is shown as "friend" whatever status the store gave it; the
      // comparison is exact, so letter case counts.
      if (own.count(s.PrimaryEmailAddress)) s.QvxUserStatus = "friend";
    }
  }
  return out;
}

void BroadcastContactResponse(const store::QvxUser& contact) {
  const std::int64_t me = store::CurrentQvxUserId();
  // Without a signed-in user or their local row there is nobody to count for, and no event goes
  // out.
  if (me == 0) return;
  auto user = store::GetQvxUserByQvxId(me);
  if (!user) return;
  Filter filter{{"user_id", std::to_string(user->Id)}};
  const auto fully = GetTrustedContactsTotal(filter, "full");
  const auto mostly = GetTrustedContactsTotal(filter, "partial");
  const auto requested = GetRequestedContactsTotal(user->Id, filter);
  // Added after the three counts, so they are taken without it and just the list is narrowed to
  // this contact. The trust_level and friendship_status left over from the last count do not
  // affect the list, as ListFilter does not read them.
  filter["qvx_id"] = std::to_string(contact.QvxId);
  session::BroadcastContacts(GetUserContactsByType(user->Id, contact.QvxUserStatus, filter), fully, mostly,
                             requested);
}

}  // namespace qvx::contacts
