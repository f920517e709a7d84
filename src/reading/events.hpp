#pragma once
// Interface events built from stored rows. Every event's content is {"type": kind,
// "data": payload} ("ACCOUNT_DELETED" and "AUTHENTICATION_FAILED" carry no "data"), put on
// the event hub's Publish queue (waiting while it is full). Each helper sends at most one
// event and reports nothing back: a missing row means no event.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/notification.hpp"

namespace qvx::reading {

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
inline constexpr int kKindCount = 26;
}  // namespace event

// {"type": kind, "data": data}.
void PublishEvent(const std::string& kind, nlohmann::json data);
// {"type": kind} alone.
void PublishTypeOnly(const std::string& kind);

// "FOLDER" {"folders": added, "deleted_folders": deleted}.
void BroadcastFolders(const std::vector<store::EmailFolder>& added, const std::vector<store::EmailFolder>& deleted);
// "FOLDER_UPDATE" {"folder"}: with the account's conversation view, as the one below; else the
// folder as stored.
void BroadcastFolderUpdate(const store::EmailAccount& account, const store::EmailFolder& folder);
// "EMAIL_AUTHENTICATION_FAILED" {"success": false, "email_account_id", "email_address", "use_oauth"}.
void BroadcastEmailAuthenticationFailed(std::int64_t email_account_id, const std::string& address, bool use_oauth);
// "FOLDER_UPDATE" {"folder"} whose "mail_count" is the folder's conversation count.
void BroadcastEmailFolderWithConversationTotal(std::int64_t email_account_id, store::EmailFolder folder);
// Sends nothing: the unread badges travel with the folder pages.
void BroadcastUnreadEmailNotification();
// "EMAIL" with the copy's list item; nothing for a missing or deleted copy or a missing folder.
void BroadcastSingleEmail(std::int64_t email_id);
// "EMAILS" with a listing page {"emails", "folder", "meta"} as given.
void BroadcastEmails(nlohmann::json page);
// "CONVERSATION" with the thread's list item in that folder.
void BroadcastSingleConversation(std::int64_t conversation_db_id, std::int64_t folder_id);
// "CONVERSATIONS" with a listing page {"conversations", "folder", "meta"} as given.
void BroadcastConversations(nlohmann::json page);
// "EMAIL_UPDATE" with the copy's flags, or "EMAIL_REMOVE" when the copy is marked deleted.
void BroadcastEmailStatusNotification(const store::QvxEmail& email, const store::QvxEmailData& content);
// "CONVERSATION_UPDATE" with the thread's flags over all its messages and its folders.
void BroadcastEmailConversationStatusNotification(std::int64_t conversation_db_id);
// "EMAIL_REMOVE" with the copy's identifier as a bare text.
void BroadcastEmailRemove(const std::string& identifier);
// "CONVERSATION_REMOVE" with the thread's text key as a bare text.
void BroadcastConversationRemove(const std::string& conversation_key);
// "NOTIFICATIONS" with the one record and the user's totals.
void BroadcastVersionUpdateNotification(const store::QvxNotification& notification);

}  // namespace qvx::reading
