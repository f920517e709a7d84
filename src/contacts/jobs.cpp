/*
 * Runs contact imports in the background along two paths. ContactsTask repeats itself: it calls
 * TriggerContactPermission, pushes the signed-in user onto the PublishContactRequest queue and
 * queues its successor, and ImportContactsForRequest does the import as that queue's consumer.
 * CheckContactsTask is queued on demand through ScheduleCheckContactsTask and does both steps
 * itself, one after the other. The job types and the consumer are registered separately, and the
 * first path needs both.
 */
#include "contacts/jobs.hpp"

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "contacts/address_book.hpp"
#include "contacts/contacts.hpp"
#include "jobs/request_queues.hpp"
#include "jobs/runs.hpp"
#include "jobs/task_queue.hpp"

namespace qvx::contacts {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

// The user id only decides whether to import; it is not handed on to ImportAllContacts.
void ImportContactsForRequest(std::stop_token, const jobs::ContactRequestEvent& e) {
  log::Info("contactRequestEvent := <-PublishContactRequest:");
  log::Info("Polling contacts for user ", e.UserId);
  if (e.UserId > 0) {
    log::Info("Polling contacts for user ", e.UserId, base::NowUnix());
    (void)ImportAllContacts(1);
  }
}

}  // namespace

std::string ContactsTask::TaskSpec() const { return jobs::EveryMinutes(base::Config().ContactFetchingInterval); }
std::string CheckContactsTask::TaskSpec() const { return base::Config().CheckEmailTaskInterval; }

// Takes the sign-in first; the address book is read whether signed in or not.
base::Status ContactsTask::Exec(std::stop_token stop, std::uint64_t) {
  const std::string tag = jobs::RunTag(Topic());
  const std::int64_t user = jobs::TakeSignIn();
  log::Info(tag, "execution started");
  log::Info(tag, "Invoking TriggerContactPermission");
  const auto start = std::chrono::steady_clock::now();
  (void)TriggerContactPermission(false);
  log::Info(tag, "TriggerContactPermission Completed within", jobs::Since(start));
  // Without a signed-in user no import is requested, but the task still finishes and repeats.
  if (user > 0) jobs::Queues().PublishContactRequest.Push({user}, stop);
  log::Info(tag, "execution completed");
  // This keeps the periodic task going: a return added above it would end the chain after that
  // run.
  jobs::QueueSuccessor(ContactsTask{}, 30s);
  return {};
}

// Works for the job's user, without taking the sign-in.
base::Status CheckContactsTask::Exec(std::stop_token, std::uint64_t) {
  const std::string tag = jobs::RunTag(Topic());
  log::Info(tag, "execution started with UserId", UserId);
  if (UserId > 0) {
    log::Info(tag, "Invoking TriggerContactPermission");
    auto start = std::chrono::steady_clock::now();
    (void)TriggerContactPermission(false);
    log::Info(tag, "TriggerContactPermission Completed within", jobs::Since(start));
    log::Info(tag, "Invoking ImportAllContacts");
    start = std::chrono::steady_clock::now();
    (void)ImportAllContacts(1);
    log::Info(tag, "ImportAllContacts Completed within", jobs::Since(start));
  }
  log::Info(tag, "execution completed");
  return {};
}

void RegisterContactsJobs(jobs::JobRegistry& registry) {
  registry.AddType<ContactsTask>(jobs::Periodic(jobs::SeedNamed<ContactsTask>("Contacts Task")));
  registry.AddType<CheckContactsTask>(jobs::OnDemand([](const jobs::SeedContext& c) -> std::unique_ptr<jobs::MsgQ> {
    auto job = std::make_unique<CheckContactsTask>();
    // Only the job seeded at sign-in gets this name; ScheduleCheckContactsTask sets its own.
    if (c.at_sign_in) job->Name = "CheckContactsTask Task";
    return job;
  }));
}

void AddContactConsumer(jobs::JobRegistry& registry) {
  registry.AddConsumer<jobs::ContactRequestEvent>("InitContactChannel", jobs::Queues().PublishContactRequest,
                                                  ImportContactsForRequest);
}

base::Status ScheduleCheckContactsTask(std::int64_t user_id) {
  CheckContactsTask job;
  job.Name = "CheckContacts Task";
  job.FetchInterval = 0;
  // Must be set to a positive id, as Exec skips both steps otherwise and still reports success.
  job.UserId = user_id;
  return jobs::MsgQPublishWithRetry(job, 300s, 5);
}

}  // namespace qvx::contacts
