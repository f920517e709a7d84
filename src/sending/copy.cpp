/*
 * Files an outbox copy on the IMAP server and then brings the local records in line with it. The
 * queued job loads the copy and calls CopyToImapFromDraft, which checks the send record, rebuilds
 * the message, appends it through PooledAppend and, when asked, lets RecordFiled store the move
 * and announce it. The send record's status is changed only after the append, so a run that fails
 * earlier can be repeated in full. The Message-ID search before each append keeps such a repeat
 * from filing a second message.
 */
#include "sending/copy.hpp"

#include <chrono>

#include "actions/remove_email.hpp"
#include "base/config.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "jobs/background.hpp"
#include "jobs/task_queue.hpp"
#include "net/imap_client.hpp"
#include "reading/events.hpp"
#include "sending/outbox.hpp"
#include "sending/rebuild.hpp"
#include "session/events.hpp"
#include "store/conversation.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/outbox_filing.hpp"
#include "store/qvx_user.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::sending {

// A filed copy's list update: its thread's item with the conversation view, else its own.
void BroadcastFiledCopy(const store::QvxEmail& copy) {
  auto account = store::GetEmailAccountById(copy.EmailAccountId);
  // A copy with ConversationID 0, or whose account cannot be loaded, is announced as a single
  // item.
  if (account && account->ConversationViewEnabled && copy.ConversationID > 0) {
    reading::BroadcastSingleConversation(copy.ConversationID, copy.FolderId);
  } else {
    reading::BroadcastSingleEmail(copy.Id);
  }
}

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// A connection of the account's pool with the mailbox selected; back to the pool when the
// handle goes.
base::Result<sync::ImapConnection> BorrowMailbox(const sync::SyncServices& services, const std::string& prefix,
                                                 const store::EmailAccount& account, const std::string& mailbox) {
  auto conn = sync::BorrowImapConnection(services, prefix, account.Id);
  if (!conn) return conn.error();
  // The search that follows looks only in the selected mailbox, so the selection has to come
  // first.
  if (auto st = (*conn)->Select(mailbox, false); !st) return st.error();
  return std::move(*conn);
}

// Needs a connection with the mailbox already selected. A failed search is returned as an error
// and not as "not there", because the callers append or send on a false answer.
base::Result<bool> HoldsMessageId(net::imap::ImapClient& client, const std::string& message_id) {
  net::imap::SearchCriteria c;
  c.Header = {{"Message-ID", message_id}};
  auto uids = client.UidSearch(c);
  if (!uids) return uids.error();
  return !uids->empty();
}

// True means appended now, false means the folder already held the message. Both are successes,
// and CopyToImapFromDraft goes on with the local updates in either case.
base::Result<bool> PooledAppend(const sync::SyncServices& services, const store::EmailAccount& account,
                                const std::string& mailbox,
                                const std::vector<std::string>& flags, const std::string& message_id,
                                const std::string& bytes) {
  auto conn = BorrowMailbox(services, "CopyToImapFolder[" + account.EmailAccountEmail + "]", account, mailbox);
  if (!conn) return conn.error();
  // A lost APPEND answer is retried by the job: never file the same message twice.
  auto there = HoldsMessageId(**conn, message_id);
  if (!there) return there.error();
  if (*there) return false;
  auto appended = (*conn)->Append(mailbox, flags, base::NowUnix(), bytes);
  if (!appended) return appended.error();
  return true;
}

}  // namespace

// The delivery step asks this after a run was cut off while sending: true stops a second send, and
// an error makes it try again later.
base::Result<bool> HasMessageInFolder(const sync::SyncServices& services, const store::EmailAccount& account,
                                      const std::string& mailbox, const std::string& message_id) {
  auto conn = BorrowMailbox(services, "SendEmailFromDraft[" + account.EmailAccountEmail + "]", account, mailbox);
  if (!conn) return conn.error();
  return HoldsMessageId(**conn, message_id);
}

