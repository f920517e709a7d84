// The contacts API: lists by relation, the combined and removed lists, submitting, deleting,
// trusting and restoring contacts, key checks before a send, suggestions and the address-book
// permission.
#include <algorithm>
#include <limits>
#include <set>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "contacts/address_book.hpp"
#include "contacts/api_common.hpp"
#include "contacts/contacts_api.hpp"
#include "contacts/jobs.hpp"
#include "contacts/marks.hpp"
#include "contacts/refresh.hpp"
#include "contacts/routes.hpp"
#include "contacts/service_calls.hpp"
#include "sending/recipient_keys.hpp"
#include "service/contacts_api.hpp"
#include "service/json_codec.hpp"
#include "service/signin_tokens.hpp"
#include "session/download_links.hpp"
#include "setup/oauth.hpp"
#include "store/address_book_contact.hpp"
#include "store/current_signin.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/installation.hpp"
#include "store/pgp_key.hpp"
#include "store/recipient.hpp"
#include "web/form.hpp"

namespace qvx::contacts::api {

namespace log = base::log;

namespace {

// An id carrying this prefix names an address-book row, so "address_book_contact-12" is entry 12
// of the address book while a plain "12" is a contact row. DeleteOne picks its branch by it, and
// both delete and restore strip it before reading the number.
constexpr const char* kEntryPrefix = "address_book_contact-";
// A quarter of the 64-bit range leaves room for the sums in ContactList: an offset and a requested
// limit, each at most kBig, add up to half the range and cannot overflow.
constexpr std::int64_t kBig = std::numeric_limits<std::int64_t>::max() / 4;

std::int64_t Clamp(std::int64_t v) { return std::clamp(v, -kBig, kBig); }

using TotalFn = std::function<std::int64_t(const store::QvxUser&, const Filter&)>;
using PageFn = std::function<Json(const store::QvxUser&, const Filter&)>;

// Answers a paged list. The caller supplies two functions, one counting and one fetching, and both
// get the same filter, so total and rows follow the same search. The rows are fetched only when
// the count is above zero; an empty list still gets the full meta object, with zero limits. A null
// log_line leaves the total out of the log.
void ContactList(web::Request& req, web::Response& res, const TotalFn& total_of, const PageFn& page_of,
                 const char* log_line) {
  auto own = OwnRow();
  if (!own) return NoBody(res, 403);
  Filter filter = ListFilter(req, *own);
  Json meta = TrustMeta(*own, filter);
  const std::int64_t total = total_of(*own, filter);
  if (log_line) log::Info(log_line, total);
  // A configured size of zero or less becomes 1, because size is a divisor below and a zero would
  // also leave every page at the same offset.
  const std::int64_t size = std::max<std::int64_t>(1, base::Config().ContactPageSize);
  const std::int64_t page = Clamp(web::FormIntegerOrZero(req.Query("page")));
  // This value only moves the reported limit_end and next_page. The query further down asks for
  // size rows whatever is given here.
  const std::int64_t override_end = Clamp(web::FormIntegerOrZero(req.Input(":limit")));
  meta["total"] = total;
  meta["limit_start"] = 0;
  meta["limit_end"] = 0;
  meta["previous_page"] = page > 1;
  meta["next_page"] = false;
  Json contacts = Json::array();
  if (total > 0) {
    // Pages below 2, including a missing page read as 0, start at offset 0. The division tests for
    // overflow before multiplying: with size 20, page 3 gives 20 * 2 = 40, while a page too large
    // for kBig / size is pinned to kBig.
    const std::int64_t offset = page < 2 ? 0 : (page - 1 > kBig / size ? kBig : size * (page - 1));
    meta["limit_start"] = offset + 1;
    // With offset 40, size 20 and total 45, end is 60, which is not below 45, so limit_end becomes
    // 45 and next_page stays false. With total 75 the same page reports limit_end 60 and next_page
    // true.
    const std::int64_t end = offset + (override_end != 0 ? override_end : size);
    if (end < total) {
      meta["limit_end"] = end;
      meta["next_page"] = true;
    } else {
      meta["limit_end"] = total;
    }
    // The query offset counts from 0, whereas meta's limit_start counts from 1, hence 40 here and
    // 41 there.
    filter["limitstart"] = std::to_string(offset);
    filter["limit"] = std::to_string(size);
    contacts = page_of(*own, filter);
  }
  Json out;
  out["contacts"] = std::move(contacts);
  out["meta"] = std::move(meta);
  SendOrdered(res, 200, out);
}

// The outer lambda copies relation because the handler is kept in the registry after this call
// returns. The inner lambdas may capture by reference, since ContactList calls them before it
// returns.
web::Handler RelationList(const std::string& relation) {
  return [relation](web::Request& req, web::Response& res) {
    ContactList(
        req, res,
        [&](const store::QvxUser& own, const Filter& f) { return GetTotalUserContactsByType(own.Id, relation, f); },
        [&](const store::QvxUser& own, const Filter& f) { return GetUserContactsByType(own.Id, relation, f); },
        nullptr);
  };
}

// The counting and fetching functions must cover the same set of rows, or the page limits in meta
// would not fit the list beside them.
void GetAll(web::Request& req, web::Response& res) {
  ContactList(
      req, res,
      [](const store::QvxUser& own, const Filter& f) { return GetTotalContactsIncludingAddressBook(own.Id, own.QvxId, f); },
      [](const store::QvxUser& own, const Filter& f) { return GetContactsIncludingAddressBook(own.Id, own.QvxId, f); },
      "totalContactsWithAddressBook");
}

void GetDeleted(web::Request& req, web::Response& res) {
  ContactList(
      req, res,
      [](const store::QvxUser& own, const Filter& f) { return GetTotalDeletedAddressBookContacts(own.Id, own.QvxId, f); },
      [](const store::QvxUser& own, const Filter& f) { return GetDeletedAddressBookContacts(own.Id, own.QvxId, f); },
      "TotalDeletedAddressBookContacts");
}

// {"meta": {the three trust counters, "total"}}.
Json TrustCounters(const store::QvxUser& own, const Filter& filter, std::int64_t total) {
  Json meta = TrustMeta(own, filter);
  meta["total"] = total;
  Json out;
  out["meta"] = std::move(meta);
  return out;
}

// Passes new contacts on to the service. The entries are validated as a whole first, so one
// invalid entry means none is sent. The caller gets the service's own status and body, and a
// refresh is scheduled after the service call whether or not it succeeded; the two validation
// answers return before that.
void Post(web::Request& req, web::Response& res, std::chrono::milliseconds refresh_delay) {
  const auto entries = FormList(req, "contacts");
  if (entries.empty()) return SendOrdered(res, 401, ErrorBody("validation_error", "No contact found"));
  if (auto invalid = FirstInvalid(entries)) {
    return SendOrdered(res, 401, ErrorBody(invalid->Error, invalid->ErrorDescription));
  }
  std::vector<service::Contact> people;
  for (const auto& [index, e] : entries) people.push_back({e.Email, e.FirstName, e.LastName, ""});
  int status = 0;
  const auto reply = service::SubmitContacts(service::CurrentTokens(), people, status);
  // Handled before the status is looked at, so renewed sign-in data that came with a failed call
  // is kept as well.
  service::KeepRenewed(reply.Renewed);
  const Json body = SubmitBody(reply);
  if (status == 202) {
    log::LogApiResponse("success", "POST", "contacts/", body.dump(), status);
  } else {
    log::LogApiResponse("error", "POST", "contacts/", body.dump(), status);
  }
  SendOrdered(res, status, body);
  ScheduleContactRefresh(refresh_delay);
}

// The id goes to the service as given. The handlers that change a contact differ: they take a
// local row id, check it with OwnedContact and send that row's QvxId.
void GetOne(web::Request& req, web::Response& res) {
  int status = 0;
  const auto reply = service::GetContact(service::CurrentTokens(), web::FormIntegerOrZero(req.Param("id")), status);
  service::KeepRenewed(reply.Renewed);
  if (reply.Value && status == 200) return SendOrdered(res, status, service::ToJson(*reply.Value));
  if (reply.Error) return SendOrdered(res, status, ErrorBody(reply.Error->Error, reply.Error->ErrorDescription));
  // Reached when the reply holds neither an error nor a value with status 200; the service's
  // status is passed on with empty error fields.
  SendOrdered(res, status, ErrorBody("", ""));
}

// Refreshes one contact from the service and broadcasts it. The fetch result is ignored, so the
// answer is 204 even when the fetch brought nothing new.
void SyncIndividual(web::Request& req, web::Response& res) {
  auto own = OwnRow();
  if (!own) return NoBody(res, 403);
  auto contact = OwnedContact(*own, web::FormIntegerOrZero(req.Param("id")));
  if (!contact) return NoBody(res, 404);
  (void)FetchSingleContact(contact->QvxId);
  // The row is read again because the copy in contact dates from before the fetch; broadcasting
  // that one would send the old values.
  if (auto again = store::GetQvxUserById(contact->Id)) BroadcastContactResponse(*again);
  NoBody(res, 204);
}

// One id of a Delete list; false when the request stops here (the answer is written).
bool DeleteOne(const store::QvxUser& own, const std::string& id, web::Response& res) {
  if (id.find(kEntryPrefix) == std::string::npos) {
    // OwnedContact ties the id to this user, so an id that is not among the user's contacts ends
    // in 404 before the service is called.
    auto contact = OwnedContact(own, web::FormIntegerOrZero(id));
    if (!contact) {
      NoBody(res, 404);
      return false;
    }
    int status = 0;
    const auto reply = service::DeleteContact(service::CurrentTokens(), contact->QvxId, status);
    service::KeepRenewed(reply.Renewed);
    const std::string path = "contacts/" + std::to_string(contact->QvxId);
    // The service must confirm with 204 before the local row is touched; otherwise the contact
    // would vanish here while still existing there. The caller sees 404 for any other status, and
    // the log line keeps the real one.
    if (status != 204) {
      NoBody(res, 404);
      log::LogApiResponse("error", "DELETE", path, "", status);
      return false;
    }
    // Only the stored contact is removed; the local copy stays valid, and the next lines still
    // read its QvxId-based path and its email address.
    RemoveContactForUser(own, *contact);
    log::LogApiResponse("success", "DELETE", path, "", status);
    (void)MarkAddressBookContactTrackNotInvitedByPrimaryEmail(own.QvxId, contact->PrimaryEmailAddress);
    return true;
  }
  log::Info("deleting address book contact", id);
  // With the prefix removed, "address_book_contact-12" reads as 12.
  const auto result = DeleteAddressBookContactForQvxUser(own, web::FormIntegerOrZero(base::ReplaceAll(id, kEntryPrefix, "")));
  log::Info("addressBookContactDeletionStatusCode, err", result.status, result.error);
  // An error text is tested before the status, so a failed call is logged with its cause and not
  // just as an unexpected status code. Both end in 404 for the caller.
  if (!result.error.empty()) {
    log::Error("DeleteAddressBookContactForQvxUser error", result.error);
    NoBody(res, 404);
    return false;
  }
  if (result.status != 204) {
    log::Error("DeleteAddressBookContactForQvxUser invalid status code", result.status);
    NoBody(res, 404);
    return false;
  }
  return true;
}

// Works through the ids in order and stops at the first that fails, with the answer already
// written by DeleteOne. Ids before it stay deleted, so a list is not all or nothing.
void Delete(web::Request& req, web::Response& res, std::chrono::milliseconds refresh_delay) {
  auto own = OwnRow();
  if (!own) return NoBody(res, 403);
  for (const auto& id : SplitIds(req.Param("id"))) {
    if (!DeleteOne(*own, id, res)) return;
  }
  ScheduleContactRefresh(refresh_delay);
  const Filter filter = ListFilter(req, *own);
  // Counted after the deletions, so the caller can update its totals without loading the list
  // again.
  SendOrdered(res, 201, TrustCounters(*own, filter, GetTotalContactsIncludingAddressBook(own->Id, own->QvxId, filter)));
}

// Sets the trust level on the service first and in the local row only after a 204, so the two do
// not drift apart on a failure. Any level other than "full" takes the partial path; the routes
// pass just "partial" and "full". The service's status goes back to the caller unchanged, and the
// refresh is scheduled in either case.
void Trust(web::Request& req, web::Response& res, const std::string& level, std::chrono::milliseconds refresh_delay) {
  auto own = OwnRow();
  if (!own) return NoBody(res, 403);
  auto contact = OwnedContact(*own, web::FormIntegerOrZero(req.Param("id")));
  if (!contact) return NoBody(res, 404);
  int status = 0;
  const auto reply = level == "full" ? service::SetFullTrustOnContact(service::CurrentTokens(), contact->QvxId, status)
                                     : service::SetPartialTrustOnContact(service::CurrentTokens(), contact->QvxId, status);
  service::KeepRenewed(reply.Renewed);
  const std::string path = "contacts/" + std::to_string(contact->QvxId) + (level == "full" ? "/trust_full" : "/trust_partial");
  if (status == 204) {
    TrustContact(*own, *contact, level);
    log::LogApiResponse("success", "PUT", path, "", status);
  } else {
    log::LogApiResponse("error", "PUT", path, "", status);
  }
  NoBody(res, status);
  ScheduleContactRefresh(refresh_delay);
}

// The id is a local row id. The checks run from general to specific: an unknown row gives 404, the
// user's own row 401, and a row that is not one of the user's contacts 404 again. Only then are
// the shared contacts and the fingerprint read.
void MutualContacts(web::Request& req, web::Response& res) {
  const std::int64_t n = web::FormIntegerOrZero(req.Param("id"));
  auto own = OwnRow();
  if (!own) return NoBody(res, 404);
  auto contact = store::GetQvxUserById(n);
  if (!contact) return NoBody(res, 404);
  if (contact->Id == own->Id) return NoBody(res, 401);
  // GetQvxUserById finds a row whoever it belongs to, so ownership has to be checked separately
  // before any of its data is sent.
  if (!OwnedContact(*own, n)) return NoBody(res, 404);
  Json mutual = Json::array();
  for (const auto& m : GetMutualContacts(own->Id, n)) {
    Json j;
    j["id"] = m.Id;
    j["qvx_id"] = m.QvxId;
    j["first_name"] = m.FirstName;
    j["last_name"] = m.LastName;
    j["primary_email_address"] = m.PrimaryEmailAddress;
    mutual.push_back(std::move(j));
  }
  auto key = store::GetPgpKeyById(contact->ActivePublicKeyId);
  Json out;
  out["mutual_contacts"] = std::move(mutual);
  // A contact without a stored key still gets a full answer, with an empty fingerprint.
  out["fingerprint"] = key ? key->Fingerprint : "";
  SendOrdered(res, 200, out);
}

// Only queues a CheckContactsTask; the import itself runs later in that job. The 204 therefore
// says nothing about the outcome, and a failure to queue is visible only in the log.
void Sync(web::Request&, web::Response& res) {
  if (auto st = ScheduleCheckContactsTask(store::CurrentQvxUserId()); !st) {
    log::Error("CheckContactsTask queue error", st.error());
  }
  NoBody(res, 204);
}

void Lookup(web::Request& req, web::Response& res) {
  const std::string q(base::TrimSpace(req.Query("q")));
  Json out;
  out["contacts"] = Json::array();
  // A blank or all-space query is answered with an empty list before the user's row is read, so it
  // gives 200 even where a real query would give 403.
  if (q.empty()) return SendOrdered(res, 200, out);
  auto own = OwnRow();
  if (!own) return NoBody(res, 403);
  const Filter filter = {{"q", q}, {"user_id", std::to_string(own->Id)}, {"limitstart", "0"}, {"limit", "25"}};
  for (const auto& row : LookupEmails(*own, filter)) {
    Json j;
    j["primary_email_address"] = row.PrimaryEmailAddress;
    j["qvx_user_status"] = row.QvxUserStatus;
    out["contacts"].push_back(std::move(j));
  }
  SendOrdered(res, 200, out);
}

// The relayed message the user is answering: only a copy in one of the user's own accounts.
std::optional<store::QvxEmail> OwnRelayedMessage(const store::QvxUser& own, const std::string& qvx_message_id) {
  // Every failed step gives the same empty result: no message id, no stored copy, no account, or
  // an account of someone else. Callers cannot tell these apart.
  if (qvx_message_id.empty()) return std::nullopt;
  auto copy = store::GetQvxEmailByQvxMessageId(qvx_message_id);
  if (!copy) return std::nullopt;
  auto account = store::GetEmailAccountById(copy->EmailAccountId);
  // The account's owner is recorded by QvxId, not by the local row Id, so the comparison must use
  // own.QvxId.
  if (!account || account->EmailAccountQvxUserId != own.QvxId) return std::nullopt;
  return *copy;
}

// Tells whether a message to one address can use a public key. A failed lookup gives 404, while a
// lookup that worked but found no key gives has_public_key 0, unless a message id is sent along.
void HasPublicKey(web::Request& req, web::Response& res) {
  const std::string email = req.Query("email");
  const std::string qvx_message_id = req.Query("qvx_message_id");
  if (email.empty()) return NoBody(res, 404);
  auto own = OwnRow();
  if (!own) return NoBody(res, 403);
  auto answer = GetPublicKeyByEmail(&*own, email);
  if (!answer.ok) return NoBody(res, 404);
  std::string key = answer.key;
  // With a message id, the key stored with that message's participant can fill in. On this path a
  // message that is not the user's, or a participant without a key, answers 404 and not 0.
  if (key.empty() && !qvx_message_id.empty()) {
    auto copy = OwnRelayedMessage(*own, qvx_message_id);
    if (!copy) return NoBody(res, 404);
    auto info = GetEmailRecipientInfo(*own, *copy, email);
    if (info.PublicKey.empty()) return NoBody(res, 404);
    key = info.PublicKey;
  }
  Json out;
  out["has_public_key"] = key.empty() ? 0 : 1;
  SendOrdered(res, 200, out);
}

std::vector<std::string> Elements(const std::string& list) {
  // An empty list becomes no elements at all, so no blank recipient can come out of the split.
  return list.empty() ? std::vector<std::string>{} : SplitIds(list);
}

// The recipients of a message being composed, each filed under the lists that hold it as an
// element (not as a substring).
class Filing {
 public:
  Filing(const std::string& to, const std::string& cc, const std::string& bcc)
      : to_(Elements(to)), cc_(Elements(cc)), bcc_(Elements(bcc)) {}

