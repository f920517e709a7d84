/*
 * Serves the reading, changing, deleting and marking of in-app notifications. The handlers that
 * touch entries take the user from store::CurrentQvxUserId, and work on a single entry goes
 * through OwnEntry, so a foreign id ends like an unknown one. Ids arrive as text and pass through
 * ParseBasedInt, whose 0 also stands for text it cannot read. Results and error texts leave
 * through Answer and AnswerText, while the two mark routes share Mark and answer with the new
 * unread count.
 */
#include "session/notification_api.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "session/answers.hpp"
#include "store/current_signin.hpp"
#include "store/notification.hpp"
#include "web/form.hpp"

namespace qvx::session {

namespace log = base::log;
using Json = nlohmann::ordered_json;

namespace {

// The not-found text of a single-row read, as the interface knows it.
constexpr const char* kNoRow = "<QuerySeter> no row found";

void Answer(web::Response& response, const Json& body) { SendOrdered(response, 200, body); }
void AnswerText(web::Response& response, const std::string& text) { Answer(response, Json(text)); }

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// NotificationGetAll therefore tests for an empty parameter before it splits.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// The decimal text of an integer, or the fallback.
std::int64_t DecimalOr(const std::string& text, std::int64_t fallback) {
  return web::FormInteger(text).value_or(fallback);
}

// The user's own entry; another user's entry answers as missing.
base::Result<store::QvxNotification> OwnEntry(std::int64_t id, std::int64_t user) {
  auto row = store::GetQvxNotificationById(id);
  if (!row) return row.error();
  if (row->QvxUserId != user) return base::Error::NotFound();
  return row;
}

// Absence gets the fixed text; other store errors pass their own message on.
std::string RowErrorText(const base::Error& e) { return e.IsNotFound() ? kNoRow : e.message; }

// A JSON value fit for a column of this kind; Put refuses anything else.
bool FitsColumn(const nlohmann::json& v, store::ColumnKind kind) {
  // Null fits every kind, because NotificationPut later skips null values. A real column also
  // takes an integer, while an integer column refuses 1.5.
  switch (kind) {
    case store::ColumnKind::kAutoId:
    case store::ColumnKind::kInt:
    case store::ColumnKind::kUint:
      return v.is_number_integer() || v.is_null();
    case store::ColumnKind::kBool:
      return v.is_boolean() || v.is_null();
    case store::ColumnKind::kReal:
      return v.is_number() || v.is_null();
    default:
      return v.is_string() || v.is_null();
  }
}

// Works through the list as far as it can: an id that is unreadable, unknown or foreign is
// skipped, and a failed update is logged without stopping the rest. "3,x,7" marks 3 and 7, since
// "x" parses to 0. The count is taken after the updates, so the answer already reflects them.
void Mark(web::Request& request, web::Response& response, std::int64_t status) {
  const std::int64_t user = store::CurrentQvxUserId();
  for (const auto& item : Split(request.Input("id"), ',')) {
    const std::int64_t id = ParseBasedInt(item);
    if (id == 0) continue;
    auto row = OwnEntry(id, user);
    if (!row) continue;
    row->Status = status;
    if (auto st = store::UpdateQvxNotificationById(*row); !st) log::Error("notification mark failed", id, st.error().message);
  }
  Answer(response, Json{{"total", UnreadNotificationCount(user)}});
}

}  // namespace

// Strips the sign, then the base prefix, then the underscores, and converts what remains. "-0x1F"
// becomes base 16 with digits "1F", so -31; "017" is octal and gives 15; "0b101" gives 5. "1_000"
// gives 0, because without a prefix no underscore is allowed. A second sign, as in "--5", is left
// among the digits and fails the conversion.
std::int64_t ParseBasedInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (text.size() >= 2 && text[0] == '0') {
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so "0X", "0O" and "0B"
    // count as prefixes too.
    const char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base != 10) {
      text.remove_prefix(2);
      prefixed = true;
    } else {
      // A 0 followed by anything else means octal, so "09" gives 0 because 9 is no octal digit. A
      // lone "0" is too short to come here and stays decimal.
      base = 8;
      text.remove_prefix(1);
      prefixed = true;
    }
  }
  std::string digits;
  // An underscore directly after the prefix passes, as in "0x_1F"; one at the end or a doubled one
  // makes the whole text 0.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      // Only between digits, and only where a prefix gave the base.
      if (!prefixed || i + 1 == text.size() || (i > 0 && text[i - 1] == '_')) return 0;
      continue;
    }
    digits.push_back(text[i]);
  }
  if (digits.empty()) return 0;
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The conversion must use up every digit: "12a" stops at the "a" and gives 0, as does a number
  // beyond 64 bits.
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive. A magnitude of 2^63 is returned as
    // the minimum directly, because it does not fit the signed type before the negation.
    if (magnitude > kMax + 1) return 0;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return 0;
  return static_cast<std::int64_t>(magnitude);
}

