/*
 * Defines the shell's jobs: when they run, what a run does and how they enter the queue. A
 * periodic run mostly puts a request on a queue for a consumer to serve, then publishes its own
 * successor, which keeps the chain going. On-demand runs do their work once and queue no
 * successor; the Schedule functions at the end publish them. RegisterShellJobs tells the registry
 * how to make the first job of a type, and ShellSchedulePlan says which topics are replaced at
 * sign-in or removed at logout. Both must stay in step with the job types.
 */
#include "app/task_types.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/request_queues.hpp"
#include "base/config.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "jobs/cron.hpp"
#include "jobs/task_queue.hpp"

namespace qvx::app {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// A new id for each run lets the log lines of two runs of the same topic be told apart.
std::string Tag(const std::string& topic) { return topic + "[" + base::NewUniqueId() + "]"; }

std::string EveryMinutes(std::int64_t minutes) { return "0 */" + std::to_string(minutes) + " * * * *"; }

// A duration the way the log has always shown it: "1.5s", "12.345ms", "800µs".
std::string Since(std::chrono::steady_clock::time_point start) {
  // The steady clock keeps the measured time right when the wall clock is set during a run.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                      .count();
  // The first limit not reached picks the unit, and seconds are the largest: 90000000000 ns is
  // "90s". The g format keeps six significant digits and drops trailing zeros, so 12345678 ns is
  // "12.3457ms" and 999999999 ns rounds to "1000ms".
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return fmt::format("{:g}µs", static_cast<double>(ns) / 1e3);
  if (ns < 1000000000) return fmt::format("{:g}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:g}s", static_cast<double>(ns) / 1e9);
}

// The seed owns its copy of the name and makes a new job at each call. It ignores the context and
// never returns null, unlike the mail seeds, which can decline.
template <class T>
jobs::SeedFn SeedNamed(std::string name) {
  return [name = std::move(name)](const jobs::SeedContext&) -> std::unique_ptr<jobs::MsgQ> {
    auto job = std::make_unique<T>();
    job->Name = name;
    return job;
  };
}

// Leaves the job's fields at their defaults.
template <class T>
std::unique_ptr<jobs::MsgQ> SeedEmpty(const jobs::SeedContext&) {
  return std::make_unique<T>();
}

// A failure is logged and not returned, so a run whose work is done does not count as failed just
// because the next one could not be queued.
template <class Job>
void QueueSuccessor(const Job& job, std::chrono::seconds timeout) {
  if (auto st = jobs::MsgQPublishWithRetry(job, timeout, 0); !st) {
    log::Error(job.Topic(), "successor not queued:", st.error().message);
  }
}

}  // namespace

// Schedules.
std::string EmailsTask::TaskSpec() const { return EveryMinutes(FetchInterval); }
// The interval comes from the job itself, so it has to be set before the spec is asked for.
std::string EncryptedEmailsTask::TaskSpec() const { return EveryMinutes(FetchInterval); }
// Reads the configuration at each call, so the job carries no interval of its own.
std::string ContactsTask::TaskSpec() const { return EveryMinutes(base::Config().ContactFetchingInterval); }
// Shares the contacts interval: changing that setting moves both jobs.
std::string CheckNewPrivateKeyTask::TaskSpec() const {
  return EveryMinutes(base::Config().ContactFetchingInterval);
}
std::string NotificationsTask::TaskSpec() const {
  return EveryMinutes(base::Config().NotificationFetchingInterval);
}
std::string DeviceNotificationsTask::TaskSpec() const {
  return EveryMinutes(base::Config().DeviceNotificationProcessInterval);
}
// Second 0, minute 0, hour 1: once a day at one o'clock.
std::string CheckVersionUpdateTask::TaskSpec() const { return "0 0 1 * * *"; }
// The setting is used as it stands, so it must hold a complete spec and not a number of minutes
// like the intervals above.
std::string AfterEmailAuthenticationTask::TaskSpec() const { return base::Config().CheckEmailTaskInterval; }
std::string CheckEmailTask::TaskSpec() const { return base::Config().CheckEmailTaskInterval; }
std::string CheckContactsTask::TaskSpec() const { return base::Config().CheckEmailTaskInterval; }

