#pragma once
// The objects the interface shows as one line of a folder listing: the message list item
// (one copy in one folder) and the conversation list item (one thread in one folder, shown
// through its newest copy there), and the flags of a whole thread.
//
// Items are JSON objects with sorted keys; "is_"/"has_" keys are the numbers 0 or 1,
// "can_reply_encrypted_email" the one boolean, texts never null. A page is formatted with a
// fixed number of statements whatever its size: the signed-in user and accounts, the content
// records, attachment rows, sender contacts and thread flags are each read once per page.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "store/email.hpp"
#include "store/email_attachment.hpp"
#include "store/folder.hpp"
#include "store/value.hpp"

namespace qvx::reading {

// A selection as the list queries take it: a key counts as present when its value is not null.
using Filters = std::map<std::string, store::Value>;
bool Has(const Filters& f, const std::string& key);

// One row of a thread listing: the thread's columns, then one copy (Email.Id 0 when the row
// carries no message columns).
struct QvxEmailConversationListItem {
  std::int64_t ConversationDbId = 0;
  std::string ConversationIdentifier;
  std::int64_t NumMessages = 0;
  std::string ConversationSubject;
  std::int64_t LatestTimeSent = 0;
  store::QvxEmail Email;

  // A copy whose message fields come from `email`; the thread fields stay.
  QvxEmailConversationListItem CopyQvxEmailData(const store::QvxEmail& email) const;
};

struct QvxEmailConversationListItemMeta {
  int HasAttachments = 0;
  int IsLocked = 0;
  int IsVerified = 0;
  int IsSigned = 0;
  std::int64_t NumMessages = 0;
  std::int64_t NumMessagesTrashed = 0;
  int IsRead = 0;
  int IsFlagged = 0;
  int IsDraft = 0;
  int HasUid = 0;
};

// The thread's flags over all its messages (per Message-ID the copy with the smallest id).
base::Result<QvxEmailConversationListItemMeta> GetQvxEmailConversationMeta(std::int64_t email_account_id,
                                                                           std::int64_t conversation_db_id);
// The same for several threads of one account with one statement; threads without rows absent.
base::Result<std::map<std::int64_t, QvxEmailConversationListItemMeta>> GetQvxEmailConversationMetas(
    std::int64_t email_account_id, const std::vector<std::int64_t>& conversation_db_ids);

// The folder record as the items carry it.
nlohmann::json FolderJson(const store::EmailFolder& folder);

// The message list item; an empty object when the copy has no content record.
nlohmann::json FormatQvxEmail(const store::QvxEmail& email, const store::EmailFolder& folder);
// The conversation list item; the folder's "mail_count" shows `conversation_total`. An empty
// object when no copy or no content record is found.
nlohmann::json FormatQvxEmailConversation(const QvxEmailConversationListItem& item, const store::EmailFolder& folder,
                                          std::uint32_t conversation_total);

// Pages: `folders[i]` is the folder row i is shown in. Rows without content are left out
// (the single-item forms above answer an empty object for them).
std::vector<nlohmann::json> FormatQvxEmailPage(const std::vector<store::QvxEmail>& emails,
                                               const std::vector<store::EmailFolder>& folders);
std::vector<nlohmann::json> FormatQvxEmailConversationPage(const std::vector<QvxEmailConversationListItem>& items,
                                                           const std::vector<store::EmailFolder>& folders,
                                                           const std::vector<std::uint32_t>& conversation_totals);

// The list preview of a content record's part files (stripped, clipped), cached by path,
// size and modification time.
std::string PreviewOfPartFiles(const std::string& plain_text_path, const std::string& html_path);

// An attachment as the lists hand it out: its row id and file name; the message view adds
// its own fields to the same record.
nlohmann::json AttachmentJson(const store::EmailAttachment& attachment);

}  // namespace qvx::reading
