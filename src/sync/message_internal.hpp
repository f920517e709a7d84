#pragma once
// Helpers shared by the message files of the room; not for other rooms.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task_group.hpp"
#include "mime/message_parser.hpp"
#include "net/imap_types.hpp"
#include "store/email.hpp"
#include "store/threading.hpp"
#include "sync/messages.hpp"

namespace qvx::sync::internal {

// Runs announcements in order, one at a time, on a task group of its own, so a
// synchronisation never waits on a full event queue and never starts a thread per message.
// The destructor waits for every posted announcement.
class Announcer {
 public:
  Announcer() = default;
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  void Post(std::function<void()> fn);

 private:
  base::TaskGroup runs_{"sync announcer", 1};
};

// The folder's sync marks kept beside its row: the mailbox's UIDVALIDITY when last seen and
// the lower end of a UID range that is being fetched (0 when none).
struct FolderMarks {
  std::uint32_t uid_validity = 0;
  std::uint32_t resume_uid = 0;
};
FolderMarks ReadFolderMarks(std::int64_t folder_id);
base::Status WriteUidValidity(std::int64_t folder_id, std::uint32_t value);
base::Status WriteResumeUid(std::int64_t folder_id, std::uint32_t value);

// A copy of the account in the folder: by UID first, then by the service id, then (only a
// copy without UID) by Message-ID. nullopt when none.
base::Result<std::optional<store::QvxEmail>> FindCopy(std::int64_t account_id, std::int64_t folder_id,
                                                      const std::string& uid, const std::string& service_id,
                                                      const std::string& message_id);

// Header fields of a parsed message by the names threading reads.
store::MailHeaders ThreadingHeaders(const mime::ParsedMessage& message);
// (display name, address) of the From header: the name, else the address's local part,
// without surrounding double quotes.
std::pair<std::string, std::string> SenderOf(const std::string& from_header);

bool HasFlag(const std::vector<std::string>& flags, const char* flag);

// A generated Message-ID (no angle brackets) with the placeholder sender's domain.
std::string GeneratedMessageId();

// Compares the mailbox's UIDVALIDITY with the stored one; on a change removes the folder's
// copies that carry a UID (with their events) so the folder fills again as new.
void CheckUidValidity(const store::EmailAccount& account, store::EmailFolder& folder, std::uint32_t validity,
                      const std::string& prefix);

// Before a UID FETCH of stored UIDs: true when the mailbox's UIDVALIDITY is not the one stored
// for the folder, so those UIDs may name other messages now. The folder is then reset as by
// CheckUidValidity, and the caller writes nothing from the fetch.
bool StoredUidsStale(const store::EmailAccount& account, store::EmailFolder& folder, std::uint32_t validity,
                     const std::string& prefix);

// Removes a copy with its files and announces it.
void RemoveCopy(const store::EmailAccount& account, const store::QvxEmail& copy);

// Announces a known copy: its conversation in the conversation view, else its status.
void AnnounceKnownCopy(bool conversation_view, const store::QvxEmail& copy, const store::QvxEmailData& data);

// Steps collected inside a transaction, run once it has committed.
using Deferred = std::vector<std::function<void()>>;

// What a transaction's writes leave for after its commit: the network calls they ask for, run
// first on the caller's thread (never while the store's writer is held: every other writer of
// the process would wait for the peer), then the announcements.
struct AfterCommitSteps {
  Deferred calls;
  Deferred announcements;
};

// The signature check of a received message, made before its rows are written (it may ask the
// service for the signer's key); nullopt for a message without a signature part.
std::optional<VerifyOutcome> CheckSignature(const store::QvxUser& user, const mime::ParsedMessage& message);
// The same for a fetched message: its BODY[] section, else `raw`; nullopt too when the text
// cannot be parsed.
std::optional<VerifyOutcome> CheckFetchedSignature(const store::QvxUser& user, const net::imap::Message& message,
                                                   const std::string& raw);

// Whole-message download: writes the rows (inside the caller's transaction when there is one).
// `signature` is the check made beforehand; a signed message without one is left to be checked
// when opened. Its service calls go to after.calls, its announcement (with `push`) to
// after.announcements.
base::Status DownloadPendingEmailWith(const SyncServices& services, const store::QvxUser& user,
                                      const store::QvxEmail& copy, const net::imap::Message& message, bool push,
                                      const store::EmailAccount& account, const std::string& raw,
                                      const std::string& log_prefix, const std::optional<VerifyOutcome>& signature,
                                      AfterCommitSteps& after);

// A short task of the room on a thread of its own; WaitForMessageTasks waits for all of them.
void RunTask(std::function<void()> task);

// Account verification from a received message's X-QVX-Verify header.
void VerifyAccountCode(const store::QvxUser& user, const std::string& code);

}  // namespace qvx::sync::internal
