/*
 * Runs mail fetching, folder synchronisation and header downloads as background work, through two
 * routes. Events pushed to the in-process queues are picked up by the consumers added here, while
 * the task types are registered as jobs and run through their Exec. Both routes share
 * ChooseMailFetch and FetchForRequest, so a fetch request means the same thing whether it came
 * from a queue or from a job. The periodic job does not fetch by itself: it pushes a request to
 * the mail queue and then queues its own successor. The Schedule functions publish a job only when
 * no equal one is already in progress.
 */
#include "sync/jobs.hpp"

#include <cstdio>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "jobs/background.hpp"
#include "jobs/runs.hpp"
#include "jobs/task_queue.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// Used for logging only: ids 4 and 7 give "[4 7]", and an empty list gives "[]".
std::string MailIdList(const std::vector<std::int64_t>& ids) {
  std::vector<std::string> parts;
  parts.reserve(ids.size());
  for (auto id : ids) parts.push_back(std::to_string(id));
  return "[" + base::Join(parts, " ") + "]";
}

void FetchMailForRequest(const SyncServices& services, const jobs::EmailRequestEvent& e) {
  log::Info("emailRequestEvent := <-PublishEmailRequest: emailRequestEvent.UserId", e.UserId,
            "emailRequestEvent.EmailAccountId", e.EmailAccountId);
  // A request without a positive user id is dropped, leaving only the log lines as a trace.
  if (e.UserId > 0) {
    log::Info("Polling emails for user ", e.UserId, base::NowUnix());
    // ChooseMailFetch is asked here only to decide on the extra log lines; FetchForRequest asks it
    // again for the real choice, and both see the same event.
    if (ChooseMailFetch(e) == MailFetch::kAllAccounts) {
      log::Error("emailRequestEvent.SkipBroadcastAuthenticationFailure", e.SkipBroadcastAuthenticationFailure);
      log::Error("FetchAllEmailFolders triggered by", e.TriggeredBy);
    }
    FetchForRequest(services, e);
  }
  std::fputs("EmailFetchChannel loop\n", stderr);
}

void SyncFoldersForRequest(const SyncServices& services, const jobs::EmailSyncRequestEvent& e) {
  log::Info("emailSyncRequestEvent := <-PublishEmailSyncRequest:");
  if (e.UserId > 0) {
    log::Info("Syncing emails for user ", e.UserId, base::NowUnix());
    // The status refresh takes a single folder identifier, so it can be narrowed only when exactly
    // one folder is named. With none or with two or more, an empty identifier is passed.
    // SyncAllEmails below still gets the full list in each case.
    const std::string folder = e.Folders.size() == 1 ? e.Folders.front().Identifier : std::string();
    FetchAllEmailFoldersStatus(services, e.UserId, e.EmailAccountId, folder);
    SyncAllEmails(services, e.UserId, e.EmailAccountId, e.Folders);
  }
}

void DownloadHeadersForRequest(const SyncServices& services,
                               const jobs::PendingEmailHeaderDownloadProcessRequestEvent& e) {
  log::Info("pendingEmailHeaderDownloadProcessRequestEvent := <-PublishPendingEmailHeaderDownloadProcess:");
  // Both the user and the account must be known. The folder id is passed on unchecked, and an
  // empty id list does not stop the call.
  if (e.QvxUserId > 0 && e.EmailAccountId > 0) {
    log::Info("Pooling pending emails header download for ", e.QvxUserId, "email account", e.EmailAccountId,
              "email ids", MailIdList(e.QvxEmailIds), base::NowUnix());
    // The download logs and reports its own failures.
    (void)ProcessPendingEmailsHeaderBatchDownload(services, e.QvxUserId, e.EmailAccountId, e.FolderId, e.QvxEmailIds);
  }
}

}  // namespace

// Picks the narrowest fetch the request allows; the order of the tests is the precedence. Account
// 5 with a folder identifier gives kOneFolder even if OnlyFetchInbox is set, and OnlyFetchInbox
// beats OnlyFetchFolders. Anything else falls through to kAllAccounts, including account 5 with no
// folder and no flag, or a folder identifier without an account.
MailFetch ChooseMailFetch(const jobs::EmailRequestEvent& r) {
  if (r.EmailAccountId > 0 && !r.FolderIdentifier.empty()) return MailFetch::kOneFolder;
  if (r.EmailAccountId > 0 && r.OnlyFetchInbox) return MailFetch::kAccountWithInbox;
  if (r.EmailAccountId > 0 && r.OnlyFetchFolders) return MailFetch::kAccountFolders;
  return MailFetch::kAllAccounts;
}