// A count that fails is taken as 0, so callers have a number to answer with in any case.
std::int64_t UnreadNotificationCount(std::int64_t user) {
  return store::GetAllQvxNotificationTotal({{"Status", store::Value(std::int64_t{0})}, {"QvxUserId", store::Value(user)}})
      .value_or(0);
}

// Builds one store query from the request's parameters, adds the fixed conditions on status and
// owner, and answers with whole rows or, when "fields" is given, with the named fields alone.
void NotificationGetAll(web::Request& request, web::Response& response) {
  const std::int64_t user = store::CurrentQvxUserId();
  store::ListQuery q;
  if (auto fields = request.Input("fields"); !fields.empty()) q.fields = Split(fields, ',');
  if (auto sortby = request.Input("sortby"); !sortby.empty()) q.sortby = Split(sortby, ',');
  if (auto order = request.Input("order"); !order.empty()) q.order = Split(order, ',');
  // A missing, unreadable or zero limit becomes 1000.
  q.limit = DecimalOr(request.Input("limit"), 1000);
  if (q.limit == 0) q.limit = 1000;
  q.offset = std::max<std::int64_t>(0, DecimalOr(request.Input("offset"), 0));
  if (auto query = request.Input("query"); !query.empty()) {
    // Each pair is split at its first colon, so the value may hold more of them: "a.b:1:2" gives
    // the key "a__b" and the value "1:2". The dots become the "__" form that the fixed conditions
    // below use. A pair without a colon ends the request with an empty object.
    for (const auto& pair : Split(query, ',')) {
      const auto colon = pair.find(':');
      if (colon == std::string::npos) return Answer(response, Json::object());
      std::string key = pair.substr(0, colon);
      for (std::size_t at; (at = key.find('.')) != std::string::npos;) key.replace(at, 1, "__");
      q.query.emplace_back(std::move(key), store::Value(pair.substr(colon + 1)));
    }
  }
  // Hidden entries and other users' entries are never listed, whatever the query says.
  std::erase_if(q.query, [](const auto& p) { return p.first == "Status__gt" || p.first == "QvxUserId"; });
  // Greater than -1 drops the entries that NotificationMarkHide set to -1 and keeps unread and
  // read ones. The caller's own conditions were removed after the dots were rewritten, so
  // "Status.gt" was caught as well.
  q.query.emplace_back("Status__gt", store::Value(std::string("-1")));
  q.query.emplace_back("QvxUserId", store::Value(std::to_string(user)));

  Json list = Json::array();
  if (q.fields.empty()) {
    auto rows = store::GetAllQvxNotification(q);
    if (!rows) return AnswerText(response, rows.error().message);
    for (const auto& row : *rows) list.push_back(store::ToJson(row));
  } else {
    auto rows = store::GetAllQvxNotificationFields(q);
    if (!rows) return AnswerText(response, rows.error().message);
    const auto& schema = store::QvxNotification::Schema();
    for (const auto& row : *rows) {
      Json item = Json::object();
      // The schema gives the column's kind, which decides how the value is written. This relies on
      // the store naming only fields the schema knows.
      for (const auto& [name, value] : row) item[name] = store::ValueToJson(value, schema.ByField(name)->schema.kind);
      list.push_back(std::move(item));
    }
  }
  // The total is the length of the list being sent, after limit and offset. The unread count
  // ignores the query and the page, and is not asked for when the list is empty.
  const std::int64_t items = static_cast<std::int64_t>(list.size());
  const std::int64_t unread = items == 0 ? 0 : UnreadNotificationCount(user);
  Answer(response, Json{{"notifications", std::move(list)}, {"meta", {{"total", items}, {"unread_count", unread}}}});
}

