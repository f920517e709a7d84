#pragma once
// Interface events built from stored rows, in the envelope of session/events.hpp (which also
// builds the kinds that need no rows). Every room sends these kinds through the helpers
// here, so an event looks the same whichever room sent it. Each helper sends at most one
// event and reports nothing back: a missing row means no event.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reading/list_items.hpp"
#include "session/events.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/notification.hpp"

namespace qvx::reading {

// "FOLDER" {"folders": added, "deleted_folders": deleted}.
void BroadcastFolders(const std::vector<store::EmailFolder>& added, const std::vector<store::EmailFolder>& deleted);
// "FOLDER_UPDATE" {"folder"} of a refreshed counter: with the account's conversation view, as
// the one below; else the folder as stored.
void BroadcastFolderUpdate(const store::EmailAccount& account, const store::EmailFolder& folder);
// "FOLDER_UPDATE" {"folder"} whose "mail_count" is the folder's conversation count, in either
// view (the message synchronisation's announcement).
void BroadcastEmailFolderWithConversationTotal(std::int64_t email_account_id, store::EmailFolder folder);
// Sends nothing: the unread badges travel with the folder pages.
void BroadcastUnreadEmailNotification();
// "EMAIL" with the copy's list item; nothing for a missing or deleted copy, a copy without its
// content record or a missing folder.
void BroadcastSingleEmail(std::int64_t email_id);
// "EMAILS" with a listing page {"emails", "folder", "meta"} as given.
void BroadcastEmails(nlohmann::json page);
// "CONVERSATION" with the thread's list item in that folder.
void BroadcastSingleConversation(std::int64_t conversation_db_id, std::int64_t folder_id);
// "CONVERSATIONS" with a listing page {"conversations", "folder", "meta"} as given.
void BroadcastConversations(nlohmann::json page);
// "EMAIL_UPDATE" with the copy's flags, or "EMAIL_REMOVE" when the copy is marked deleted.
void BroadcastEmailStatusNotification(const store::QvxEmail& email, const store::QvxEmailData& content);
// The thread's flags "has_attachments", "is_locked", "is_signed", "is_verified",
// "num_messages", "has_uid", "is_read" and "is_flagged", as the thread view and the event
// below carry them.
void SetConversationFlags(nlohmann::json& into, const QvxEmailConversationListItemMeta& meta);
// "CONVERSATION_UPDATE" with the thread's flags over all its messages and its folders.
void BroadcastEmailConversationStatusNotification(std::int64_t conversation_db_id);
// "NOTIFICATIONS" {"notification": [the record], "meta": {"total", "unread_count"}}: the record
// as the notification API writes it, the user's totals read now.
void BroadcastNotification(const store::QvxNotification& notification);
// The same for a stored version notification, with its log line.
void BroadcastVersionUpdateNotification(const store::QvxNotification& notification);

// The bare-text kinds, for the callers of this room.
using session::BroadcastConversationRemove;
using session::BroadcastEmailRemove;

}  // namespace qvx::reading