// Carries out the choice of ChooseMailFetch. Besides the queue consumer,
// AfterEmailAuthenticationTask calls it with itself as the request, so checks made only in the
// consumer do not cover each call.
void FetchForRequest(const SyncServices& services, const jobs::EmailRequestEvent& r) {
  switch (ChooseMailFetch(r)) {
    case MailFetch::kOneFolder:
      FetchAllEmails(services, r.UserId, r.EmailAccountId, r.FolderIdentifier);
      return;
    case MailFetch::kAccountWithInbox:
      // The only branch that passes on the request's prefetch and idle flags; in the other
      // branches they have no effect.
      FetchAllEmailFoldersForEmailAccount(
          services, r.UserId, r.EmailAccountId,
          {.fetch_emails = true, .prefetch_next_emails = r.PrefetchNextEmails, .start_imap_idle = r.StartImaplIdle});
      return;
    case MailFetch::kAccountFolders:
      FetchAllEmailFoldersForEmailAccount(services, r.UserId, r.EmailAccountId, {});  // the folders alone
      return;
    case MailFetch::kAllAccounts:
      // The consumer has already checked the user id, but AfterEmailAuthenticationTask::Exec has
      // not, so the widest fetch is guarded here too.
      if (r.UserId > 0) {
        FetchAllEmailFolders(services, r.UserId, true, r.FetchOnlyEmailHeader, r.SkipBroadcastAuthenticationFailure);
      }
      return;
  }
}

// Schedules.
std::string EmailsTask::TaskSpec() const { return jobs::EveryMinutes(FetchInterval); }
std::string AfterEmailAuthenticationTask::TaskSpec() const { return base::Config().CheckEmailTaskInterval; }
std::string CheckEmailTask::TaskSpec() const { return base::Config().CheckEmailTaskInterval; }

// Puts its request when signed in and always queues its successor.
base::Status EmailsTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = jobs::RunTag(Topic());
  log::Info(tag, "execution started with SkipBroadcastAuthenticationFailure: ", SkipBroadcastAuthenticationFailure);
  if (std::int64_t user = jobs::TakeSignIn(); user > 0) {
    jobs::EmailRequestEvent request;
    request.UserId = user;
    // The periodic request asks for headers only, unlike the one pushed by FetchMailAfterStart,
    // which leaves this flag at its default.
    request.FetchOnlyEmailHeader = true;
    request.SkipBroadcastAuthenticationFailure = SkipBroadcastAuthenticationFailure;
    request.TriggeredBy = TriggeredBy;
    jobs::Queues().PublishEmailRequest.Push(std::move(request), stop);
  }
  log::Info(tag, "execution completed");
  // Copying the job carries its interval and its authentication-failure flag over to the next run.
  // Just the trigger text is replaced, so the original trigger is named by the first run alone and
  // later ones are logged as periodic.
  EmailsTask next = *this;
  next.TriggeredBy = "Periodical event.";
  jobs::QueueSuccessor(next, 30s);
  return {};
}

// Works for the job's user, without taking the sign-in.
base::Status AfterEmailAuthenticationTask::Exec(std::stop_token, std::uint64_t) {
  const std::string tag = jobs::RunTag(Topic());
  log::Info(tag, "execution started with EmailAccountId", EmailAccountId);
  log::Info("Fetching emails for user ", UserId, base::NowUnix());
  // The job is itself an EmailRequestEvent, which is why it can be passed straight to the shared
  // fetch functions.
  if (ChooseMailFetch(*this) == MailFetch::kAllAccounts) {
    log::Info("self.SkipBroadcastAuthenticationFailure", SkipBroadcastAuthenticationFailure);
    log::Info("FetchAllEmailFolders triggered by", TriggeredBy);
  }
  FetchForRequest(services, *this);
  log::Info(tag, "execution completed");
  return {};
}

