#pragma once
// Conversations (qvx_email_conversations) and their folders
// (qvx_email_conversation_folders: the latest send time per conversation and folder).
#include <cstdint>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct QvxEmailConversation {
  std::int64_t Id = 0;
  std::int64_t EmailAccountId = 0;
  std::string ConversationID;  // the text key "<unique id>-<unix seconds>"
  std::int64_t NumMessages = 0;
  std::string Subject;
  bool HasEncryptedEmail = false;

  static const Table<QvxEmailConversation>& Schema();
};

struct QvxEmailConversationFolder {
  std::int64_t Id = 0;
  std::int64_t ConversationID = 0;  // the conversation's row id
  std::int64_t EmailAccountId = 0;
  std::int64_t FolderId = 0;
  std::int64_t LatestTimeSent = 0;

  static const Table<QvxEmailConversationFolder>& Schema();
};

Result<std::int64_t> AddQvxEmailConversation(QvxEmailConversation& c);
Result<QvxEmailConversation> GetQvxEmailConversationById(std::int64_t id);
Result<QvxEmailConversation> GetQvxEmailConversationByConversationId(const std::string& key);
Result<std::vector<QvxEmailConversation>> GetAllQvxEmailConversation(const ListQuery& q);
Status UpdateQvxEmailConversationById(const QvxEmailConversation& c);
// Adds one to the conversation's message count; false when there is no such conversation.
Result<bool> RaiseQvxEmailConversationCount(std::int64_t id);
// Deletes the row (when it exists) and, in any case, every folder row of that id.
Status DeleteQvxEmailConversation(std::int64_t id);

Result<std::int64_t> AddQvxEmailConversationFolder(QvxEmailConversationFolder& f);
Result<QvxEmailConversationFolder> GetQvxEmailConversationFolderByConversationIdFolderId(std::int64_t account_id,
                                                                                        std::int64_t conversation_id,
                                                                                        std::int64_t folder_id);
Result<std::vector<QvxEmailConversationFolder>> GetAllQvxEmailConversationFolder(const ListQuery& q);
Status UpdateQvxEmailConversationFolderById(const QvxEmailConversationFolder& f);
// One row per (account, conversation, folder); its latest send time never decreases.
Status CreateOrUpdateQvxEmailConversationFolder(const QvxEmailConversationFolder& f);
Status DeleteQvxEmailConversationFolderByConversationId(std::int64_t conversation_id);
Status DeleteQvxEmailConversationFolderByFolderId(std::int64_t folder_id);

// Distinct Message-IDs among the conversation's copies in every folder; 0 on failure.
std::int64_t GetConversationNumMessages(std::int64_t conversation_id);
// Removes the conversation's folder rows whose folder holds no copy of it any more.
Status DeleteEmptyConversationFolders(std::int64_t conversation_id);

// "<20-character unique id>-<unix seconds>".
std::string NewConversationKey();

}  // namespace qvx::store
