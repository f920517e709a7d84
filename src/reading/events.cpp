/*
 * Turns stored messages, threads, folders and notifications into JSON and publishes them through
 * session::PublishEvent. The helpers that take an id read the row at the moment of sending and
 * stop when it is gone; those that take a record or a finished page send what the caller holds. A
 * folder's mail count is replaced by its conversation count on one path and sent as stored on the
 * other. Nothing is remembered between calls, so a caller has to store its changes before it
 * broadcasts them.
 */
#include "reading/events.hpp"

#include "base/log.hpp"
#include "reading/folder_queries.hpp"
#include "reading/list_items.hpp"
#include "store/conversation.hpp"

namespace qvx::reading {

namespace log = base::log;
using nlohmann::json;
using session::PublishEvent;
namespace event = session::event;

namespace {

// Counts only conversations not marked deleted, within one account. A failed count becomes 0, so
// the folder event still goes out, with a zero counter.
std::uint32_t ConversationCount(const store::EmailFolder& folder, std::int64_t account) {
  auto n = GetAllQvxEmailConversationTotal({{"FolderId", folder.Id}, {"IsDeleted", 0}, {"EmailAccountId", account}});
  return static_cast<std::uint32_t>(n ? *n : 0);
}

// The one builder of "FOLDER_UPDATE".
void PublishFolderUpdate(const store::EmailFolder& folder) {
  PublishEvent(event::kFolderUpdate, json{{"folder", FolderJson(folder)}});
}

}  // namespace

// The folder is taken by value, so overwriting MailCount changes only the copy that is sent and
// not the caller's record.
void BroadcastEmailFolderWithConversationTotal(std::int64_t email_account_id, store::EmailFolder folder) {
  folder.MailCount = ConversationCount(folder, email_account_id);
  PublishFolderUpdate(folder);
}

// Both arrays are present even when a list is empty, so a receiver can read either key without
// testing for it.
void BroadcastFolders(const std::vector<store::EmailFolder>& added, const std::vector<store::EmailFolder>& deleted) {
  json folders = json::array(), gone = json::array();
  for (const auto& f : added) folders.push_back(FolderJson(f));
  for (const auto& f : deleted) gone.push_back(FolderJson(f));
  PublishEvent(event::kFolder, json{{"folders", std::move(folders)}, {"deleted_folders", std::move(gone)}});
}

void BroadcastFolderUpdate(const store::EmailAccount& account, const store::EmailFolder& folder) {
  if (account.ConversationViewEnabled) return BroadcastEmailFolderWithConversationTotal(account.Id, folder);
  PublishFolderUpdate(folder);
}

void BroadcastUnreadEmailNotification() {}

void BroadcastSingleEmail(std::int64_t email_id) {
  auto email = store::GetQvxEmailById(email_id);
  if (!email || email->IsDeleted != 0) return;
  // The list item is formatted together with its folder, so a copy whose folder row is gone cannot
  // be shown and is dropped without a log line.
  auto folder = store::GetEmailFolderById(email->FolderId);
  if (!folder) return;
  json item = FormatQvxEmail(*email, *folder);
  if (item.empty()) return;  // no content record yet: no list item to show
  PublishEvent(event::kEmail, std::move(item));
}

void BroadcastEmails(json page) {
  log::Info("BroadcastEmails", "Started");
  PublishEvent(event::kEmails, std::move(page));
}

// Reuses the listing query of the conversation pages, narrowed to one thread, so the event carries
// the same item a page would. Each early return is logged and sends nothing.
void BroadcastSingleConversation(std::int64_t conversation_db_id, std::int64_t folder_id) {
  auto conversation = store::GetQvxEmailConversationById(conversation_db_id);
  if (!conversation) {
    log::Error("qvxEmailConversation is empty");
    return;
  }
  const std::string label = "BroadcastSingleConversation(" + conversation->ConversationID + ", " +
                            std::to_string(folder_id) + ", " + conversation->Subject + ")";
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder) {
    log::Error(label, "EmailFolder is empty");
    return;
  }
  const auto total = ConversationCount(*folder, folder->FolderEmailAccountId);
  // The thread is matched here by its text ConversationID, not by the row id the function was
  // given; the account and user come from the folder.
  const Filters filters{{"FolderId", folder->Id},
                        {"QvxUserId", folder->QvxUserId},
                        {"IsDeleted", 0},
                        {"EmailAccountId", folder->FolderEmailAccountId},
                        {"ConversationId", conversation->ConversationID}};
  // Offset 0 and limit 1 are enough, because the filter names a single thread and only the first
  // item is sent.
  auto page = GetAllFormattedQvxEmailConversation(filters, {"latest_time_sent"}, {"desc"}, 0, 1, *folder, total, true);
  if (!page || page->empty()) {
    log::Error(label, "QvxEmailConversationList is empty");
    return;
  }
  PublishEvent(event::kConversation, std::move(page->front()));
}

