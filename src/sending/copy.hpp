#pragma once
// Filing an outbox copy into the server's Sent or Drafts folder by a queued job, and the
// local move that follows.
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "sync/services.hpp"

namespace qvx::sending {

struct CopyToImapFolderTask : jobs::JobWith<CopyToImapFolderTask, sync::SyncServices> {
  std::int64_t EmailId = 0;
  std::string Folder;  // "sent" or "draft"
  std::int64_t UpdateStatus = 0;
  template <class S, class V> static void Fields(S& s, V& v) {
    v("EmailId", s.EmailId), v("Folder", s.Folder), v("UpdateStatus", s.UpdateStatus);
  }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return "CopyToImapFolderTask"; }
};

base::Status ScheduleCopyToImapFolderTask(std::int64_t email_id, const std::string& folder, std::int64_t update);

// Appends the rebuilt copy to the target folder (skipped when the folder already holds its
// Message-ID) and, with `update`, files the local copy there.
// The list update of a copy that moved into a folder: its thread's item with the conversation
// view, else its own.
void BroadcastFiledCopy(const store::QvxEmail& copy);

base::Status CopyToImapFromDraft(const sync::SyncServices& services, const store::QvxEmail& copy,
                                 const std::string& folder, bool update);

// Whether the account's folder holds a message with the Message-ID, over a connection of
// the account's pool.
base::Result<bool> HasMessageInFolder(const sync::SyncServices& services, const store::EmailAccount& account,
                                      const std::string& mailbox, const std::string& message_id);

}  // namespace qvx::sending
