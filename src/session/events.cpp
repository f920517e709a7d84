#include "session/events.hpp"

#include "web/hub.hpp"

namespace qvx::session {

using Json = nlohmann::ordered_json;

namespace {

void PublishContent(Json content) {
  web::Event e;  // type, user and time stay zero: the content is all the interface reads
  e.Content = std::move(content);
  web::Publish(std::move(e));
}

Json IdentifierData(const std::string& identifier) {
  Json data = Json::object();
  data["identifier"] = identifier;
  return data;
}

}  // namespace

void PublishEvent(const std::string& kind, Json data) {
  Json content = Json::object();
  content["type"] = kind;
  content["data"] = std::move(data);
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
  Json data = Json::object();
  data["success"] = false;
  data["email_account_id"] = email_account_id;
  data["email_address"] = address;
  data["use_oauth"] = use_oauth;
  PublishEvent(event::kEmailAuthenticationFailed, std::move(data));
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
  Json data = IdentifierData(identifier);
  data["is_draft"] = is_draft;
  PublishEvent(event::kEmailEncrypted, std::move(data));
}

void BroadcastEmailSetupManual(bool success, const std::string& step) {
  Json data = Json::object();
  data["success"] = success;
  data["type"] = "email_setup";
  data["step"] = step;
  PublishEvent(event::kEmailSetupManual, std::move(data));
}

void BroadcastSyncUid() { PublishEvent(event::kSyncUid, Json::object()); }

void BroadcastSyncPrivateKey() {
  Json data = Json::object();
  data["new_private_key"] = true;
  PublishEvent(event::kSyncPrivateKey, std::move(data));
}

void BroadcastPgpKeyGenerating(const std::string& step) {
  Json data = Json::object();
  data["success"] = true;
  data["step"] = step;
  PublishEvent(event::kPgpKeyGenerating, std::move(data));
}

void BroadcastContacts(Json contacts, std::int64_t fully_trusted, std::int64_t mostly_trusted,
                       std::int64_t requested) {
  Json meta = Json::object();
  meta["fully_trusted"] = fully_trusted;
  meta["mostly_trusted"] = mostly_trusted;
  meta["requested"] = requested;
  Json data = Json::object();
  data["contacts"] = std::move(contacts);
  data["meta"] = std::move(meta);
  PublishEvent(event::kContacts, std::move(data));
}

void BroadcastContactDeleted(std::int64_t contact_id) { PublishEvent(event::kContactDeleted, contact_id); }
void BroadcastContactDeleted(const std::string& address_book_key) {
  PublishEvent(event::kContactDeleted, address_book_key);
}

void BroadcastAddressBookPermissionStatus(int status) {
  Json data = Json::object();
  data["status"] = status;
  data["os"] = "darwin";  // the literal the interface knows
  PublishEvent(event::kAddressBookContactPermissionStatus, std::move(data));
}

}  // namespace qvx::session