// Periodic runs: each puts its request when signed in and always queues its successor.
base::Status EmailsTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = Tag(Topic());
  log::Info(tag, "execution started with SkipBroadcastAuthenticationFailure: ", SkipBroadcastAuthenticationFailure);
  // With nobody signed in the user id is 0 and no request is put, but the successor is still
  // queued below, so the chain survives a time without a sign-in.
  if (std::int64_t user = Services().TakeSignIn(); user > 0) {
    jobs::EmailRequestEvent request;
    request.UserId = user;
    request.FetchOnlyEmailHeader = true;
    request.SkipBroadcastAuthenticationFailure = SkipBroadcastAuthenticationFailure;
    request.TriggeredBy = TriggeredBy;
    jobs::Queues().PublishEmailRequest.Push(std::move(request), stop);
  }
  // Marks the end of queuing only; a consumer does the fetching and may still be busy with it.
  log::Info(tag, "execution completed");
  // Copied from this job so that FetchInterval, from which the successor's schedule is made, and
  // SkipBroadcastAuthenticationFailure carry over. Only the trigger text changes.
  EmailsTask next = *this;
  next.TriggeredBy = "Periodical event.";
  QueueSuccessor(next, 30s);
  return {};
}

base::Status EncryptedEmailsTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = Tag(Topic());
  log::Info(tag, "execution started");
  if (std::int64_t user = Services().TakeSignIn(); user > 0) {
    // The text names the origin of the request, since CheckEmailTask puts requests on the same
    // queue.
    jobs::Queues().PublishEncryptedEmailRequest.Push({user, "EncryptedEmailsTask"}, stop);
  }
  log::Info(tag, "execution completed");
  QueueSuccessor(EncryptedEmailsTask{}, 60s);
  return {};
}

base::Status ContactsTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = Tag(Topic());
  // Taken before the permission call, so a stored sign-in is already current when that call runs.
  // The call is made even when nobody is signed in; only the contact request depends on the user.
  const std::int64_t user = Services().TakeSignIn();
  log::Info(tag, "execution started");
  log::Info(tag, "Invoking TriggerContactPermission");
  const auto start = std::chrono::steady_clock::now();
  Services().TriggerContactPermission(false);
  log::Info(tag, "TriggerContactPermission Completed within", Since(start));
  if (user > 0) jobs::Queues().PublishContactRequest.Push({user}, stop);
  log::Info(tag, "execution completed");
  QueueSuccessor(ContactsTask{}, 30s);
  return {};
}

base::Status CheckNewPrivateKeyTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = Tag(Topic());
  log::Info(tag, "execution started");
  if (std::int64_t user = Services().TakeSignIn(); user > 0) {
    jobs::Queues().PublishPrivateKeyCheckRequest.Push({user}, stop);
  }
  log::Info(tag, "execution completed");
  QueueSuccessor(CheckNewPrivateKeyTask{}, 60s);
  return {};
}

base::Status NotificationsTask::Exec(std::stop_token stop, std::uint64_t) {
  if (std::int64_t user = Services().TakeSignIn(); user > 0) jobs::Queues().PublishNotificationRequest.Push({user}, stop);
  QueueSuccessor(NotificationsTask{}, 30s);
  return {};
}

base::Status DeviceNotificationsTask::Exec(std::stop_token stop, std::uint64_t) {
  if (std::int64_t user = Services().TakeSignIn(); user > 0) {
    jobs::Queues().PublishPnedingNotificationsRequest.Push({user}, stop);
  }
  QueueSuccessor(DeviceNotificationsTask{}, 30s);
  return {};
}

// Works in the job itself, without a queue or a sign-in. A failed update check is only logged, so
// the provider sync and the successor follow in any case.
base::Status CheckVersionUpdateTask::Exec(std::stop_token, std::uint64_t) {
  const std::string tag = Tag(Topic());
  log::Info(tag, "execution started");
  log::Info(tag, "Invoking CheckForUpdate");
  auto start = std::chrono::steady_clock::now();
  if (auto st = Services().CheckForUpdate(false); !st) log::Error("Version Check Error:", st.error().message);
  log::Info(tag, "CheckForUpdate Completed within", Since(start));
  log::Info(tag, "Invoking SyncPopularEmailProviders");
  start = std::chrono::steady_clock::now();
  Services().SyncPopularEmailProviders();
  log::Info(tag, "SyncPopularEmailProviders Completed within", Since(start));
  log::Info(tag, "execution completed");
  QueueSuccessor(CheckVersionUpdateTask{}, 60s);
  return {};
}

