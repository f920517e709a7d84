#pragma once
// Helpers shared by the contacts and invitations API handlers (inside the room only).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contacts/contacts.hpp"
#include "mime/validation.hpp"
#include "service/reply.hpp"
#include "store/qvx_user.hpp"
#include "web/http.hpp"

namespace qvx::contacts::api {

using Json = nlohmann::ordered_json;

void SendOrdered(web::Response& res, int status, const Json& body);
void NoBody(web::Response& res, int status);
// The routes kept for the interface that do nothing: 200 with an empty body.
void Nothing(web::Request&, web::Response& res);

// Split at every comma; parts neither trimmed nor dropped; an empty text gives one empty id.
std::vector<std::string> SplitIds(const std::string& text);

// The signed-in user's own row.
std::optional<store::QvxUser> OwnRow();
// The contact of that local id, only when the user has a relation row for it.
std::optional<store::QvxUser> OwnedContact(const store::QvxUser& own, std::int64_t id);

// "q", "order_by" and "order_dir" from the query, and "user_id".
Filter ListFilter(const web::Request& req, const store::QvxUser& own);
// {"fully_trusted", "mostly_trusted", "requested"} on copies of the filter.
Json TrustMeta(const store::QvxUser& own, const Filter& filter);

// One person of a form list "name[i][field]".
struct FormEntry {
  std::string Email;
  std::string FirstName;
  std::string LastName;
};
// The entries present, by index; indexes come from outside, so only present ones exist.
std::map<std::uint64_t, FormEntry> FormList(const web::Request& req, const std::string& name);

struct ContactSubmitRequest {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  std::vector<mime::ValidatedField> ValidationFields() const { return {{"Email", "Email;Required;", Email}}; }
};
// The first entry, in index order, that does not validate; a gap in the numbering counts as
// an entry whose fields are all empty.
std::optional<mime::ValidationError> FirstInvalid(const std::map<std::uint64_t, FormEntry>& entries);
Json ErrorBody(const std::string& error, const std::string& description);

// {"submitted"} on success, else the error record.
Json SubmitBody(const service::Reply<service::ContactSubmit>& reply);

}  // namespace qvx::contacts::api
