#pragma once
// Message synchronisation: folders fill page by page, newest first; whole messages and
// attachment markers follow; reads, flags and deletions made elsewhere are reconciled; an
// IDLE watch on each inbox acts on new mail at once.
//
// Log lines of every operation lead with its name and the account's address in brackets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "net/imap_types.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/qvx_user.hpp"
#include "sync/services.hpp"

namespace qvx::sync {

// ---- Message synchronisation ----

// Copies one window of each folder into the store: seq_from = seq_to = 0 is a first batch
// (the newest page, or what arrived since the last run); otherwise positions seq_from to
// seq_to of the undeleted UIDs.
struct SyncEmailsOptions {
  std::uint32_t seq_from = 0;
  std::uint32_t seq_to = 0;
  bool prefetch_next_emails = false;          // then start copying the page before in the background
  bool fetch_headers_only = false;            // headers now, whole messages later
  bool start_download_in_background = false;  // the whole messages of the run in the background
};
base::Status SyncEmails(const SyncServices& services, const store::EmailAccount& account,
                        const store::EmailSettings& settings, const std::vector<store::EmailFolder>& folders,
                        const SyncEmailsOptions& options);

// Header batches: attachment, encrypted and signed markers from body structures.
base::Status ProcessPendingEmailsHeaderBatchDownload(const SyncServices& services, std::int64_t user,
                                                     std::int64_t account_id, std::int64_t folder_id,
                                                     const std::vector<std::int64_t>& ids);
struct AttachmentInfo {
  std::string FileName;
  std::int64_t Inline = 0;
};
std::vector<AttachmentInfo> extractAttachmentsInfo(const std::vector<net::imap::BodyStructure>& parts);

// Whole messages. `raw` is the message text when the caller has it, else it is taken from
// the fetched message's BODY[] section.
base::Status DownloadPendingEmail(const SyncServices& services, const store::QvxUser& user, const store::QvxEmail& copy,
                                  const net::imap::Message& message, bool push, const store::EmailAccount& account,
                                  const std::string& raw, const std::string& log_prefix);
base::Result<store::QvxEmail> DownloadPendingEmailByImap(const SyncServices& services, const store::QvxUser& user,
                                                         const store::EmailAccount& account,
                                                         const store::QvxEmail& copy, bool push);

// Reconciliation of flags and deletions.
void SyncAllEmails(const SyncServices& services, std::int64_t user, std::int64_t account_id,
                   const std::vector<store::EmailFolder>& folders);
base::Status SyncDeletedEmails(const SyncServices& services, const store::EmailAccount& account,
                               const std::vector<store::EmailFolder>& folders);

// Entry points (first batches with bodies, no prefetch).
void FetchAllEmails(const SyncServices& services, std::int64_t user, std::int64_t account_id,
                    const std::string& folder_identifier);
// A later page of one folder that the store lacks, headers only (the folder listing's pages).
base::Status SyncFolderPage(const SyncServices& services, std::int64_t account_id, std::int64_t folder_id,
                            std::uint32_t from, std::uint32_t to, bool download_in_background);
void ReloadEmailbox(const SyncServices& services, std::int64_t account_id, const std::string& full_name);

// ---- IDLE watches of inboxes ----

void StartImapIdle(const SyncServices& services, std::int64_t user);
void StartImapIdleForAccount(const SyncServices& services, const store::EmailAccount& account,
                             const store::EmailSettings& settings, const std::vector<store::EmailFolder>& folders);
void StartImapIdleFolder(const SyncServices& services, const store::EmailAccount& account,
                         const store::EmailSettings& settings, const store::EmailFolder& folder);
void RestartImapIdle(const SyncServices& services, std::int64_t account_id);
// The same two on a watch thread of their own.
void StartImapIdleFolderInBackground(const SyncServices& services, const store::EmailAccount& account,
                                     const store::EmailSettings& settings, const store::EmailFolder& folder);
void RestartImapIdleInBackground(const SyncServices& services, std::int64_t account_id);
// Stops every watch (logout) / the watches of one account.
void DeleteAllEmailAccountImapIdleConnection();
void DeleteEmailAccountImapIdleConnectionForAllFolder(std::int64_t account_id);
// Keys of the running watches ("<account id>_<full name>").
std::vector<std::string> ImapIdleKeys();

// Tests: waits until the room's short tasks (prefetch, end-of-sync requests, watch starts)
// have ended. Running watches are not waited for.
void WaitForMessageTasks();
// Tests: waits until no watch thread runs (stop the watches and sign out first).
void WaitForImapIdleThreads();

}  // namespace qvx::sync