// Refreshes the folder counts, fetches mail and then asks for encrypted mail to be handled, in
// that order. Without a signed-in user or an account it does nothing and still returns success, so
// such a run does not count as failed.
base::Status CheckEmailTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = jobs::RunTag(Topic());
  log::Info(tag, "execution started", "EmailAccountId", EmailAccountId, "UserId", UserId, "FolderIdentifier",
            FolderIdentifier);
  const std::int64_t current = jobs::TakeSignIn();
  log::Info(tag, "hasAccessToken : ", current > 0);
  if (current > 0 && EmailAccountId > 0) {
    log::Info(tag, "Invoking FetchAllEmailFoldersStatus");
    auto start = std::chrono::steady_clock::now();
    // The two fetches work for the user stored in the job, whereas the encrypted-mail request
    // further down carries the user who is signed in now.
    FetchAllEmailFoldersStatus(services, UserId, EmailAccountId, FolderIdentifier);
    log::Info(tag, "FetchAllEmailFoldersStatus Completed within", jobs::Since(start));
    log::Info(tag, "Invoking FetchAllEmails");
    start = std::chrono::steady_clock::now();
    FetchAllEmails(services, UserId, EmailAccountId, FolderIdentifier);
    log::Info(tag, "FetchAllEmails Completed within", jobs::Since(start));
    log::Info(tag, "Invoking SynchEncryptedEmailsWithImap using queue");
    start = std::chrono::steady_clock::now();
    // This only puts the request on its queue. The time logged after it therefore covers the push,
    // not the handling of the encrypted mail.
    jobs::Queues().PublishEncryptedEmailRequest.Push({current, "CheckEmailTask"}, stop);
    log::Info(tag, "SynchEncryptedEmailsWithImap Completed within", jobs::Since(start));
  }
  log::Info(tag, "execution completed");
  return {};
}

void RegisterSyncJobs(jobs::JobRegistry& registry, const SyncServices& services) {
  registry.AddType<EmailsTask>(jobs::Periodic([](const jobs::SeedContext& c) -> std::unique_ptr<jobs::MsgQ> {
    // An interval of zero or less means that mail is not to be polled, so no job is made. As each
    // run queues the next, a chain that is never seeded never starts.
    if (c.mail_interval <= 0) return nullptr;
    auto job = std::make_unique<EmailsTask>();
    job->Name = "Emails Task";
    job->FetchInterval = c.mail_interval;
    job->SkipBroadcastAuthenticationFailure = false;
    job->TriggeredBy = c.triggered_by;
    return job;
  }));
  registry.AddType<CheckEmailTask>(
      jobs::OnDemand([services](const jobs::SeedContext& c) -> std::unique_ptr<jobs::MsgQ> {
        auto job = std::make_unique<CheckEmailTask>();
        // The services are captured by value and copied into the job, so it does not depend on the
        // argument of RegisterSyncJobs after that call has returned.
        job->services = services;
        // The name is set only for a job made at sign-in; ScheduleCheckEmailTask gives its own
        // jobs a slightly different one.
        if (c.at_sign_in) job->Name = "CheckEmailTask Task";
        return job;
      }));
  registry.AddType<AfterEmailAuthenticationTask>(
      jobs::OnDemand(jobs::SeedEmptyWith<AfterEmailAuthenticationTask>(services)));
}

void AddMailFetchConsumer(jobs::JobRegistry& registry, const SyncServices& services) {
  jobs::ConsumerOptions options;
  options.on_start = [] { log::Info("InitEmailFetchChannel invoked"); };
  // The handler keeps its own copy of the services because it goes on running long after this
  // function has returned. The stop token is ignored, so a fetch under way is not told through it
  // to end.
  registry.AddConsumer<jobs::EmailRequestEvent>(
      "InitEmailFetchChannel", jobs::Queues().PublishEmailRequest,
      [services](std::stop_token, const jobs::EmailRequestEvent& e) { FetchMailForRequest(services, e); }, options);
}

void AddFolderSyncConsumer(jobs::JobRegistry& registry, const SyncServices& services) {
  registry.AddConsumer<jobs::EmailSyncRequestEvent>(
      "InitEmailSyncRequestChannel", jobs::Queues().PublishEmailSyncRequest,
      [services](std::stop_token, const jobs::EmailSyncRequestEvent& e) { SyncFoldersForRequest(services, e); });
}