std::string CopyToImapFolderTask::TaskSpec() const { return base::Config().CheckEmailTaskInterval; }

base::Status ScheduleCopyToImapFolderTask(std::int64_t email_id, const std::string& folder, std::int64_t update) {
  log::Info("ScheduleCopyToImapFolderTask", email_id, "folder", folder, "updateStatus", update);
  CopyToImapFolderTask job;
  job.EmailId = email_id;
  job.Folder = folder;
  job.UpdateStatus = update;
  auto input = job.Encode();
  if (!input) return input.error();
  // The check gets the whole encoded job, not just the email id: copy 7 for "draft" with update 0
  // and copy 7 for "sent" with update 1 are different inputs. A job already waiting counts as
  // success.
  auto waiting = jobs::CheckTaskInProgress(job.Topic(), *input);
  if (!waiting) return waiting.error();
  if (*waiting) {
    log::Info("Processing the same uploaded[smtp] email already.", email_id);
    return {};
  }
  return jobs::MsgQPublishWithRetry(job, 900000ms, 3);
}

namespace {

// The send record marked as filed and, for a sent copy not yet in the Sent folder or a
// draft, the local copy moved into the folder that now holds the message; those who show it
// hear of it. The server holds the message now; a failure here retries the job, whose APPEND
// then finds the Message-ID and only repeats these updates.
base::Status RecordFiled(const std::string& folder, const store::EmailFolder& target,
                         const store::EmailAccount& account, store::QvxEmailMeta& meta, store::QvxEmail& copy) {
  meta.Status = kStatusImap;
  meta.State = kStateImap;
  // Example: a sent copy in folder 4 with Sent as folder 9 is moved to 9; one already in 9 whose
  // record is no draft has only its send record saved. A draft record always takes the move, even
  // within the same folder.
  const bool moved = (folder == "sent" && copy.FolderId != target.Id) || meta.IsDraft;
  if (moved) {
    copy.FolderId = target.Id;
    copy.IsLocal = false;
    // Filing as "draft" leaves the flag as it was, and the choice of event below reads it.
    if (folder == "sent") copy.IsDraft = 0;
  }
  // The record and the moved copy are saved by one call, and nothing is broadcast unless it
  // succeeds, so listeners are not told of a move that was not stored.
  if (auto st = store::SaveFiledSendRecord(meta, moved ? std::optional<store::QvxEmail>(copy) : std::nullopt,
                                           account.Id);
      !st) {
    return st;
  }
  if (!moved) return {};
  BroadcastFiledCopy(copy);
  // Only draft records are announced here. For an ordinary SMTP send, delivery broadcast the sent
  // event before it queued this job.
  if (meta.IsDraft) {
    if (copy.IsDraft == 1) {
      session::BroadcastDraftSaved(copy.Identifier);
    } else {
      session::BroadcastEmailSent(copy.Identifier);
    }
  }
  return {};
}

}  // namespace