void BroadcastConversations(json page) {
  log::Info("BroadcastConversations", "Started");
  PublishEvent(event::kConversations, std::move(page));
}

void BroadcastEmailStatusNotification(const store::QvxEmail& email, const store::QvxEmailData& content) {
  // Deletion is tested first: a deleted copy must leave the list, and flags for it would be of no
  // use to the receiver.
  if (email.IsDeleted == 1) {
    session::BroadcastEmailRemove(email.Identifier);
    return;
  }
  PublishEvent(event::kEmailUpdate, json{{"identifier", email.Identifier},
                                         {"is_read", email.IsRead},
                                         {"is_flagged", email.IsFlagged},
                                         {"is_signed", content.IsSigned},
                                         {"is_verified", content.IsVerified},
                                         {"has_attachment", content.HasAttachments},
                                         {"is_locked", content.IsEncrypted() ? 1 : 0},
                                         {"has_uid", email.UniqueIdentifier.empty() ? 0 : 1}});
}

// Only these eight keys are written and others in the object stay untouched, so callers may add
// their own before or after.
void SetConversationFlags(json& into, const QvxEmailConversationListItemMeta& meta) {
  into["has_attachments"] = meta.HasAttachments;
  into["is_locked"] = meta.IsLocked;
  into["is_signed"] = meta.IsSigned;
  into["is_verified"] = meta.IsVerified;
  into["num_messages"] = meta.NumMessages;
  into["has_uid"] = meta.HasUid;
  into["is_read"] = meta.IsRead;
  into["is_flagged"] = meta.IsFlagged;
}

void BroadcastEmailConversationStatusNotification(std::int64_t conversation_db_id) {
  const std::string label = "BroadcastEmailConversationStatusNotification(" + std::to_string(conversation_db_id) + ")";
  auto conversation = store::GetQvxEmailConversationById(conversation_db_id);
  if (!conversation) {
    log::Error(label, "qvxEmailConversation is empty");
    return;
  }
  json data = json::object();
  data["identifier"] = conversation->ConversationID;
  // Failing to read the flags does not stop the event: it then carries the identifier and folders
  // without any flag keys, so receivers must not expect them.
  if (auto m = GetQvxEmailConversationMeta(conversation->EmailAccountId, conversation_db_id); !m) {
    log::Error("GetQvxEmailConversationMeta error", m.error().message);
  } else {
    SetConversationFlags(data, *m);
    data["num_messages_trashed"] = m->NumMessagesTrashed;
    data["is_draft"] = m->IsDraft;
  }
  json folders = json::array();
  // Here "ConversationId" is the database row id, unlike the text id used by
  // BroadcastSingleConversation. A failed read leaves the folder list empty.
  auto rows = store::GetQvxEmailFoldersByConversationId(
      {{"ConversationId", conversation_db_id}, {"EmailAccountId", conversation->EmailAccountId}});
  if (rows) {
    for (const auto& f : *rows) folders.push_back(FolderJson(f));
  }
  data["folders"] = std::move(folders);
  PublishEvent(event::kConversationUpdate, std::move(data));
}

void BroadcastNotification(const store::QvxNotification& notification) {
  const std::string user = std::to_string(notification.QvxUserId);
  // The total takes every status above -1 and the unread count only status 0, so a notification
  // with status 1 adds to the total alone. A failed count is sent as 0.
  auto total = store::GetAllQvxNotificationTotal({{"Status__gt", "-1"}, {"QvxUserId", user}});
  auto unread = store::GetAllQvxNotificationTotal({{"Status", "0"}, {"QvxUserId", user}});
  // The record keeps its declared key order, as the notification API answers it; the
  // surrounding objects keep their ascending order.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  // An ordered object writes its keys in the order they are inserted, so "meta" comes before
  // "notification" as long as these two lines keep their order.
  data["meta"] = json{{"total", total ? *total : 0}, {"unread_count", unread ? *unread : 0}};
  data["notification"] = nlohmann::ordered_json::array({store::ToJson(notification)});
  PublishEvent(event::kNotifications, std::move(data));
}

void BroadcastVersionUpdateNotification(const store::QvxNotification& notification) {
  log::Info("BroadcastVersionUpdateNotification.Exec");
  BroadcastNotification(notification);
}

}  // namespace qvx::reading
