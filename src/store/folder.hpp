#pragma once
// Folders (table folder): the local image of one IMAP mailbox of an account.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct QvxEmail;

struct EmailFolder {
  std::int64_t Id = 0;
  std::string Name;
  std::string FullName;
  std::string Identifier;
  std::int64_t Visible = 0;
  std::int64_t Restricted = 0;
  std::int64_t FolderEmailAccountId = 0;
  std::int64_t EmailAccountServerId = 0;
  std::int64_t ParentId = 0;
  std::string ParentName;
  std::int64_t FolderLevel = 0;
  std::uint32_t LastUid = 0;
  std::uint32_t MailCount = 0;
  std::uint32_t Unseen = 0;
  std::int64_t Type = 0;
  std::string Extra;
  std::int64_t QvxUserId = 0;
  std::int64_t Ordering = 0;
  std::string FolderType;
  std::string Delimeter;
  std::int64_t Expanded = 1;

  static const Table<EmailFolder>& Schema();
  bool IsInbox() const { return FolderType == "inbox"; }
  bool IsTrash() const { return FolderType == "trash"; }
};

Result<std::int64_t> AddEmailFolder(EmailFolder& f);
Result<EmailFolder> GetEmailFolderById(std::int64_t id);
Result<std::vector<EmailFolder>> GetAllEmailFolder(const ListQuery& q);
Status UpdateEmailFolderById(const EmailFolder& f);

Result<EmailFolder> GetEmailFolderByFolderType(const std::string& folder_type, std::int64_t account_id,
                                               std::int64_t qvx_user_id);
Result<EmailFolder> GetEmailFolderByIdentifier(const std::string& identifier, std::int64_t account_id,
                                               std::int64_t qvx_user_id);

std::vector<EmailFolder> GetAllEmailFolders(std::int64_t qvx_user_id, std::int64_t account_id,
                                            const std::string& identifier);
std::vector<EmailFolder> GetAllEmailFoldersWithoutParent(std::int64_t qvx_user_id, std::int64_t account_id);
std::vector<EmailFolder> GetAllEmailFoldersWithOrdering(std::int64_t qvx_user_id, std::int64_t account_id,
                                                        const std::string& identifier, bool top_level_only);
std::vector<EmailFolder> GetEmailInboxFolders(std::int64_t account_id);
std::vector<EmailFolder> GetImapIdleFolders(std::int64_t account_id);

// Special folders by role, then full name, then name; Id 0 when none qualifies.
EmailFolder GetEmailSentFolder(std::int64_t account_id);
EmailFolder GetEmailSpamFolder(std::int64_t account_id);
EmailFolder GetEmailDraftFolder(std::int64_t account_id);
EmailFolder GetEmailTrashFolder(std::int64_t account_id);
EmailFolder GetEmailArchiveFolder(std::int64_t account_id);

// Depth-first: every folder below `parent_id`, each followed by its own descendants.
std::vector<EmailFolder> GetNestedEmailFolders(std::int64_t account_id, std::int64_t parent_id);

void SaveEmailFoldersOrdering(std::int64_t qvx_user_id, std::int64_t account_id, const std::vector<std::string>& ids);

// Filters "ConversationId" and "EmailAccountId".
Result<std::vector<EmailFolder>> GetQvxEmailFoldersByConversationId(const std::map<std::string, Value>& filter);
Result<std::optional<EmailFolder>> GetLatestQvxEmailFolderByConversationId(const std::map<std::string, Value>& filter);

// Removes one copy when its folder goes (the caller's local removal, which may also tell
// the interface); gets the account's file folder name.
using CopyRemover = std::function<void(const std::string& account_dir, const QvxEmail& copy)>;

// Deletes the folder row, its conversation-folder rows and every copy of the folder that
// belongs to `qvx_user_id` (the signed-in user, 0 when nobody is), however many there are.
// `remove_copy` defaults to DeleteSingleQvxEmailData.
Status DeleteEmailFolder(const EmailFolder& folder, std::int64_t qvx_user_id, CopyRemover remove_copy = {});

}  // namespace qvx::store