// On-demand runs.
base::Status AfterEmailAuthenticationTask::Exec(std::stop_token, std::uint64_t) {
  const std::string tag = Tag(Topic());
  log::Info(tag, "execution started with EmailAccountId", EmailAccountId);
  log::Info("Fetching emails for user ", UserId, base::NowUnix());
  auto& s = Services();
  // The most specific request wins: an account with a folder fetches that folder even if
  // OnlyFetchInbox is set too. An account with neither a folder nor a flag falls through to the
  // last branch, which fetches the folders of the whole user and not just of that account.
  if (EmailAccountId > 0 && !FolderIdentifier.empty()) {
    s.FetchAllEmails(UserId, EmailAccountId, FolderIdentifier);
  } else if (EmailAccountId > 0 && OnlyFetchInbox) {
    s.FetchAllEmailFoldersForEmailAccount(UserId, EmailAccountId, true, PrefetchNextEmails, StartImaplIdle);
  } else if (EmailAccountId > 0 && OnlyFetchFolders) {
    // The three false values ask for the folder list alone: no mail, no prefetch and no idle
    // watch.
    s.FetchAllEmailFoldersForEmailAccount(UserId, EmailAccountId, false, false, false);
  } else {
    log::Info("self.SkipBroadcastAuthenticationFailure", SkipBroadcastAuthenticationFailure);
    log::Info("FetchAllEmailFolders triggered by", TriggeredBy);
    if (UserId > 0) s.FetchAllEmailFolders(UserId, true, FetchOnlyEmailHeader, SkipBroadcastAuthenticationFailure);
  }
  log::Info(tag, "execution completed");
  return {};
}

base::Status CheckEmailTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = Tag(Topic());
  log::Info(tag, "execution started", "EmailAccountId", EmailAccountId, "UserId", UserId, "FolderIdentifier",
            FolderIdentifier);
  // The current sign-in decides whether anything is done, and the encrypted-mail request is made
  // for it. The two folder calls use the UserId stored in the job.
  const std::int64_t current = Services().TakeSignIn();
  log::Info(tag, "hasAccessToken : ", current > 0);
  if (current > 0 && EmailAccountId > 0) {
    log::Info(tag, "Invoking FetchAllEmailFoldersStatus");
    auto start = std::chrono::steady_clock::now();
    Services().FetchAllEmailFoldersStatus(UserId, EmailAccountId, FolderIdentifier);
    log::Info(tag, "FetchAllEmailFoldersStatus Completed within", Since(start));
    log::Info(tag, "Invoking FetchAllEmails");
    start = std::chrono::steady_clock::now();
    Services().FetchAllEmails(UserId, EmailAccountId, FolderIdentifier);
    log::Info(tag, "FetchAllEmails Completed within", Since(start));
    log::Info(tag, "Invoking SynchEncryptedEmailsWithImap using queue");
    start = std::chrono::steady_clock::now();
    jobs::Queues().PublishEncryptedEmailRequest.Push({current, "CheckEmailTask"}, stop);
    // The time covers only putting the request on the queue, not the synchronisation itself.
    log::Info(tag, "SynchEncryptedEmailsWithImap Completed within", Since(start));
  }
  log::Info(tag, "execution completed");
  return {};
}

base::Status CheckContactsTask::Exec(std::stop_token, std::uint64_t) {
  const std::string tag = Tag(Topic());
  log::Info(tag, "execution started with UserId", UserId);
  // UserId serves only as a gate here: neither service call receives it.
  if (UserId > 0) {
    log::Info(tag, "Invoking TriggerContactPermission");
    auto start = std::chrono::steady_clock::now();
    Services().TriggerContactPermission(false);
    log::Info(tag, "TriggerContactPermission Completed within", Since(start));
    log::Info(tag, "Invoking ImportAllContacts");
    start = std::chrono::steady_clock::now();
    // Starts the import at the first page.
    Services().ImportAllContacts(1);
    log::Info(tag, "ImportAllContacts Completed within", Since(start));
  }
  log::Info(tag, "execution completed");
  return {};
}

// Gives the registry each job type with a seed, the function that makes a job from a context.
// Periodic types are marked as such; the on-demand ones leave that option at its default.
void RegisterShellJobs(jobs::JobRegistry& registry) {
  using jobs::SeedContext;
  auto periodic = [](auto make) {
    jobs::JobTypeOptions options;
    options.seed = std::move(make);
    options.periodic = true;
    return options;
  };
  auto on_demand = [](auto make) {
    jobs::JobTypeOptions options;
    options.seed = std::move(make);
    return options;
  };
  registry.AddType<EmailsTask>(periodic([](const SeedContext& c) -> std::unique_ptr<jobs::MsgQ> {
    if (c.mail_interval <= 0) return nullptr;
    auto job = std::make_unique<EmailsTask>();
    job->Name = "Emails Task";
    // TaskSpec builds the schedule from this field, so the interval must be stored in the job.
    job->FetchInterval = c.mail_interval;
    job->SkipBroadcastAuthenticationFailure = false;
    job->TriggeredBy = c.triggered_by;
    return job;
  }));
  registry.AddType<EncryptedEmailsTask>(periodic([](const SeedContext& c) -> std::unique_ptr<jobs::MsgQ> {
    if (c.mail_interval <= 0) return nullptr;
    auto job = std::make_unique<EncryptedEmailsTask>();
    job->Name = "Encrypted Emails Task";
    job->FetchInterval = c.mail_interval;
    return job;
  }));
  registry.AddType<ContactsTask>(periodic(SeedNamed<ContactsTask>("Contacts Task")));
  registry.AddType<CheckNewPrivateKeyTask>(periodic(SeedNamed<CheckNewPrivateKeyTask>("Check New Private Key Task")));
  registry.AddType<NotificationsTask>(periodic(SeedNamed<NotificationsTask>("Notifications Task")));
  registry.AddType<DeviceNotificationsTask>(periodic(SeedNamed<DeviceNotificationsTask>("DeviceNotifications Task")));
  // Registered by start-up without a seed of its own (the plan's daily topic).
  registry.AddType<CheckVersionUpdateTask>();
  registry.AddType<CheckEmailTask>(on_demand([](const SeedContext& c) -> std::unique_ptr<jobs::MsgQ> {
    auto job = std::make_unique<CheckEmailTask>();
    // The name is set only for a job seeded at sign-in; otherwise it keeps its default.
    if (c.at_sign_in) job->Name = "CheckEmailTask Task";
    return job;
  }));
  registry.AddType<CheckContactsTask>(on_demand([](const SeedContext& c) -> std::unique_ptr<jobs::MsgQ> {
    auto job = std::make_unique<CheckContactsTask>();
    if (c.at_sign_in) job->Name = "CheckContactsTask Task";
    return job;
  }));
  relay::RegisterRelayJobs(registry);
  registry.AddType<AfterEmailAuthenticationTask>(on_demand(SeedEmpty<AfterEmailAuthenticationTask>));
}

