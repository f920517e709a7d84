#pragma once
// What synchronisation reads and writes of the copies in a folder and of the folder's own
// marks, beyond whole-record saves: UID look-ups, matching a fetched message to its copy and
// the folder's UIDVALIDITY and resume point.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/email.hpp"

namespace qvx::store {

// Every copy of the user's in the folder.
Result<std::vector<QvxEmail>> GetUserFolderCopies(std::int64_t user_id, std::int64_t folder_id);
// The copies of the account's folder that carry a server UID.
Result<std::vector<QvxEmail>> GetFolderCopiesWithUid(std::int64_t account_id, std::int64_t folder_id);
// The UIDs (as stored, in no order) of the folder's copies that carry one; with `among`,
// only those of the given UIDs.
Result<std::vector<std::string>> GetFolderCopyUids(std::int64_t account_id, std::int64_t folder_id);
Result<std::vector<std::string>> GetFolderCopyUidsAmong(std::int64_t account_id, std::int64_t folder_id,
                                                        const std::vector<std::uint32_t>& among);
// Every copy of the message in the user's account marked as a draft.
Status MarkEmailGroupAsDraft(std::int64_t account_id, std::int64_t user_id, const std::string& message_id);
// Whether a copy of the message lies in one of the account's "drafts" folders.
Result<bool> DraftCopyExists(std::int64_t account_id, std::int64_t user_id, const std::string& message_id);

// The copy of a fetched message in the folder: by server UID, else by the service's id of it,
// else a copy without a UID by its Message-ID. An empty key is not tried.
struct CopyKeys {
  std::string uid;
  std::string service_id;
  std::string message_id;
};
Result<std::optional<QvxEmail>> FindFolderCopy(std::int64_t account_id, std::int64_t folder_id, const CopyKeys& keys);

// Two columns of the folder table that its JSON form does not show: the UIDVALIDITY the
// stored UIDs belong to and the UID a broken run resumes below. Added to the table on first use.
struct FolderMarks {
  std::uint32_t uid_validity = 0;
  std::uint32_t resume_uid = 0;
};
Result<FolderMarks> GetFolderMarks(std::int64_t folder_id);
Status SetFolderUidValidity(std::int64_t folder_id, std::uint32_t value);
Status SetFolderResumeUid(std::int64_t folder_id, std::uint32_t value);

}  // namespace qvx::store
