/*
 * Gives the contact handlers their common steps: finding the signed-in user, checking that a
 * contact is theirs, reading lists and filters from a request, and shaping JSON answers. OwnRow
 * comes first, since OwnedContact, ListFilter and TrustMeta need its row. For submitted people,
 * FormList gathers the fields by index and FirstInvalid checks the result; SubmitBody turns the
 * service's reply into the body to send.
 */
#include "contacts/api_common.hpp"

#include <charconv>

#include "store/current_signin.hpp"
#include "store/friendship.hpp"
#include "base/text.hpp"

namespace qvx::contacts::api {

// Keys go out in insertion order. Invalid UTF-8 in a value is replaced by the replacement
// character; the default handler would throw.
void SendOrdered(web::Response& res, int status, const Json& body) {
  res.Send(status, "application/json; charset=utf-8",
           body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void NoBody(web::Response& res, int status) { res.Send(status, "", ""); }

void Nothing(web::Request&, web::Response& res) { NoBody(res, 200); }

std::vector<std::string> SplitIds(const std::string& text) { return base::Split(text, ","); }

// No token, an owner id of 0 or less and a failed row lookup all give nothing, so callers cannot
// tell them apart.
std::optional<store::QvxUser> OwnRow() {
  auto token = store::CurrentOauthAccessToken();
  if (!token || token->ResourceOwnerId <= 0) return std::nullopt;
  auto own = store::GetQvxUserByQvxId(token->ResourceOwnerId);
  if (!own) return std::nullopt;
  return *own;
}

// Both ids are local ones. The relation is checked before the row is loaded, so someone else's
// contact looks the same as an unknown id.
std::optional<store::QvxUser> OwnedContact(const store::QvxUser& own, std::int64_t id) {
  if (id <= 0 || !store::GetFriendship(own.Id, id)) return std::nullopt;
  auto contact = store::GetQvxUserById(id);
  if (!contact) return std::nullopt;
  return *contact;
}

Filter ListFilter(const web::Request& req, const store::QvxUser& own) {
  Filter f;
  for (const char* key : {"q", "order_by", "order_dir"}) f[key] = req.Query(key);
  // Taken from the signed-in row and never from the request.
  f["user_id"] = std::to_string(own.Id);
  return f;
}

Json TrustMeta(const store::QvxUser& own, const Filter& filter) {
  Json meta;
  // The requested total writes into the filter it is given, so a shared one would carry its trust
  // and status keys into other counts.
  Filter full = filter, partial = filter, requested = filter;
  meta["fully_trusted"] = GetTrustedContactsTotal(full, "full");
  meta["mostly_trusted"] = GetTrustedContactsTotal(partial, "partial");
  meta["requested"] = GetRequestedContactsTotal(own.Id, requested);
  return meta;
}

namespace {

// "name[12][email]" -> (12, "email"); nothing for any other shape.
std::optional<std::pair<std::uint64_t, std::string>> ListKey(const std::string& key, const std::string& name) {
  // Six is the length of the shortest suffix, "[0][x]"; the check also keeps the index behind the
  // name in range.
  if (key.size() < name.size() + 6 || key.compare(0, name.size(), name) != 0 || key[name.size()] != '[') {
    return std::nullopt;
  }
  const std::size_t index_start = name.size() + 1;
  const std::size_t index_end = key.find(']', index_start);
  if (index_end == std::string::npos || index_end == index_start || index_end + 1 >= key.size() ||
      key[index_end + 1] != '[' || key.back() != ']') {
    return std::nullopt;
  }
  std::uint64_t index = 0;
  // Signs, stray characters and overflow are refused. For "c[12][email]" the first ']' is at 4 and
  // the length is 12, so the field starts at 6 and has 12 - 4 - 3 = 5 characters.
  auto [end, ec] = std::from_chars(key.data() + index_start, key.data() + index_end, index);
  if (ec != std::errc{} || end != key.data() + index_end) return std::nullopt;
  return std::make_pair(index, key.substr(index_end + 2, key.size() - index_end - 3));
}

}  // namespace

std::map<std::uint64_t, FormEntry> FormList(const web::Request& req, const std::string& name) {
  std::map<std::uint64_t, FormEntry> out;
  // The query first, so a body field of the same name wins.
  for (const auto* params : {&req.query, &req.form}) {
    for (const auto& [key, value] : *params) {
      auto k = ListKey(key, name);
      if (!k) continue;
      // Creates the entry even when the field is unknown, so "c[0][x]" alone yields an empty
      // person, which validation then sees.
      auto& entry = out[k->first];
      if (k->second == "email") entry.Email = value;
      if (k->second == "first_name") entry.FirstName = value;
      if (k->second == "last_name") entry.LastName = value;
    }
  }
  return out;
}

std::optional<mime::ValidationError> FirstInvalid(const std::map<std::uint64_t, FormEntry>& entries) {
  std::uint64_t expected = 0;
  for (const auto& [index, entry] : entries) {
    // The map is sorted, so counting along finds gaps: with indexes 0 and 2, the second pass
    // expects 1 and answers with the result for an empty request. An empty map passes.
    if (index != expected) return mime::IsValid(ContactSubmitRequest{});
    ContactSubmitRequest request;
    request.Email = entry.Email;
    if (auto invalid = mime::IsValid(request)) return invalid;
    ++expected;
  }
  return std::nullopt;
}

Json ErrorBody(const std::string& error, const std::string& description) {
  Json j;
  j["error"] = error;
  j["error_description"] = description;
  return j;
}

// A value wins over an error; a reply with neither still gets both error fields, empty.
Json SubmitBody(const service::Reply<service::ContactSubmit>& reply) {
  if (reply.Value) {
    Json j;
    j["submitted"] = reply.Value->Submitted;
    return j;
  }
  if (reply.Error) return ErrorBody(reply.Error->Error, reply.Error->ErrorDescription);
  return ErrorBody("", "");
}

}  // namespace qvx::contacts::api