base::Status CopyToImapFromDraft(const sync::SyncServices& services, const store::QvxEmail& stored,
                                 const std::string& folder, bool update) {
  const std::string tag = "CopyToImapFromDraft[" + std::to_string(stored.Id) + "], folder[" + folder + "]";
  log::Info(tag, "Started");
  // RecordFiled changes the folder and flags of this working copy; the caller's object stays as it
  // was.
  store::QvxEmail copy = stored;
  auto meta = store::GetQvxEmailMetaByEmailId(copy.Id);
  if (!meta) return base::MakeError("qvx email meta not found.", base::ErrorKind::kNotFound);
  // Returning without an error ends the job instead of having it retried. RecordFiled moves the
  // status on, so a repeated job for a copy already filed stops here.
  if (meta->Status != kStatusUpload) {
    log::Info(tag, "Already process[" + meta->Status + "].");
    return {};
  }
  if (meta->State == kStateImap) {
    log::Info(tag, "Already process[" + meta->State + "].");
    return {};
  }
  auto data = store::GetQvxEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (!data) return base::MakeError("qvx email data not found.", base::ErrorKind::kNotFound);
  auto owner = LoadCopyOwner(copy);
  if (!owner) return owner.error();
  // Refers into `owner`, so it is valid only within this call; the background reload below
  // therefore captures the account's id instead.
  const store::EmailAccount& account = owner->account;

  auto built = BuildMailMessage(copy, *meta, *data);
  if (!built) return built.error();
  store::EmailFolder target;
  std::vector<std::string> flags;
  if (folder == "sent") {
    target = store::GetEmailSentFolder(account.Id);
    flags = {"\\Seen"};
  } else if (folder == "draft") {
    target = store::GetEmailDraftFolder(account.Id);
    flags = {"\\Draft"};
    built->message.IsDraft = true;  // the Drafts copy keeps its Bcc line
  }
  if (target.Id <= 0) return base::MakeError("target folder[" + folder + "] not found", base::ErrorKind::kNotFound);

  // Must come after the folder choice above, which sets the message's IsDraft before it is
  // rendered.
  const std::string bytes = built->message.Render();
  auto appended = PooledAppend(services, account, target.FullName, flags, copy.MessageId, bytes);
  if (!appended) {
    log::Error(tag, "CopyEmailToImapFolder error ", appended.error().message);
    return appended.error();
  }

  // Without `update` the send record keeps its upload status. Delivery relies on this when its
  // last failed run files a server draft with 0: SendEmailFromDraft takes only records in that
  // status, so the copy can still be sent later.
  if (update) {
    if (auto st = RecordFiled(folder, target, account, *meta, copy); !st) return st;
  }

  // Runs after this call may have returned, hence the captures by value. The folder is looked up
  // again by id after the five seconds, so its name at that time is used, and a stop request
  // during the wait cancels the reload.
  jobs::RunInBackground("reload after filing",
                        [services, account_id = account.Id, folder_id = target.Id](std::stop_token stop) {
                          if (!jobs::SleepFor(stop, 5s)) return;
                          auto f = store::GetEmailFolderById(folder_id);
                          if (f.ok()) sync::ReloadEmailbox(services, account_id, f->FullName);
                        });

  // The earlier draft goes last, once the server holds the new message; a failure above leaves it
  // in place. It is removed only if it belongs to the same account. The result is dropped because
  // the filing itself is done, and after an update a retry would stop at the status check anyway.
  if (!meta->DraftEmailIdentifier.empty()) {
    if (auto earlier = store::GetQvxEmailByIdentifier(meta->DraftEmailIdentifier);
        earlier.ok() && earlier->EmailAccountId == account.Id) {
      (void)actions::RemoveEmail(services, account, *earlier);
    }
  }
  log::Info(tag, "Completed");
  return {};
}

base::Status CopyToImapFolderTask::Exec(std::stop_token, std::uint64_t) {
  const std::string tag = "CopyToImapFolderTask[" + base::NewUniqueId() + "]";
  log::Info(tag, "execution started. folder", Folder, "UpdateStatus", UpdateStatus);
  const bool signed_in = store::EnsureCurrentOauthAccessToken();
  log::Info(tag, "CopyToImapFolderTask hasAccessToken : ", signed_in);
  // Without a sign-in, a positive id or a stored copy, the job ends without an error and files
  // nothing. An error from the filing is returned, so the queue sees the run as failed.
  if (signed_in && EmailId > 0) {
    if (auto copy = store::GetQvxEmailById(EmailId); copy.ok()) {
      log::Info(tag, "Invoking CopyToImapFromDraft");
      auto st = CopyToImapFromDraft(services, *copy, Folder, UpdateStatus == 1);
      if (!st) log::Error(tag, "CopyToImapFolderTask error", st.error().message);
      return st;
    }
  }
  log::Info(tag, "execution completed");
  return {};
}

}  // namespace qvx::sending