// Creates nothing: the route answers 200 with an empty body.
void NotificationPost(web::Request&, web::Response& response) { response.Send(200, "", ""); }

void NotificationGetOne(web::Request& request, web::Response& response) {
  auto row = OwnEntry(ParseBasedInt(request.Param("id")), store::CurrentQvxUserId());
  if (!row) return AnswerText(response, RowErrorText(row.error()));
  Answer(response, Json{{"notification", store::ToJson(*row)}});
}

// Checks the whole body before it reads the row, and the row's owner before it changes anything,
// so a refused request leaves the entry as it was.
void NotificationPut(web::Request& request, web::Response& response) {
  // With exceptions turned off, a text that is not JSON comes back as a discarded value instead of
  // throwing.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return AnswerText(response, "invalid character in the request body: not JSON");
  if (!body.is_object()) return AnswerText(response, "json: cannot unmarshal " + std::string(body.type_name()) + " into a notification");
  std::int64_t id = ParseBasedInt(request.Param("id"));
  // An id in the body takes precedence over the one in the path. The ownership check runs on the
  // id chosen here, so it covers the entry that is really changed. A null id is refused, unlike
  // null in other columns.
  if (auto it = body.find("id"); it != body.end()) {
    if (!it->is_number_integer()) return AnswerText(response, "json: cannot unmarshal " + std::string(it->type_name()) + " into field id");
    id = it->get<std::int64_t>();
  }
  const auto& schema = store::QvxNotification::Schema();
  // A key that matches no column is passed over here and again when the values are set.
  for (const auto& [key, value] : body.items()) {
    const auto* f = schema.ByColumn(key);
    if (f && !FitsColumn(value, f->schema.kind)) {
      return AnswerText(response, "json: cannot unmarshal " + std::string(value.type_name()) + " into field " + key);
    }
  }
  auto row = OwnEntry(id, store::CurrentQvxUserId());
  if (!row) return AnswerText(response, RowErrorText(row.error()));
  // Only the keys the body carries change; the id, the owner and the creation time never do.
  for (const auto& [key, value] : body.items()) {
    // A null passes the type check but leaves its column unchanged.
    if (key == "id" || key == "qvx_user_id" || key == "created_at" || value.is_null()) continue;
    if (const auto* f = schema.ByColumn(key)) f->set(*row, store::JsonToValue(value, f->schema.kind));
  }
  if (auto st = store::UpdateQvxNotificationById(*row); !st) return AnswerText(response, RowErrorText(st.error()));
  AnswerText(response, "OK");
}

void NotificationDelete(web::Request& request, web::Response& response) {
  const std::int64_t id = ParseBasedInt(request.Param("id"));
  // The delete call takes the id alone, so the owner has to be checked before it.
  auto row = OwnEntry(id, store::CurrentQvxUserId());
  if (!row) return AnswerText(response, RowErrorText(row.error()));
  if (auto st = store::DeleteQvxNotification(id); !st) return AnswerText(response, RowErrorText(st.error()));
  AnswerText(response, "OK");
}

// Status 1 is read and stays in the list; -1 is hidden and drops out of it.
void NotificationMarkRead(web::Request& request, web::Response& response) { Mark(request, response, 1); }
void NotificationMarkHide(web::Request& request, web::Response& response) { Mark(request, response, -1); }

}  // namespace qvx::session
