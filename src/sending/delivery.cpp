#include "net/smtp.hpp"
#include "sending/delivery.hpp"

#include <chrono>

#include "base/config.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "jobs/background.hpp"
#include "jobs/task_queue.hpp"
#include "sending/copy.hpp"
#include "sending/email_job.hpp"
#include "sending/login.hpp"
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

namespace qvx::sending {

namespace log = base::log;
using namespace std::chrono_literals;

bool IsLoginRefused(const base::Error& error) {
  // The SMTP client gives a refused AUTH this kind; network, TLS and time-outs have their own.
  return error.kind == base::ErrorKind::kUnauthorized;
}

std::string UploadedEmailsTask::TaskSpec() const { return base::Config().CheckEmailTaskInterval; }

base::Status ScheduleUploadedEmailsTask(std::int64_t email_id) {
  return ScheduleEmailJobOnce<UploadedEmailsTask>("ScheduleUploadedEmailsTask", email_id);
}

namespace {

// Files the sent copy at once, for a provider that files sent mail itself.
void MoveIntoSentFolder(const sync::SyncServices& services, store::QvxEmail copy, const store::QvxEmailMeta& meta,
                        const store::EmailAccount& account) {
  const store::EmailFolder sent = store::GetEmailSentFolder(account.Id);
  if (sent.Id > 0) {
    copy.FolderId = sent.Id;
    copy.IsLocal = false;
    auto st = store::FileLocalCopy(copy, meta.Id, account.Id);
    if (!st) log::Error("moving the sent copy failed", st.error().message);
    if (st) BroadcastFiledCopy(copy);
  }
  jobs::RunInBackground("reload after sending", [services, account_id = account.Id](std::stop_token stop) {
    if (!jobs::SleepFor(stop, 5s)) return;
    const store::EmailFolder folder = store::GetEmailSentFolder(account_id);
    if (folder.Id > 0) sync::ReloadEmailbox(services, account_id, folder.FullName);
  });
}

// One delivery of a send record: the copy, its record and the login and message it goes with.
struct Delivery {
  const sync::SyncServices& services;
  store::QvxEmail& copy;
  store::QvxEmailMeta& meta;
  const store::EmailAccount& account;
  const store::EmailSettings& settings;
  const OutgoingLogin& login;
  BuiltMessage& built;
  const std::string& tag;
};

// A run that died inside an SMTP transaction left its mark: where the provider files sent
// mail, its Sent folder tells whether the message went; elsewhere it goes again.
base::Result<bool> SentByEarlierRun(const Delivery& d) {
  if (d.meta.SendStartedAt == 0 || d.settings.CopyEmailToSentFolder()) return false;
  const store::EmailFolder sent = store::GetEmailSentFolder(d.account.Id);
  if (sent.Id <= 0) return false;
  auto there = HasMessageInFolder(d.services, d.account, sent.FullName, d.copy.MessageId);
  if (!there) return there.error();  // unknown: try again later rather than send twice
  log::Info(d.tag, "an earlier run was cut off while sending; found in the Sent folder:", *there);
  return *there;
}

// The SMTP transaction, marked as started in the record while it runs.
base::Status SendOverSmtp(const Delivery& d, const JobAttempt& attempt) {
  d.meta.SendStartedAt = base::NowUnix();
  if (auto st = store::UpdateQvxEmailMetaById(d.meta); !st) return st;
  auto mechanism = d.login.Mechanism();
  const std::string bytes = d.built.message.Render();
  auto sent = net::smtp::SendMail(d.login.address, d.login.security, mechanism.get(), d.account.EmailAccountEmail,
                                  bytes, d.built.envelope, d.login.username, d.login.password,
                                  net::smtp::Options{});
  if (sent) return {};
  const base::ErrorKind kind = sent.error().kind;
  if (kind == base::ErrorKind::kSmtp || kind == base::ErrorKind::kSasl || kind == base::ErrorKind::kUnauthorized) {
    // The server answered: the message did not go.
    d.meta.SendStartedAt = 0;
    (void)store::UpdateQvxEmailMetaById(d.meta);
  }
  session::BroadcastEmailSendFailed(d.copy.Identifier);
  // One server draft for a message that never goes out: only the last run files it.
  if (attempt.IsLast()) (void)ScheduleCopyToImapFolderTask(d.copy.Id, "draft", 0);
  return sent.error();
}

// Sent: remembered before anything else, so no later run sends it again; then the copy is
// filed in the Sent folder, by this program or by the provider.
void RecordSent(const Delivery& d) {
  d.meta.State = kStateSmtp;
  d.meta.SendStartedAt = 0;
  if (auto st = store::UpdateQvxEmailMetaById(d.meta); !st) {
    log::Error(d.tag, "storing the sent state failed", st.error().message);
  }
  session::BroadcastEmailSent(d.copy.Identifier);
  if (d.settings.CopyEmailToSentFolder()) {
    (void)ScheduleCopyToImapFolderTask(d.copy.Id, "sent", 1);
    return;
  }
  d.meta.Status = kStatusImap;
  d.meta.State = kStateImap;
  if (auto st = store::UpdateQvxEmailMetaById(d.meta); !st) {
    log::Error(d.tag, "storing the filed state failed", st.error().message);
  }
  MoveIntoSentFolder(d.services, d.copy, d.meta, d.account);
}

}  // namespace

base::Status SendEmailFromDraft(const sync::SyncServices& services, const store::QvxEmail& stored,
                                const JobAttempt& attempt, std::stop_token) {
  const std::string tag = "SendEmailFromDraft[" + std::to_string(stored.Id) + "]";
  store::QvxEmail copy = stored;
  auto meta = store::GetQvxEmailMetaByEmailId(copy.Id);
  if (!meta) {
    log::Error(tag, "qvx email meta not found.");
    return base::MakeError("qvx email meta not found.", base::ErrorKind::kNotFound);
  }
  if (meta->Status != kStatusUpload) {
    log::Info(tag, "Already process[" + meta->Status + "].");
    return {};
  }
  if (meta->State == kStateSmtp && !meta->IsDraft) {
    // Delivered already; only the Sent copy may still be due.
    log::Info(tag, "Already process[" + meta->State + "].");
    return ScheduleCopyToImapFolderTask(copy.Id, "sent", 1);
  }
  auto data = store::GetQvxEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (!data) {
    log::Error(tag, "qvx email data not found.");
    return base::MakeError("qvx email data not found.", base::ErrorKind::kNotFound);
  }
  auto owner = LoadCopyOwner(copy);
  if (!owner) return owner.error();
  const store::EmailAccount& account = owner->account;
  store::EmailSettings& settings = owner->settings;

  // The outgoing login.
  auto login = LoadOutgoingLogin(owner->user.QvxId, settings, tag);
  if (!login) {
    session::BroadcastEmailSendFailed(copy.Identifier);
    return login.error();
  }
  if (auto st = ProveOutgoingLogin(account, settings, *login, tag); !st) {
    session::BroadcastEmailSendFailed(copy.Identifier);
    return st;
  }

  auto built = BuildMailMessage(copy, *meta, *data);
  if (!built) {
    log::Error(tag, built.error().message);
    return built.error();
  }
  log::Info(tag, "passing MessageId", built->message.MessageId);

  if (meta->IsDraft) {
    log::Info(tag, "Saving draft..", built->message.MessageId);
    return ScheduleCopyToImapFolderTask(copy.Id, "draft", 1);
  }

  copy.IsDraft = 0;
  if (auto st = store::UpdateQvxEmailById(copy); !st) return st;
  const Delivery delivery{services, copy, *meta, account, settings, *login, *built, tag};
  auto already_sent = SentByEarlierRun(delivery);
  if (!already_sent) return already_sent.error();
  if (!*already_sent) {
    if (auto st = SendOverSmtp(delivery, attempt); !st) return st;
  }
  RecordSent(delivery);
  return {};
}

base::Status UploadedEmailsTask::Exec(std::stop_token stop, std::uint64_t worker_id) {
  const std::string tag = "UploadedEmailsTask[" + base::NewUniqueId() + "]";
  log::Info(tag, "execution started. EmailId", EmailId);
  const bool signed_in = store::EnsureCurrentOauthAccessToken();
  log::Info(tag, "UploadedEmailsTask hasAccessToken : ", signed_in);
  if (signed_in && EmailId > 0) {
    if (auto copy = store::GetQvxEmailById(EmailId); copy.ok()) {
      const auto started = std::chrono::steady_clock::now();
      const std::string input = Encode().value_or("");
      const JobAttempt attempt{Topic(), worker_id, input};
      log::Info(tag, "Invoking SendEmailFromDraft");
      auto st = SendEmailFromDraft(services, *copy, attempt, stop);
      if (!st) log::Error(tag, "UploadedEmailsTask error for ", EmailId, st.error().message);
      log::Info(tag, "SendEmailFromDraft Completed within",
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
                "ms");
      return st;
    }
  }
  log::Info(tag, "execution completed");
  return {};
}

}  // namespace qvx::sending