  // The first status filed for an address wins, and later calls for it do nothing. HasPublicKeys
  // depends on this when it files in several passes. An address in both to and cc is added to both
  // lists within the one call, so the early return does not lose the second.
  void File(const std::string& address, const std::string& status) {
    if (!filed_.insert(address).second) return;
    Json entry;
    entry["email_address"] = address;
    entry["qvx_user_status"] = status;
    if (Has(to_, address)) lists_["to"].push_back(entry);
    if (Has(cc_, address)) lists_["cc"].push_back(entry);
    if (Has(bcc_, address)) lists_["bcc"].push_back(entry);
  }
  Json Lists() const { return lists_; }

 private:
  static bool Has(const std::vector<std::string>& list, const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  }
  std::vector<std::string> to_, cc_, bcc_;
  std::set<std::string> filed_;
  // The three arrays exist from the start, so a list with no recipients is sent as an empty array
  // and its name is not missing.
  Json lists_ = {{"to", Json::array()}, {"cc", Json::array()}, {"bcc", Json::array()}};
};

// Decides for each recipient of a draft whether it counts as "friend" or "non_qvx", and whether
// the whole message can be protected. Three passes file the addresses: those with a key from the
// lookup, those whose key comes from the answered message, and then the rest. The order of passes
// also sets the order of entries within each list.
void HasPublicKeys(web::Request& req, web::Response& res) {
  const std::string to = req.Query("to"), cc = req.Query("cc"), bcc = req.Query("bcc");
  const std::string qvx_message_id = req.Query("qvx_message_id");
  Json out;
  out["has_public_key"] = false;
  if (to.empty() && cc.empty() && bcc.empty()) return SendOrdered(res, 200, out);
  std::vector<std::string> given;
  for (const auto* list : {&to, &cc, &bcc}) {
    if (!list->empty()) given.push_back(*list);
  }
  const std::string all = base::Join(given, ",");
  log::Info("allEmailAddresses", all);
  const auto addresses = SplitIds(all);
  auto own = OwnRow();
  if (!own) return NoBody(res, 403);
  auto found = GetPublicKeysByEmails(&*own, addresses);
  // A failed lookup does not end the request. Work goes on with the keys that were found, and the
  // addresses left over can still be settled through the answered message.
  if (!found.ok) log::Error("public key lookup error has_public keys", found.error);
  // A reference, not a copy: keys added further down are seen by has_key and every_key, which look
  // into this same map.
  auto& keys = found.keys;
  log::Info("len(emailsPublicKeyHash) has_public keys", keys.size());
  const auto has_key = [&](const std::string& a) {
    auto it = keys.find(a);
    // An entry with an empty key counts as no key, so being present in the map is not enough.
    return it != keys.end() && !it->second.empty();
  };
  Filing filing(to, cc, bcc);
  for (const auto& a : addresses) {
    if (has_key(a)) filing.File(a, "friend");
  }
  const auto every_key = [&] { return std::all_of(addresses.begin(), addresses.end(), has_key); };
  bool same_recipients = false;
  // The answered message is consulted only while some address lacks a key; otherwise its rows need
  // not be read.
  if (!every_key()) {
    if (auto copy = OwnRelayedMessage(*own, qvx_message_id)) {
      auto data = store::GetQvxEmailDataByMessageId(copy->EmailAccountId, copy->MessageId);
      // Only a symmetrically encrypted parent lets recipients without a key through; for other
      // parents just the participants' stored keys are used.
      const bool protected_parent = data && data->IsSymmetricallyEncrypted();
      std::set<std::string> participants;
      if (protected_parent) {
        for (const auto& r : store::GetEmailRecipientsByMessageId(copy->MessageId)) {
          participants.insert(std::string(base::TrimSpace(r.EmailAddress)));
        }
      }
      bool all_matched = true;
      for (const auto& a : addresses) {
        // Stands before the continue on purpose: addresses that have a key must be participants
        // too. If a has a key but was not in the parent, and b was in it without a key,
        // all_matched turns false and b ends up "non_qvx".
        all_matched = all_matched && protected_parent && participants.count(a) > 0;
        if (has_key(a)) continue;
        auto info = sending::GetEmailRecipientInfoFromEmailsPublicKeyHash(copy, a, {});
        if (!info.PublicKey.empty()) {
          // Storing the key in the map lets the closing every_key count this address as covered.
          keys[a] = info.PublicKey;
          filing.File(a, "friend");
        }
      }
      log::Info("len(emailsPublicKeyHash) has_public keys for qvxMessageId ", qvx_message_id, keys.size());
      same_recipients = protected_parent && all_matched;
      if (protected_parent) log::Info("symmetricParentEmailHasSameRecipients ", same_recipients);
    }
  }
  for (const auto& a : addresses) {
    // Filed last, once same_recipients is known. When it is true, addresses without a key are
    // "friend" as well.
    if (!has_key(a)) filing.File(a, same_recipients ? "friend" : "non_qvx");
  }
  log::Info("totalEmailAddress", addresses.size());
  // every_key runs again here because the map may have grown since the first check. A reply to the
  // same people under a protected parent is true even if some of them have no key.
  out["has_public_key"] = same_recipients || every_key();
  out["email_addresses_data"] = filing.Lists();
  SendOrdered(res, 200, out);
}

// Passes true, where the background jobs pass false for their own runs, and returns the resulting
// value to the caller.
void GetAddressBook(web::Request&, web::Response& res) {
  Json out;
  out["result"] = TriggerContactPermission(true);
  SendOrdered(res, 200, out);
}

void GetAddressBookStatus(web::Request&, web::Response& res) {
  auto settings = store::GetGeneralSettings();
  Json out;
  // Both layers are tested, the store result and the row inside it; if either is absent the answer
  // is 0.
  out["result"] = settings && *settings ? (*settings)->ContactPermissionAllowed : 0;
  SendOrdered(res, 200, out);
}

// Trades the provider's code for a profile and token, saves the grant for this user and then
// starts the address-book import. The steps depend on each other in that order.
void ImportOauthContacts(web::Request& req, web::Response& res) {
  auto own = OwnRow();
  if (!own) return SendOrdered(res, 403, nullptr);
  const std::string provider = req.Input("oauth_service");
  const std::string code = req.Input("oauth_code");
  if (provider.empty() || code.empty()) {
    return SendOrdered(res, 422, ErrorBody("Validation Error", "oauth provider or oauth code is missing"));
  }
  Json out;
  auto profile = setup::GetOauthUserProfileByCode(provider, code);
  if (!profile) {
    // A failed exchange still answers with status 200; the caller can recognise it only by result
    // 0 in the body.
    log::Error("ImportOauthContacts oauth2utils.GetOauthUserProfileByCode error", profile.error());
    store::GeneralSettings row;
    row.ContactPermissionAllowed = 1;
    (void)store::CreateOrUpdateGeneralSettings(row);
    out["result"] = 0;
    return SendOrdered(res, 200, out);
  }
  ProviderGrant grant{profile->token.AccessToken, profile->token.RefreshToken, profile->token.ExpiryUnix()};
  int result = SaveOauthContactPermissionSettings(*own, provider, grant);
  // Runs only when saving returned 1, and its own result then replaces that one. Any other saving
  // result goes to the caller as it is.
  if (result == 1) result = TriggerContactPermission(true);
  out["result"] = result;
  SendOrdered(res, 200, out);
}

// Restoring means deleting the user's mark for the entry's address; the address-book entry itself
// is not changed. The prefix is optional here, since each id is taken as an address-book row. A
// missing entry or mark ends the request with 404, and ids handled before it stay restored.
void RestoreAddressBookContact(web::Request& req, web::Response& res) {
  auto own = OwnRow();
  if (!own) return NoBody(res, 403);
  for (const auto& id : SplitIds(req.Param("id"))) {
    auto entry = store::GetAddressBookContactById(web::FormIntegerOrZero(base::ReplaceAll(id, kEntryPrefix, "")));
    if (!entry) return NoBody(res, 404);
    // The user's own mark: another user's marks on the same address stay.
    store::ListQuery q;
    q.query = {{"QvxId", store::Value(own->QvxId)}, {"PrimaryEmail", store::Value(entry->PrimaryEmail)}};
    q.limit = 1;
    auto tracks = store::GetAllAddressBookContactTrack(q);
    if (!tracks || tracks->empty()) return NoBody(res, 404);
    (void)store::DeleteAddressBookContactTrack(tracks->front().Id);
  }
  const Filter filter = {{"user_id", std::to_string(own->Id)}};
  // The total is that of the removed list, counted after the marks are gone, so it shows how many
  // entries are left there.
  SendOrdered(res, 201, TrustCounters(*own, filter, GetTotalDeletedAddressBookContacts(own->Id, own->QvxId, filter)));
}

}  // namespace

sending::EmailRecipientInfo GetEmailRecipientInfo(const store::QvxUser& user, const std::optional<store::QvxEmail>& parent,
                                                  const std::string& address) {
  // The key is tested, not answer.ok, so a failed lookup falls through to the participant's stored
  // key just as an address without a key does. The third field records that the key came from this
  // first source.
  auto answer = GetPublicKeyByEmail(&user, address);
  if (!answer.key.empty()) return {true, answer.key, "api"};
  return sending::GetEmailRecipientInfoFromEmailsPublicKeyHash(parent, address, {});
}

// The delays are copied into each lambda, because the handlers outlive the reference passed in.
// Fixed paths such as /api/contacts/friends also fit /api/contacts/:id, which is registered
// earlier, so they are reachable only if the registry does not settle for the first match.
void RegisterContactsApi(web::HandlerRegistry& r, const RefreshDelays& delays) {
  const char* c = "ContactsController";
  r.Route("GET", "/api/contacts", c, "GetAll", GetAll);
  r.Route("POST", "/api/contacts", c, "Post",
          [d = delays.submit](web::Request& q, web::Response& s) { Post(q, s, d); });
  r.Route("GET", "/api/contacts/:id", c, "GetOne", GetOne);
  r.Route("PUT", "/api/contacts/:id", c, "Put", Nothing);
  r.Route("DELETE", "/api/contacts/:id", c, "Delete",
          [d = delays.submit](web::Request& q, web::Response& s) { Delete(q, s, d); });
  r.Route("GET", "/api/contacts/friends", c, "GetFriends", RelationList("friend"));
  r.Route("GET", "/api/contacts/invited", c, "GetInvited", RelationList("invited"));
  // The stored relation is spelled with a hyphen while the path has an underscore; the two must
  // not be aligned by editing only one side.
  r.Route("GET", "/api/contacts/not_invited", c, "GetNotInvited", RelationList("not-invited"));
  r.Route("GET", "/api/contacts/requested", c, "GetRequested", RelationList("requested"));
  r.Route("GET", "/api/contacts/blocked", c, "GetBlocked", RelationList("blocked"));
  r.Route("GET", "/api/contacts/deleted", c, "GetDeleted", GetDeleted);
  r.Route("PUT", "/api/contacts/:id/trust_partial", c, "TrustPartial",
          [d = delays.trust](web::Request& q, web::Response& s) { Trust(q, s, "partial", d); });
  r.Route("PUT", "/api/contacts/:id/trust_full", c, "TrustFull",
          [d = delays.trust](web::Request& q, web::Response& s) { Trust(q, s, "full", d); });
  r.Route("GET", "/api/contacts/:id/mutual_contacts", c, "MutualContacts", MutualContacts);
  r.Route("PUT", "/api/contacts/:id/sync_individual", c, "SyncIndividual", SyncIndividual);
  r.Route("PUT", "/api/contacts/:id/restore", c, "RestoreAddressBookContact", RestoreAddressBookContact);
  r.Route("GET", "/api/contacts/sync", c, "Sync", Sync);
  r.Route("GET", "/api/contacts/lookup", c, "Lookup", Lookup);
  r.Route("GET", "/api/contacts/has_public_key", c, "HasPublicKey", HasPublicKey);
  r.Route("GET", "/api/contacts/address_book", c, "GetAddressBook", GetAddressBook);
  r.Route("GET", "/api/contacts/is_address_book_allowed", c, "GetAddressBookStatus", GetAddressBookStatus);
  r.Route("GET", "/api/contacts/has_public_keys", c, "HasPublicKeys", HasPublicKeys);
  r.Route("POST", "/api/contacts/import_oauth_contacts", c, "ImportOauthContacts", ImportOauthContacts);
  r.Route("GET", "/" + std::string(session::kAvatarPreview) + ":id", "AddressBookContactsController", "DisplayAvatar", DisplayAvatar);
}

}  // namespace qvx::contacts::api
