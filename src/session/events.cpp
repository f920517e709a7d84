/*
 * Turns interface events into JSON content objects and hands them to the hub. The Broadcast
 * functions supply the kind and any payload, PublishEvent or PublishTypeOnly adds the envelope,
 * and both end in PublishContent, the one place here that touches the hub. No state is kept
 * between calls. Key order is part of the output: payload objects get ascending keys from Sorted
 * or from the order of insertion, and converting a Sorted value to Json keeps that order.
 */
#include "session/events.hpp"

#include "web/hub.hpp"

namespace qvx::session {

using Json = nlohmann::ordered_json;
// Payload objects of our own making are written with their keys in ascending order, as the
// interface has always received them; stored records keep their declared order.
using Sorted = nlohmann::json;

namespace {

void PublishContent(Json content) {
  web::Event e;  // type, user and time stay zero: the content is all the interface reads
  e.Content = std::move(content);
  web::Publish(std::move(e));
}

// The inner braces matter: nlohmann reads a list of string-first pairs as an object, giving
// {"identifier": "a1"} for "a1". With single braces the result would be the array ["identifier",
// "a1"].
Sorted IdentifierData(const std::string& identifier) { return Sorted{{"identifier", identifier}}; }

}  // namespace

void PublishEvent(const std::string& kind, Json data) {
  Json content = Json::object();
  // Json keeps insertion order, so "data" has to be set before "type" to leave in ascending order.
  content["data"] = std::move(data);
  content["type"] = kind;
  PublishContent(std::move(content));
}

void PublishTypeOnly(const std::string& kind) {
  Json content = Json::object();
  content["type"] = kind;
  PublishContent(std::move(content));
}

void BroadcastAccountDeleted() { PublishTypeOnly(event::kAccountDeleted); }
void BroadcastAuthenticationFailed() { PublishTypeOnly(event::kAuthenticationFailed); }

void BroadcastEmailAuthenticationFailed(std::int64_t email_account_id, const std::string& address, bool use_oauth) {
  // The order written here is not the order sent: Sorted emits email_account_id, email_address,
  // success, use_oauth.
  PublishEvent(event::kEmailAuthenticationFailed, Sorted{{"success", false},
                                                         {"email_account_id", email_account_id},
                                                         {"email_address", address},
                                                         {"use_oauth", use_oauth}});
}

void BroadcastEmailRemove(const std::string& identifier) { PublishEvent(event::kEmailRemove, identifier); }

void BroadcastConversationRemove(const std::string& conversation_key) {
  PublishEvent(event::kConversationRemove, conversation_key);
}

void BroadcastEmailSent(const std::string& identifier) { PublishEvent(event::kEmailSent, IdentifierData(identifier)); }
void BroadcastEmailSendFailed(const std::string& identifier) {
  PublishEvent(event::kEmailSendFailed, IdentifierData(identifier));
}
void BroadcastDraftSaved(const std::string& identifier) { PublishEvent(event::kDraftSaved, IdentifierData(identifier)); }
void BroadcastEmailApi(const std::string& identifier) { PublishEvent(event::kEmailApi, IdentifierData(identifier)); }

void BroadcastEmailEncrypted(const std::string& identifier, bool is_draft) {
  PublishEvent(event::kEmailEncrypted, Sorted{{"identifier", identifier}, {"is_draft", is_draft}});
}

void BroadcastEmailSetupManual(bool success, const std::string& step) {
  // This "type" sits inside "data" and is separate from the envelope's "type", which holds the
  // kind.
  PublishEvent(event::kEmailSetupManual, Sorted{{"success", success}, {"type", "email_setup"}, {"step", step}});
}

// An explicit object() sends {}; a default-made Sorted would go out as null.
void BroadcastSyncUid() { PublishEvent(event::kSyncUid, Sorted::object()); }

void BroadcastSyncPrivateKey() {
  PublishEvent(event::kSyncPrivateKey, Sorted{{"new_private_key", true}});
}

void BroadcastPgpKeyGenerating(const std::string& step) {
  PublishEvent(event::kPgpKeyGenerating, Sorted{{"success", true}, {"step", step}});
}

// The list is passed on as given: an empty array goes out as [], but a default-made Json as null.
void BroadcastContacts(Json contacts, std::int64_t fully_trusted, std::int64_t mostly_trusted,
                       std::int64_t requested) {
  Json data = Json::object();  // "contacts" < "meta"; the contact records keep their order
  data["contacts"] = std::move(contacts);
  data["meta"] = Sorted{{"fully_trusted", fully_trusted}, {"mostly_trusted", mostly_trusted}, {"requested", requested}};
  PublishEvent(event::kContacts, std::move(data));
}

// The overload picks the JSON type: 42 is sent as the number 42, a key as a quoted text.
void BroadcastContactDeleted(std::int64_t contact_id) { PublishEvent(event::kContactDeleted, contact_id); }
void BroadcastContactDeleted(const std::string& address_book_key) {
  PublishEvent(event::kContactDeleted, address_book_key);
}

void BroadcastAddressBookPermissionStatus(int status) {
  // "darwin": the literal the interface knows.
  PublishEvent(event::kAddressBookContactPermissionStatus, Sorted{{"status", status}, {"os", "darwin"}});
}

}  // namespace qvx::session
