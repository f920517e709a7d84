#pragma once
// Message copies (table email): one message in one folder of one account.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct QvxEmail {
  std::int64_t Id = 0;
  std::int64_t ConversationID = 0;
  std::string Identifier;
  std::string UniqueIdentifier;
  std::string FromEmailAddress;
  std::string FromPersonalString;
  std::int64_t FolderId = 0;
  std::int64_t EmailAccountId = 0;
  std::int64_t TimeSent = 0;
  std::int64_t ExpiresAt = 0;
  std::int64_t IsRead = 0;
  std::int64_t IsFlagged = 0;
  std::int64_t IsDeleted = 0;
  std::int64_t IsDraft = 0;
  std::int64_t IsDownloaded = 0;
  std::string Subject;
  std::int64_t QvxUserId = 0;
  std::string MessageId;
  std::string QvxMessageId;
  std::int64_t ImapSynchId = 0;
  std::string NonQvxStatus;
  std::int64_t SynchedWithApi = 0;
  bool IsLocal = false;
  std::string InReplyToMessageId;

  static const Table<QvxEmail>& Schema();
};

struct MaxUidResult {
  std::uint32_t MaxUid = 0;
};

Result<std::int64_t> AddQvxEmail(QvxEmail& e);
Result<QvxEmail> GetQvxEmailById(std::int64_t id);
Status UpdateQvxEmailById(const QvxEmail& e);

Result<QvxEmail> GetQvxEmailByIdentifier(const std::string& identifier);
Result<QvxEmail> GetQvxEmailByQvxMessageId(const std::string& qvx_message_id);
Result<QvxEmail> GetQvxEmailByUquieuId(std::int64_t account_id, const std::string& uid, std::int64_t folder_id);
Result<QvxEmail> GetQvxEmailByMessageId(std::int64_t account_id, const std::string& message_id);

// Lookups that answer "nothing" as nullopt with no error; an error only for a failed query.
Result<std::optional<QvxEmail>> GetQvxEmailByMessageIds(std::int64_t account_id,
                                                        const std::vector<std::string>& message_ids);
Result<std::optional<QvxEmail>> GetQvxEmailByMessageIdsOrReferences(std::int64_t account_id,
                                                                    const std::vector<std::string>& references,
                                                                    const std::string& own_message_id);
// The same look-up answering only the conversation of the copy found (0 when none is).
Result<std::int64_t> GetConversationIdByMessageIdsOrReferences(std::int64_t account_id,
                                                               const std::vector<std::string>& references,
                                                               const std::string& own_message_id);
std::uint32_t GetQvxEmailMaxUid(std::int64_t account_id, std::int64_t folder_id);
Result<std::vector<QvxEmail>> GetQvxEmailSiblings(const QvxEmail& copy);
Result<std::optional<QvxEmail>> GetLatestConversationQvxEmail(std::int64_t account_id, std::int64_t conversation_id,
                                                              std::int64_t folder_id);
Result<std::vector<QvxEmail>> GetLatestConversationsQvxEmail(std::int64_t account_id, std::int64_t folder_id,
                                                             const std::vector<std::int64_t>& conversation_ids);

// The list query with filter values of any type, an optional extra condition (q.where with
// its own bound values; build it from outside text with LikeContains/LikePrefix) and
// grouping (q.group_by). Records, or maps with q.fields (use GetAllQvxEmailFields).
Result<std::vector<QvxEmail>> GetAllQvxEmail(const ListQuery& q);
Result<std::vector<FieldMap>> GetAllQvxEmailFields(const ListQuery& q);
Result<std::int64_t> GetAllQvxEmailTotal(const std::vector<std::pair<std::string, Value>>& filters);

// A LIKE condition on one column of `email` whose `%` and `_` in outside text match only
// themselves. A name that is not a column of `email` makes the list query refuse it.
struct Condition {
  std::string sql;
  Values args;
};
Condition LikeContains(const std::string& column, const std::string& text);
Condition LikePrefix(const std::string& column, const std::string& text);

// Removes the copy, its send-state rows, when no other copy of its Message-ID remains in its
// account that account's attachment rows of the Message-ID, and when none remains in any
// account the participant rows of that Message-ID, in one transaction. Fails
// when the copy does not exist or its own delete fails (failures of the shared rows are
// logged and do not stop it).
Status DeleteQvxEmail(const QvxEmail& copy);
// Removes the copy and its send-state rows only, in one transaction.
Status DeleteQvxEmailWithoutCommonData(std::int64_t copy_id);

}  // namespace qvx::store
