#pragma once
// Interface events: the one envelope every event leaves in, the names of every kind the
// program sends, and the builders of the kinds whose payload needs no stored rows. The kinds
// built from stored rows (folders, messages, conversations, notifications) have their
// builders in reading/events.hpp. Every room sends through these builders, so a kind looks
// the same whichever room sent it.
//
// Each builder puts one event on the hub's Publish queue (waiting while it is full) and
// reports nothing back.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qvx::session {

// The kinds of event the program sends, all of them.
namespace event {
inline constexpr const char* kFolder = "FOLDER";
inline constexpr const char* kFolderUpdate = "FOLDER_UPDATE";
inline constexpr const char* kEmail = "EMAIL";
inline constexpr const char* kEmails = "EMAILS";
inline constexpr const char* kEmailUpdate = "EMAIL_UPDATE";
inline constexpr const char* kEmailRemove = "EMAIL_REMOVE";
inline constexpr const char* kConversation = "CONVERSATION";
inline constexpr const char* kConversations = "CONVERSATIONS";
inline constexpr const char* kConversationUpdate = "CONVERSATION_UPDATE";
inline constexpr const char* kConversationRemove = "CONVERSATION_REMOVE";
inline constexpr const char* kNotifications = "NOTIFICATIONS";
inline constexpr const char* kContacts = "CONTACTS";
inline constexpr const char* kContactDeleted = "CONTACT_DELETED";
inline constexpr const char* kAddressBookContactPermissionStatus = "ADDRESS_BOOK_CONTACT_PERMISSION_STATUS";
inline constexpr const char* kEmailAuthenticationFailed = "EMAIL_AUTHENTICATION_FAILED";
inline constexpr const char* kEmailSendFailed = "EMAIL_SEND_FAILED";
inline constexpr const char* kEmailSent = "EMAIL_SENT";
inline constexpr const char* kDraftSaved = "DRAFT_SAVED";
inline constexpr const char* kEmailApi = "EMAIL_API";
inline constexpr const char* kEmailEncrypted = "EMAIL_ENCRYPTED";
inline constexpr const char* kEmailSetupManual = "EMAIL_SETUP_MANUAL";
inline constexpr const char* kSyncUid = "SYNC_UID";
inline constexpr const char* kSyncPrivateKey = "SYNC_PRIVATE_KEY";
inline constexpr const char* kPgpKeyGenerating = "PGPKEY_GENERATING";
inline constexpr const char* kAccountDeleted = "ACCOUNT_DELETED";
inline constexpr const char* kAuthenticationFailed = "AUTHENTICATION_FAILED";
}  // namespace event

// The envelope: {"data": data, "type": kind}, the event's other fields left zero. Only the
// builders call these.
void PublishEvent(const std::string& kind, nlohmann::ordered_json data);
// {"type": kind} with no "data" member.
void PublishTypeOnly(const std::string& kind);

// "ACCOUNT_DELETED" and "AUTHENTICATION_FAILED": no data.
void BroadcastAccountDeleted();
void BroadcastAuthenticationFailed();
// "EMAIL_AUTHENTICATION_FAILED" {"success": false, "email_account_id", "email_address", "use_oauth"}.
void BroadcastEmailAuthenticationFailed(std::int64_t email_account_id, const std::string& address, bool use_oauth);
// "EMAIL_REMOVE" with the copy's identifier as a bare text.
void BroadcastEmailRemove(const std::string& identifier);
// "CONVERSATION_REMOVE" with the thread's text key as a bare text.
void BroadcastConversationRemove(const std::string& conversation_key);
// {"identifier"} of an outgoing copy: "EMAIL_SENT", "EMAIL_SEND_FAILED", "DRAFT_SAVED", "EMAIL_API".
void BroadcastEmailSent(const std::string& identifier);
void BroadcastEmailSendFailed(const std::string& identifier);
void BroadcastDraftSaved(const std::string& identifier);
void BroadcastEmailApi(const std::string& identifier);
// "EMAIL_ENCRYPTED" {"identifier", "is_draft": true or false}.
void BroadcastEmailEncrypted(const std::string& identifier, bool is_draft);
// "EMAIL_SETUP_MANUAL" {"success", "type": "email_setup", "step"}.
void BroadcastEmailSetupManual(bool success, const std::string& step);
// "SYNC_UID" with an empty object.
void BroadcastSyncUid();
// "SYNC_PRIVATE_KEY" {"new_private_key": true}.
void BroadcastSyncPrivateKey();
// "PGPKEY_GENERATING" {"success": true, "step"}.
void BroadcastPgpKeyGenerating(const std::string& step);
// "CONTACTS" {"contacts": list, "meta": {"fully_trusted", "mostly_trusted", "requested"}}.
void BroadcastContacts(nlohmann::ordered_json contacts, std::int64_t fully_trusted, std::int64_t mostly_trusted,
                       std::int64_t requested);
// "CONTACT_DELETED" with the contact's id (a number) or an address-book entry's key (a text).
void BroadcastContactDeleted(std::int64_t contact_id);
void BroadcastContactDeleted(const std::string& address_book_key);
// "ADDRESS_BOOK_CONTACT_PERMISSION_STATUS" {"status", "os": "darwin"}.
void BroadcastAddressBookPermissionStatus(int status);

}  // namespace qvx::session