// Topics are plain strings here, so the compiler will not notice a renamed job type: change the
// names in these lists with it.
jobs::SchedulePlan ShellSchedulePlan() {
  jobs::SchedulePlan plan;
  // Kept apart from the other topics: the seeds of these two depend on the user's mail interval
  // and can yield no job.
  plan.mail_topics = {"EmailsTask", "EncryptedEmailsTask"};
  plan.other_topics = {"ContactsTask",   "CheckNewPrivateKeyTask", "NotificationsTask",
                       "DeviceNotificationsTask", "CheckEmailTask", "CheckContactsTask",
                       "UploadedEmailsTask", "CopyToImapFolderTask", "SendQvxEncryptedEmailTask",
                       "AfterEmailAuthenticationTask"};
  plan.replaced_at_sign_in = {"EmailsTask", "EncryptedEmailsTask", "ContactsTask"};
  // CheckNewPrivateKeyTask is not in this list, so logout does not remove it; its runs put no
  // request while nobody is signed in.
  plan.removed_at_logout = {"EmailsTask", "EncryptedEmailsTask", "ContactsTask", "NotificationsTask",
                            "DeviceNotificationsTask"};
  plan.daily_topic = "CheckVersionUpdateTask";
  return plan;
}

// On-demand queuing.
base::Status ScheduleAfterEmailAuthenticationTask(const jobs::EmailRequestEvent& request) {
  AfterEmailAuthenticationTask job;
  // Assigns through a reference to the base part, so all request fields are copied at once and the
  // fields the job adds keep their defaults.
  static_cast<jobs::EmailRequestEvent&>(job) = request;
  log::Info("ScheduleAfterEmailAuthenticationTask", job.EmailAccountId);
  auto input = job.Encode();
  if (!input) return input.error();
  // The encoded job is what gets compared, so the fields must be filled in before Encode. The same
  // account with another folder is a different request and is queued.
  auto waiting = jobs::CheckTaskInProgress(job.Topic(), *input);
  // Two separate questions: whether the lookup itself failed, which is returned as an error, and
  // then its answer. A request found waiting counts as success, and nothing is added.
  if (!waiting) return waiting.error();
  if (*waiting) {
    log::Info("Processing the same email account request already.", job.EmailAccountId);
    return {};
  }
  return jobs::MsgQPublishWithRetry(job, 900s, 3);
}

// Queues a check of one folder, unless the same check is found in progress; that case returns
// success, so a caller cannot tell it from a newly queued job.
base::Status ScheduleCheckEmailTask(std::int64_t user_id, std::int64_t account_id,
                                    const std::string& folder_identifier) {
  log::Info("ScheduleCheckEmailTask", user_id, account_id, folder_identifier);
  CheckEmailTask job;
  job.Name = "CheckEmail Task";
  job.FetchInterval = 0;
  job.EmailAccountId = account_id;
  job.UserId = user_id;
  job.FolderIdentifier = folder_identifier;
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

// Publishes without asking CheckTaskInProgress first, unlike the two functions above.
base::Status ScheduleCheckContactsTask(std::int64_t user_id) {
  CheckContactsTask job;
  job.Name = "CheckContacts Task";
  job.FetchInterval = 0;
  job.UserId = user_id;
  return jobs::MsgQPublishWithRetry(job, 300s, 5);
}

}  // namespace qvx::app