void AddHeaderDownloadConsumer(jobs::JobRegistry& registry, const SyncServices& services) {
  jobs::ConsumerOptions options;
  options.after_pause = [] { log::Error("looking for pendingEmailHeaderDownloadProcessRequestEvent"); };
  registry.AddConsumer<jobs::PendingEmailHeaderDownloadProcessRequestEvent>(
      "InitPendingEmailHeaderDownloadProcessChannel", jobs::Queues().PublishPendingEmailHeaderDownloadProcess,
      [services](std::stop_token, const jobs::PendingEmailHeaderDownloadProcessRequestEvent& e) {
        DownloadHeadersForRequest(services, e);
      },
      options);
}

// Does its work in a background task, so the caller is not held up by the delay. A stop during the
// wait ends the task before anything is queued.
void FetchMailAfterStart(const SyncServices& services, std::int64_t user, std::chrono::milliseconds delay) {
  jobs::RunInBackground("first fetch", [services, user, delay](std::stop_token stop) {
    if (!jobs::SleepFor(stop, delay)) return;
    jobs::EmailRequestEvent request;
    request.UserId = user;
    request.SkipBroadcastAuthenticationFailure = true;
    request.TriggeredBy = "App Start";
    // Idle is started only once the request has been queued, and not at all if the push fails.
    // Being queued does not mean that the fetch has finished, so the two may overlap.
    if (!jobs::Queues().PublishEmailRequest.Push(std::move(request), stop)) return;
    StartImapIdle(services, user);
  });
}

// Publishes the job unless an equal one is in progress. A skipped duplicate returns success, so
// the caller cannot tell from the status whether a new job was queued. An error while encoding or
// checking is returned without publishing.
base::Status ScheduleAfterEmailAuthenticationTask(const jobs::EmailRequestEvent& request) {
  AfterEmailAuthenticationTask job;
  // Assigns only the request part of the job and leaves the job's other members untouched. A field
  // added to EmailRequestEvent is thus carried over without a change here.
  static_cast<jobs::EmailRequestEvent&>(job) = request;
  log::Info("ScheduleAfterEmailAuthenticationTask", job.EmailAccountId);
  // The duplicate check compares by topic and encoded input, so each field that matters must be
  // set before this call.
  auto input = job.Encode();
  if (!input) return input.error();
  auto waiting = jobs::CheckTaskInProgress(job.Topic(), *input);
  if (!waiting) return waiting.error();
  if (*waiting) {
    log::Info("Processing the same email account request already.", job.EmailAccountId);
    return {};
  }
  return jobs::MsgQPublishWithRetry(job, 900s, 3);
}

base::Status ScheduleFirstFetchOfAccount(std::int64_t user, std::int64_t account) {
  jobs::EmailRequestEvent request;
  request.UserId = user;
  request.EmailAccountId = account;
  // For a positive account id and no folder identifier, this flag makes ChooseMailFetch return
  // kAccountWithInbox. That is the branch which honours the two flags set below, so dropping this
  // line would send the request to kAllAccounts and lose them.
  request.OnlyFetchInbox = true;
  request.PrefetchNextEmails = true;
  request.StartImaplIdle = true;
  return ScheduleAfterEmailAuthenticationTask(request);
}

base::Status ScheduleCheckEmailTask(std::int64_t user_id, std::int64_t account_id,
                                    const std::string& folder_identifier) {
  log::Info("ScheduleCheckEmailTask", user_id, account_id, folder_identifier);
  CheckEmailTask job;
  job.Name = "CheckEmail Task";
  job.FetchInterval = 0;
  job.EmailAccountId = account_id;
  job.UserId = user_id;
  job.FolderIdentifier = folder_identifier;
  // The folder identifier is part of the encoded input, so checks of two different folders of one
  // account are separate jobs, while a repeated check of the same folder is skipped as long as the
  // first is in progress.
  auto input = job.Encode();
  if (!input) return input.error();
  auto waiting = jobs::CheckTaskInProgress(job.Topic(), *input);
  if (!waiting) return waiting.error();
  if (*waiting) {
    log::Info("Processing the same folder already.");
    return {};
  }
  return jobs::MsgQPublishWithRetry(job, 30s, 5);
}

}  // namespace qvx::sync
