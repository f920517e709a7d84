/*
 * Drives the background jobs of each room against a fresh store and checks what they leave behind:
 * rows in the task table, entries in the cron table, requests in the in-memory queues and lines in
 * the log. Seeding or scheduling writes a row and registers an entry, and running a job puts a
 * request and, for the periodic types, queues a successor row. Cron, queues, claiming and the
 * current sign-in are shared by the whole process, so the fixture resets them around each test.
 * Claiming is off by default, which keeps seeded rows pending until a test turns it on. Tests that
 * start the scheduler stop it again before they count rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/background_task.hpp"
#include "app/wiring.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "contacts/jobs.hpp"
#include "jobs/cron.hpp"
#include "jobs/runs.hpp"
#include "jobs/schedule.hpp"
#include "jobs/task_queue.hpp"
#include "keys/jobs.hpp"
#include "relay/jobs.hpp"
#include "relay/upload.hpp"
#include "sending/copy.hpp"
#include "sending/delivery.hpp"
#include "session/jobs.hpp"
#include "store/account_settings.hpp"
#include "sync/jobs.hpp"
#include "base/time.hpp"
#include "jobs/background.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/oauth_access_token.hpp"
#include "store/store_fixture.hpp"
#include "store/task.hpp"
#include "store/version.hpp"

namespace qvx::app {
namespace {

using namespace std::chrono_literals;
using contacts::CheckContactsTask;
using contacts::ContactsTask;
using keys::CheckNewPrivateKeyTask;
using relay::EncryptedEmailsTask;
using relay::SendQvxEncryptedEmailTask;
using session::CheckVersionUpdateTask;
using session::DeviceNotificationsTask;
using session::NotificationsTask;
using sync::AfterEmailAuthenticationTask;
using sync::CheckEmailTask;
using sync::EmailsTask;

// Popped requests are thrown away. The loop ends only once the queue is found empty, so whatever
// puts requests should be stopped first.
template <class T>
void Drain(jobs::RequestQueue<T>& q) {
  while (q.TryPop()) {
  }
}

// A request left by one test would be popped by the next as its own, so both SetUp and TearDown
// empty the queues. A queue added to jobs::Queues() has to be listed here too.
void DrainAll() {
  auto& q = jobs::Queues();
  Drain(q.PublishEmailRequest);
  Drain(q.PublishEncryptedEmailRequest);
  Drain(q.PublishContactRequest);
  Drain(q.PublishEmailSyncRequest);
  Drain(q.PublishNotificationRequest);
  Drain(q.PublishPnedingNotificationsRequest);
  Drain(q.PublishSingleContactRequest);
  Drain(q.PublishPrivateKeyCheckRequest);
  Drain(q.PublishPendingNotificationProcess);
  Drain(q.PublishPendingEmailHeaderDownloadProcess);
}

// Service calls the jobs make, in order, with a wait for the ones made on other threads.
class Calls {
 public:
  // The lock covers the append and the notification, so jobs on different threads can record calls
  // and the order of the list is the order in which they got the lock.
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  bool WaitFor(const std::string& call) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  // Returns a copy made under the lock, so a test can compare it while other threads still add
  // calls.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Gives each test an empty schedule, empty queues, nobody signed in and a log file of its own. The
// helpers write the rows a test starts from and read back the rows that the jobs made.
class TaskTypesTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    base::SetConfigForTesting(base::Configuration{});
    RegisterJobsOfAllRooms(SyncServicesOfRooms());
    // Nothing seeded here may be consumed by the runner while a test looks at the rows.
    jobs::StopClaiming();
    for (const auto& name : jobs::Cron().Names()) jobs::Cron().Remove(name);
    DrainAll();
    // Starts each test signed out; a test that needs a user calls SignIn again with a positive id.
    SignIn(0);
    // The session room's start-up work is seen in the log.
    log_file_ = home_.path() + "/task-types.log";
    // The two raw strings close the JSON around the path: with a home of /tmp/h the text is
    // {"filename":"/tmp/h/task-types.log"}. The path is not escaped, so it must hold no quotes or
    // backslashes.
    ASSERT_TRUE(base::log::SetLoggerWithLogRotateCallback("file", nullptr, R"({"filename":")" + log_file_ + R"("})").ok());
  }
  // The order matters: the scheduler stops first so that nothing new fires, then running tasks and
  // background runs get up to 10 seconds each to end. Only after that are claiming resumed and the
  // queues emptied, because a run still going could put another request behind the drain.
  void TearDown() override {
    jobs::Cron().Stop();
    for (const auto& name : jobs::Cron().Names()) jobs::Cron().Remove(name);
    EXPECT_TRUE(jobs::WaitForRunningTasks(10s));
    EXPECT_TRUE(jobs::StopBackgroundRuns(10s));
    jobs::ResumeClaiming();
    DrainAll();
    SignIn(0);
    base::log::ResetForTesting();
  }

  // Waits (a few seconds at most) until the log holds the text.
  bool Logged(const std::string& text) {
    // 500 rounds of 10 ms give about five seconds. The whole file is read again each round, and a
    // file that cannot be read yet counts as text not found rather than as a failure.
    for (int i = 0; i < 500; ++i) {
      if (auto content = base::ReadFile(log_file_); content && content->find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The daily check with the services of the session room: the catalogue's turn is recorded.
  CheckVersionUpdateTask DailyCheck() {
    // Only on_change is replaced; the other services stay those of the app, so the update check
    // runs its real code. Changes other than CatalogueDue are dropped. The callback holds the
    // fixture's this pointer, so the task must not outlive the test.
    session::Services services = SessionServicesOfApp(SyncServicesOfRooms());
    services.on_change = [this](const session::SessionChange& change) {
      if (std::holds_alternative<session::CatalogueDue>(change)) calls_.Add("SyncPopularEmailProviders");
    };
    CheckVersionUpdateTask task;
    task.services = std::make_shared<const session::Services>(std::move(services));
    return task;
  }
  std::string log_file_;

  // The stored sign-in of the user (none for 0); the runs take it up as the current one.
  static void SignIn(std::int64_t user) {
    // Clearing comes before the test for 0, so SignIn(0) means signed out, and SignIn(8) after
    // SignIn(7) leaves one stored row instead of two.
    store::ClearOauthAccessToken();
    store::DeleteAllOautAccessTokens();
    if (user <= 0) return;
    store::OauthAccessToken row;
    row.ResourceOwnerId = user;
    row.ServerToken = "server-token";
    row.ExpiresIn = 3600;
    // Created now with 3600 to run, so the sign-in is not expired while the test lasts.
    row.CreatedAt = base::NowUnix();
    ASSERT_TRUE(store::AddOauthAccessToken(row).ok());
  }
  // The user's new-mail check interval in minutes; no settings row for -1.
  static void SetInterval(std::int64_t user, std::int64_t minutes) {
    // A negative value leaves the user without a settings row, while 0 stores a row that holds 0.
    // These are two different starting states.
    if (minutes < 0) return;
    store::AccountSettings settings;
    settings.QvxAccountId = user;
    settings.CheckForNewEmailInterval = minutes;
    ASSERT_TRUE(store::AddAccountSettings(settings).ok());
  }

  // A failed read is reported as a test failure and gives an empty list. Callers that index the
  // result should therefore assert its size first, since EXPECT_TRUE does not stop the test.
  static std::vector<store::Task> Rows(const std::string& topic = "") {
    auto rows = store::GetTasksByTopic(topic);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<store::Task>{};
  }
  // Keeps the order in which the store returns the rows, which tests compare with the order of
  // seeding.
  static std::vector<std::string> Topics() {
    std::vector<std::string> topics;
    for (const auto& row : Rows()) topics.push_back(row.Topic);
    return topics;
  }
  // There is no WHERE clause: the rows of every topic change, not just those the test is about.
  static void SetAllStatus(const std::string& status) {
    ASSERT_TRUE(store::Exec("UPDATE task SET status = ?", {status}).ok());
  }

  Calls calls_;
};

// Listed in seeding order, because tests compare the list with Topics() element by element. The
// two mail chains and CheckVersionUpdateTask are left out, as they are seeded separately and tests
// add them where they are expected.
const std::vector<std::string> kOtherTopics{
    "ContactsTask",       "CheckNewPrivateKeyTask", "NotificationsTask",    "DeviceNotificationsTask",
    "CheckEmailTask",     "CheckContactsTask",      "UploadedEmailsTask",   "CopyToImapFolderTask",
    "SendQvxEncryptedEmailTask", "AfterEmailAuthenticationTask"};

// The JSON is compared as a whole, so renaming, reordering or adding a field fails here. Fields
// left at their default are written out too, and names count exactly as spelled, StartImaplIdle
// included.
TEST_F(TaskTypesTest, JobInputIsTheFieldsInDeclarationOrder) {
  EmailsTask job;
  job.Name = "Emails Task";
  job.FetchInterval = 15;
  job.TriggeredBy = "App Start Task";
  EXPECT_EQ(*job.Encode(),
            R"({"Name":"Emails Task","FetchInterval":15,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"App Start Task"})");
  EXPECT_EQ(*AfterEmailAuthenticationTask{}.Encode(),
            R"({"UserId":0,"EmailAccountId":0,"FolderIdentifier":"","OnlyFetchInbox":false,"PrefetchNextEmails":false,)"
            R"("FetchOnlyEmailHeader":false,"StartImaplIdle":false,"OnlyFetchFolders":false,)"
            R"("SkipBroadcastAuthenticationFailure":false,"TriggeredBy":""})");
  EXPECT_EQ(*CheckEmailTask{}.Encode(),
            R"({"Name":"","FetchInterval":0,"EmailAccountId":0,"UserId":0,"FolderIdentifier":""})");
  EXPECT_EQ(*sending::CopyToImapFolderTask{}.Encode(), R"({"EmailId":0,"Folder":"","UpdateStatus":0})");
}

TEST_F(TaskTypesTest, SchedulesAndTimeOuts) {
  EmailsTask mail;
  mail.FetchInterval = 15;
  EncryptedEmailsTask encrypted;
  encrypted.FetchInterval = 5;
  struct Case {
    // A reference, so the overrides of the concrete job are called. Several cases bind it to a
    // temporary, which lives as long as the array because the struct is an aggregate initialised
    // with braces; giving Case a constructor would leave those references dangling.
    const jobs::MsgQ& job;
    const char* spec;
    std::int64_t timeout;
  };
  const Case cases[] = {
      {mail, "0 */15 * * * *", 30000},
      {encrypted, "0 */5 * * * *", 60000},
      {ContactsTask{}, "0 */10 * * * *", 30000},
      {CheckNewPrivateKeyTask{}, "0 */10 * * * *", 60000},
      {NotificationsTask{}, "0 */2 * * * *", 30000},
      {DeviceNotificationsTask{}, "0 */1 * * * *", 30000},
      {CheckVersionUpdateTask{}, "0 0 1 * * *", 60000},
      {AfterEmailAuthenticationTask{}, "0/5 * * * * *", 900000},
      {CheckEmailTask{}, "0/5 * * * * *", 120000},
      {CheckContactsTask{}, "0/5 * * * * *", 300000},
      {sending::UploadedEmailsTask{}, "0/5 * * * * *", 900000},
      {sending::CopyToImapFolderTask{}, "0/5 * * * * *", 900000},
      {SendQvxEncryptedEmailTask{}, "0/5 * * * * *", 600000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.job.TaskSpec(), c.spec) << c.job.Topic();
    EXPECT_EQ(c.job.Timeout(), c.timeout) << c.job.Topic();
    EXPECT_EQ(c.job.Concurency(), 1);
    // Matching the expected text is not enough: the scheduler's own parser must accept the spec as
    // well.
    EXPECT_TRUE(jobs::CronSchedule::Parse(c.job.TaskSpec()).ok());
  }
}

// Seeds twice without a logout. Periodic types must end with one row each, while the on-demand
// CheckEmailTask and CheckContactsTask gain a second one.
TEST_F(TaskTypesTest, SeedingQueuesOneRowAndRegistersOneEntryPerType) {
  jobs::SeedMailTasks(15, "App Start Task");
  jobs::SeedOtherTasks(false);
  std::vector<std::string> expected{"EmailsTask", "EncryptedEmailsTask"};
  expected.insert(expected.end(), kOtherTopics.begin(), kOtherTopics.end());
  EXPECT_EQ(Topics(), expected);
  for (const auto& row : Rows()) {
    EXPECT_EQ(row.Status, "pending");
    EXPECT_EQ(row.Retry, 0);
    EXPECT_TRUE(jobs::Cron().Has(row.Topic)) << row.Topic;
  }
  EXPECT_EQ(Rows("EmailsTask")[0].Input,
            R"({"Name":"Emails Task","FetchInterval":15,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"App Start Task"})");
  EXPECT_EQ(Rows("EmailsTask")[0].Timeout, 30000);
  EXPECT_EQ(Rows("ContactsTask")[0].Input, R"({"Name":"Contacts Task"})");
  EXPECT_EQ(Rows("DeviceNotificationsTask")[0].Input, R"({"Name":"DeviceNotifications Task"})");
  // Seeded with false, the row holds a default job with an empty Name; the restart further down
  // adds one named "CheckEmailTask Task".
  EXPECT_EQ(Rows("CheckEmailTask")[0].Input, *CheckEmailTask{}.Encode());
  EXPECT_EQ(Rows("AfterEmailAuthenticationTask")[0].Timeout, 900000);

  // A sign-in without a logout in between: still one waiting row per periodic chain.
  jobs::RestartScheduledTasks(15);
  // The restart leaves the scheduler running, so it is stopped before the rows are examined.
  jobs::Cron().Stop();
  for (const char* topic : {"EmailsTask", "EncryptedEmailsTask", "ContactsTask", "CheckNewPrivateKeyTask",
                            "NotificationsTask", "DeviceNotificationsTask", "CheckVersionUpdateTask"}) {
    EXPECT_EQ(Rows(topic).size(), 1u) << topic;
  }
  // The one remaining row carries the new trigger, so the restart replaced the "App Start Task"
  // row and did not just keep it.
  EXPECT_NE(Rows("EmailsTask")[0].Input.find("\"Login Task\""), std::string::npos);
  auto check_email = Rows("CheckEmailTask");
  ASSERT_EQ(check_email.size(), 2u);
  EXPECT_EQ(check_email[1].Input,
            R"({"Name":"CheckEmailTask Task","FetchInterval":0,"EmailAccountId":0,"UserId":0,"FolderIdentifier":""})");
  EXPECT_EQ(Rows("CheckContactsTask")[1].Input, R"({"Name":"CheckContactsTask Task","FetchInterval":0,"UserId":0})");
}

// A sign-in's own step (its settings block) runs when the mail chains are seeded and none of
// the other tasks is.
TEST_F(TaskTypesTest, ASigninStepRunsBetweenTheMailTasksAndTheOthers) {
  std::vector<std::string> seen;
  bool ran = false;
  // The step must have run before the call returns: ran and seen are plain locals captured by
  // reference and read right after it.
  jobs::RestartScheduledTasks(15, [&] {
    ran = true;
    for (const auto& row : Rows()) seen.push_back(row.Topic);
  });
  jobs::Cron().Stop();
  ASSERT_TRUE(ran);
  // Sorted because only the set of topics matters here, not the order of the two mail rows.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"EmailsTask", "EncryptedEmailsTask"}));
  EXPECT_EQ(Rows("ContactsTask").size(), 1u);  // seeded after it
}

// Both 0 and a negative interval must leave neither a row nor a cron entry for the mail types.
TEST_F(TaskTypesTest, NoMailChainsWithoutAPositiveInterval) {
  jobs::SeedMailTasks(0, "Login Task");
  jobs::SeedMailTasks(-1, "Login Task");
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(jobs::Cron().Names().empty());
}

TEST_F(TaskTypesTest, ChangingTheIntervalReplacesTheMailChains) {
  jobs::SeedMailTasks(15, "Login Task");
  jobs::SeedOtherTasks(true);
  // The chains are replaced, not added to: one EmailsTask row remains, now with interval 5 and an
  // empty trigger instead of "Login Task".
  jobs::ResetMailTasks(5);
  EXPECT_TRUE(jobs::Cron().Running());
  jobs::Cron().Stop();
  ASSERT_EQ(Rows("EmailsTask").size(), 1u);
  EXPECT_EQ(Rows("EmailsTask")[0].Input,
            R"({"Name":"Emails Task","FetchInterval":5,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":""})");
  EXPECT_EQ(Rows("EncryptedEmailsTask")[0].Input, R"({"Name":"Encrypted Emails Task","FetchInterval":5})");
  // With 0 the old mail rows and entries go and no new ones come, while the other types, such as
  // ContactsTask, stay registered.
  jobs::ResetMailTasks(0);
  jobs::Cron().Stop();
  EXPECT_TRUE(Rows("EmailsTask").empty());
  EXPECT_TRUE(Rows("EncryptedEmailsTask").empty());
  EXPECT_FALSE(jobs::Cron().Has("EmailsTask"));
  EXPECT_FALSE(jobs::Cron().Has("EncryptedEmailsTask"));
  EXPECT_TRUE(jobs::Cron().Has("ContactsTask"));
}

// An interval stored before the settings save refused such lengths: the mail chains are still
// registered, at the longest interval the scheduler takes.
TEST_F(TaskTypesTest, AnIntervalBeyondTheSchedulerStillRegistersTheMailChains) {
  // The interval is cut to 2147483647, the largest signed 32-bit value, and that figure also ends
  // up in the stored job input.
  jobs::RestartScheduledTasks(99999999999);
  jobs::Cron().Stop();
  for (const char* topic : {"EmailsTask", "EncryptedEmailsTask"}) {
    EXPECT_TRUE(jobs::Cron().Has(topic)) << topic;
    ASSERT_EQ(Rows(topic).size(), 1u) << topic;
    EXPECT_NE(Rows(topic)[0].Input.find("\"FetchInterval\":2147483647"), std::string::npos) << Rows(topic)[0].Input;
  }
}

TEST_F(TaskTypesTest, LogoutRemovesThePeriodicEntriesAndEveryRow) {
  jobs::SeedMailTasks(15, "Login Task");
  jobs::SeedOtherTasks(true);
  jobs::Cron().Start();
  jobs::StopScheduledTasks();
  EXPECT_FALSE(jobs::Cron().Running());
  EXPECT_TRUE(Rows().empty());
  for (const char* topic : {"EmailsTask", "EncryptedEmailsTask", "ContactsTask", "NotificationsTask",
                            "DeviceNotificationsTask"}) {
    EXPECT_FALSE(jobs::Cron().Has(topic)) << topic;
  }
  // Logout deletes the rows of all types but not all cron entries: the key check and the on-demand
  // CheckEmailTask stay registered.
  EXPECT_TRUE(jobs::Cron().Has("CheckNewPrivateKeyTask"));
  EXPECT_TRUE(jobs::Cron().Has("CheckEmailTask"));
}

TEST_F(TaskTypesTest, PeriodicRunsPutTheirRequestAndQueueTheirSuccessor) {
  struct Case {
    std::function<base::Status()> run;
    std::function<std::int64_t()> pop;  // the request's user, -1 when none was put
    const char* topic;
    const char* successor_input;
    std::int64_t successor_timeout;
  };
  auto& q = jobs::Queues();
  // Generic because each queue has its own request type; all they need in common is a UserId. The
  // -1 for an empty queue cannot be mistaken for a request of user 0.
  auto pop = [](auto& queue) -> std::int64_t {
    auto r = queue.TryPop();
    return r ? r->UserId : -1;
  };
  // Each run works on a copy of this job, so it can be used again further down with its fields
  // unchanged. The successor's trigger becomes "Periodical event.", while the request put by this
  // run keeps "App Start Task".
  EmailsTask mail;
  mail.Name = "Emails Task";
  mail.FetchInterval = 15;
  mail.SkipBroadcastAuthenticationFailure = true;
  mail.TriggeredBy = "App Start Task";
  const Case cases[] = {
      {[&] { return EmailsTask(mail).Exec({}, 1); }, [&] { return pop(q.PublishEmailRequest); }, "EmailsTask",
       R"({"Name":"Emails Task","FetchInterval":15,"SkipBroadcastAuthenticationFailure":true,"TriggeredBy":"Periodical event."})",
       30000},
      {[] { return EncryptedEmailsTask{}.Exec({}, 1); }, [&] { return pop(q.PublishEncryptedEmailRequest); },
       "EncryptedEmailsTask", R"({"Name":"","FetchInterval":0})", 60000},
      {[] { return ContactsTask{}.Exec({}, 1); }, [&] { return pop(q.PublishContactRequest); }, "ContactsTask",
       R"({"Name":""})", 30000},
      {[] { return CheckNewPrivateKeyTask{}.Exec({}, 1); }, [&] { return pop(q.PublishPrivateKeyCheckRequest); },
       "CheckNewPrivateKeyTask", R"({"Name":""})", 60000},
      {[] { return NotificationsTask{}.Exec({}, 1); }, [&] { return pop(q.PublishNotificationRequest); },
       "NotificationsTask", R"({"Name":""})", 30000},
      {[] { return DeviceNotificationsTask{}.Exec({}, 1); }, [&] { return pop(q.PublishPnedingNotificationsRequest); },
       "DeviceNotificationsTask", R"({"Name":""})", 30000},
  };
  // For user 7 each run puts a request for 7. For 0 it puts none, so pop gives -1, yet the
  // successor row is queued all the same: a chain carries on while nobody is signed in.
  for (std::int64_t user : {7, 0}) {
    SignIn(user);
    for (const auto& c : cases) {
      ASSERT_TRUE(c.run().ok()) << c.topic;
      EXPECT_EQ(c.pop(), user > 0 ? user : -1) << c.topic << " user " << user;
      auto rows = Rows(c.topic);
      ASSERT_EQ(rows.size(), 1u) << c.topic;
      EXPECT_EQ(rows[0].Input, c.successor_input) << c.topic;
      EXPECT_EQ(rows[0].Timeout, c.successor_timeout) << c.topic;
      EXPECT_EQ(rows[0].Retry, 0);
      EXPECT_EQ(rows[0].Status, "pending");
    }
    // Without this the second user's runs would find the first user's successors and the count of
    // one row would fail.
    ASSERT_TRUE(store::Exec("DELETE FROM task").ok());
  }
  // The mail request: headers only, with the job's flag and trigger.
  SignIn(7);
  ASSERT_TRUE(EmailsTask(mail).Exec({}, 1).ok());
  auto request = q.PublishEmailRequest.TryPop();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->EmailAccountId, 0);
  EXPECT_TRUE(request->FetchOnlyEmailHeader);
  EXPECT_TRUE(request->SkipBroadcastAuthenticationFailure);
  EXPECT_EQ(request->TriggeredBy, "App Start Task");
  EXPECT_FALSE(request->OnlyFetchInbox || request->OnlyFetchFolders || request->StartImaplIdle);
  // The mail run must not put an encrypted-mail request as well; those come from
  // EncryptedEmailsTask, run next.
  EXPECT_EQ(q.PublishEncryptedEmailRequest.Size(), 0u);
  ASSERT_TRUE(EncryptedEmailsTask{}.Exec({}, 1).ok());
  EXPECT_EQ(q.PublishEncryptedEmailRequest.TryPop()->TriggeredBy, "EncryptedEmailsTask");
}

TEST_F(TaskTypesTest, TheDailyCheckRunsTheUpdateCheckAndTheCatalogue) {
  ASSERT_TRUE(DailyCheck().Exec({}, 1).ok());
  EXPECT_TRUE(store::GetFirstVersion().ok());  // the update check made the version row
  EXPECT_TRUE(Logged("Invoking CheckForUpdate"));
  EXPECT_EQ(calls_.All(), (std::vector<std::string>{"SyncPopularEmailProviders"}));
  // This single row is the successor queued by the run itself; the two registrations below find it
  // waiting and add nothing.
  auto rows = Rows("CheckVersionUpdateTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Timeout, 60000);
  // Registered with a first row, and never a second one beside a waiting row.
  jobs::RegisterDailyTask();
  jobs::RegisterDailyTask();
  EXPECT_EQ(Rows("CheckVersionUpdateTask").size(), 1u);
  EXPECT_TRUE(jobs::Cron().Has("CheckVersionUpdateTask"));
}

// The daily check queues its own successor, as every periodic chain does: its rows wait for the
// daily firing instead of waking the entry at once, which would run the check over and over.
TEST_F(TaskTypesTest, TheDailyChecksRowsWaitForTheirTime) {
  // SetUp turned claiming off. It has to be on here, or the rows would stay pending whatever the
  // scheduler did.
  jobs::ResumeClaiming();
  jobs::RegisterDailyTask();
  jobs::Cron().Start();
  ASSERT_TRUE(DailyCheck().Exec({}, 1).ok());  // as its firing runs it: a successor
  // Time for the scheduler to claim a row wrongly, if a new row were to wake its entry.
  std::this_thread::sleep_for(300ms);
  jobs::Cron().Stop();
  EXPECT_TRUE(store::GetFirstVersion().ok());
  EXPECT_EQ(calls_.All(), (std::vector<std::string>{"SyncPopularEmailProviders"}));
  auto rows = Rows("CheckVersionUpdateTask");
  // One row from the registration and one successor from the direct run; both still being pending
  // shows that neither was claimed.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.Status, "pending");
}

// Runs the on-demand jobs directly with different field combinations. Each must succeed with no
// account stored, and none may queue a successor.
TEST_F(TaskTypesTest, OnDemandRunsChooseTheirWork) {
  AfterEmailAuthenticationTask folder;
  folder.UserId = 7;
  folder.EmailAccountId = 3;
  folder.FolderIdentifier = "INBOX";
  folder.OnlyFetchInbox = true;
  AfterEmailAuthenticationTask inbox;
  inbox.UserId = 7;
  inbox.EmailAccountId = 3;
  inbox.OnlyFetchInbox = true;
  inbox.PrefetchNextEmails = true;
  inbox.StartImaplIdle = true;
  AfterEmailAuthenticationTask folders_only;
  folders_only.UserId = 7;
  folders_only.EmailAccountId = 3;
  folders_only.OnlyFetchFolders = true;
  AfterEmailAuthenticationTask one_account;  // an account without a folder or a flag: every account
  one_account.UserId = 7;
  one_account.EmailAccountId = 4;
  AfterEmailAuthenticationTask all;
  all.UserId = 7;
  all.FetchOnlyEmailHeader = true;
  for (auto* job : {&folder, &inbox, &folders_only, &one_account, &all}) ASSERT_TRUE(job->Exec({}, 1).ok());
  ASSERT_TRUE(AfterEmailAuthenticationTask{}.Exec({}, 1).ok());  // user 0: nothing

  CheckEmailTask check;
  check.UserId = 7;
  check.EmailAccountId = 3;
  check.FolderIdentifier = "Sent";
  SignIn(0);
  ASSERT_TRUE(check.Exec({}, 1).ok());  // nobody signed in: nothing
  // User 8 differs on purpose from the job's UserId of 7, to show which of the two the request
  // takes.
  SignIn(8);
  ASSERT_TRUE(check.Exec({}, 1).ok());
  // The contacts check's runs are the contacts room's tests (tests/contacts/jobs_test.cpp).

  // The mail runs choose their fetch as the fetch queue's consumer does (request_queues_test);
  // with no account stored they record nothing.
  EXPECT_TRUE(calls_.All().empty());
  // The first request popped belongs to user 8, so the earlier signed-out run put none ahead of
  // it.
  auto encrypted = jobs::Queues().PublishEncryptedEmailRequest.TryPop();
  ASSERT_TRUE(encrypted.has_value());
  EXPECT_EQ(encrypted->UserId, 8);  // the current sign-in's user
  EXPECT_EQ(encrypted->TriggeredBy, "CheckEmailTask");
  EXPECT_TRUE(Rows().empty());  // on-demand runs queue no successor
}

// This test stores no email with id 12; the run must then return ok, not an error.
TEST_F(TaskTypesTest, TheRelayUploadOfAMissingCopyEndsWithoutWork) {
  SignIn(7);
  SendQvxEncryptedEmailTask relay;
  relay.EmailId = 12;
  EXPECT_TRUE(relay.Exec({}, 1).ok());
}

TEST_F(TaskTypesTest, CheckEmailRequestsAreQueuedOnceWhileOneWaits) {
  // Two requests count as the same only if the folder matches as well: the second INBOX call adds
  // nothing and the Sent call adds a row, which makes two.
  ASSERT_TRUE(sync::ScheduleCheckEmailTask(7, 3, "INBOX").ok());
  ASSERT_TRUE(sync::ScheduleCheckEmailTask(7, 3, "INBOX").ok());
  ASSERT_TRUE(sync::ScheduleCheckEmailTask(7, 3, "Sent").ok());
  auto rows = Rows("CheckEmailTask");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Input,
            R"({"Name":"CheckEmail Task","FetchInterval":0,"EmailAccountId":3,"UserId":7,"FolderIdentifier":"INBOX"})");
  // The scheduling call sets its own timeout on the row: 30000 here, although the job's Timeout()
  // returns 120000.
  EXPECT_EQ(rows[0].Timeout, 30000);
  EXPECT_EQ(rows[0].Retry, 5);
  SetAllStatus("retry");  // a retrying job counts as waiting
  ASSERT_TRUE(sync::ScheduleCheckEmailTask(7, 3, "INBOX").ok());
  EXPECT_EQ(Rows("CheckEmailTask").size(), 2u);
  // Finished rows no longer block a new request, so the same INBOX call now adds a third row.
  SetAllStatus("success");
  ASSERT_TRUE(sync::ScheduleCheckEmailTask(7, 3, "INBOX").ok());
  EXPECT_EQ(Rows("CheckEmailTask").size(), 3u);

  AfterEmailAuthenticationTask after;
  after.UserId = 7;
  after.EmailAccountId = 3;
  after.OnlyFetchInbox = true;
  ASSERT_TRUE(sync::ScheduleAfterEmailAuthenticationTask(after).ok());
  ASSERT_TRUE(sync::ScheduleAfterEmailAuthenticationTask(after).ok());
  auto after_rows = Rows("AfterEmailAuthenticationTask");
  // The duplicate check applies to this type too: two equal jobs leave one row.
  ASSERT_EQ(after_rows.size(), 1u);
  EXPECT_EQ(after_rows[0].Timeout, 900000);
  EXPECT_EQ(after_rows[0].Retry, 3);

  // The contacts sync action asks no duplicate check.
  ASSERT_TRUE(contacts::ScheduleCheckContactsTask(7).ok());
  ASSERT_TRUE(contacts::ScheduleCheckContactsTask(7).ok());
  auto contacts = Rows("CheckContactsTask");
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0].Input, R"({"Name":"CheckContacts Task","FetchInterval":0,"UserId":7})");
  EXPECT_EQ(contacts[0].Timeout, 300000);
  EXPECT_EQ(contacts[0].Retry, 5);
}

TEST_F(TaskTypesTest, StartWithoutASignInRegistersOnlyTheDailyCheck) {
  // Leftovers of an earlier session, one for a mail chain and one for an on-demand type, to see
  // which of them the start keeps.
  for (const char* topic : {"EmailsTask", "UploadedEmailsTask"}) {
    store::Task stale;
    stale.Topic = topic;
    stale.Status = "pending";
    ASSERT_TRUE(jobs::Publish(stale).ok());
  }
  SignIn(0);
  initBackgroundTask(SyncServicesOfRooms());
  // Part of the start-up work is seen only through the log, so the test waits for this line before
  // it looks at the schedule.
  EXPECT_TRUE(Logged("InstallQvxUserDevice"));
  EXPECT_TRUE(jobs::Cron().Running());
  jobs::Cron().Stop();
  EXPECT_EQ(jobs::Cron().Names(), std::vector<std::string>{"CheckVersionUpdateTask"});
  // The stale EmailsTask row is gone, while the UploadedEmailsTask row survives although no entry
  // is registered for it. The daily check's own row comes last.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"UploadedEmailsTask", "CheckVersionUpdateTask"}));
}

TEST_F(TaskTypesTest, StartWithASignInAndNoIntervalSeedsTheOtherTypes) {
  SignIn(7);
  SetInterval(7, 0);
  initBackgroundTask(SyncServicesOfRooms());
  EXPECT_TRUE(Logged("SyncPopularEmailProviders started"));  // after the device registration
  jobs::Cron().Stop();
  std::vector<std::string> expected{"CheckVersionUpdateTask"};
  expected.insert(expected.end(), kOtherTopics.begin(), kOtherTopics.end());
  EXPECT_EQ(Topics(), expected);
  // The ten types of kOtherTopics plus the daily check.
  EXPECT_EQ(jobs::Cron().Names().size(), 11u);
  EXPECT_FALSE(jobs::Cron().Has("EmailsTask"));
  // Gives a first fetch that should not happen a moment to show itself before the queue is
  // checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(jobs::Queues().PublishEmailRequest.Size(), 0u);
}

TEST_F(TaskTypesTest, StartWithASignInFetchesMailShortlyAfter) {
  SignIn(7);
  SetInterval(7, 15);
  initBackgroundTask(SyncServicesOfRooms(), 10ms);
  // The first fetch's request, then the IDLE watches (of no account here).
  for (int i = 0; i < 500 && jobs::Queues().PublishEmailRequest.Size() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Logged("SyncPopularEmailProviders started"));
  jobs::Cron().Stop();
  EXPECT_EQ(Rows("EmailsTask").size(), 1u);
  EXPECT_NE(Rows("EmailsTask")[0].Input.find("\"App Start Task\""), std::string::npos);
  EXPECT_EQ(Rows("EncryptedEmailsTask").size(), 1u);
  // Two mail chains, the ten types of kOtherTopics and the daily check.
  EXPECT_EQ(Rows().size(), 13u);
  auto request = jobs::Queues().PublishEmailRequest.TryPop();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->UserId, 7);
  EXPECT_EQ(request->EmailAccountId, 0);
  EXPECT_TRUE(request->SkipBroadcastAuthenticationFailure);
  // Unlike a periodic run, which asks for headers only, the first fetch asks for full mail. Its
  // trigger "App Start" also tells it apart from the seeded row's "App Start Task".
  EXPECT_FALSE(request->FetchOnlyEmailHeader);
  EXPECT_EQ(request->TriggeredBy, "App Start");
}

// A job that takes a while and then tells it finished.
struct SlowTask : jobs::Job<SlowTask> {
  // Static because the queue is given a different SlowTask object than the one the test publishes,
  // and atomic because the job sets it on another thread.
  static inline std::atomic<bool> finished{false};
  std::int64_t UserId = 0;
  template <class S, class V> static void Fields(S& s, V& v) { v("UserId", s.UserId); }
  // Takes no notice of the stop token, so it sleeps its full 300 ms even when asked to stop. The
  // flag is set last and is therefore true only if someone waited for the job.
  base::Status Exec(std::stop_token, std::uint64_t) override {
    std::this_thread::sleep_for(300ms);
    finished = true;
    return {};
  }
  std::string TaskSpec() const override { return "0/5 * * * * *"; }
  std::int64_t Timeout() const override { return 300000; }
  std::string Topic() const override { return "SlowTask"; }
};

TEST_F(TaskTypesTest, TheEndOfTheProcessWaitsForARunningJob) {
  jobs::ResumeClaiming();
  SlowTask job;
  job.UserId = 7;
  ASSERT_TRUE(jobs::MsgQPublishWithRetry(job, 300s, 5).ok());
  // Consumed on a thread of its own so the test can act while the job runs. The loop below waits
  // until the row is claimed; otherwise the shutdown might come before the job had started.
  std::thread firing([] { (void)jobs::MsgQConsume(SlowTask{}); });
  while (Rows("SlowTask")[0].Status != "running") std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(jobs::EndBackgroundWork(5s));
  // Checked before the join, because join would itself wait for the job and hide a shutdown that
  // returned too early.
  EXPECT_TRUE(SlowTask::finished.load());
  firing.join();
  EXPECT_EQ(Rows("SlowTask")[0].Status, "success");
  // Nothing is claimed any more.
  ASSERT_TRUE(jobs::MsgQPublishWithRetry(job, 300s, 5).ok());
  // Consuming after the shutdown still returns ok but leaves the new row pending. TearDown turns
  // claiming back on for the next test.
  ASSERT_TRUE(jobs::MsgQConsume(SlowTask{}).ok());
  EXPECT_EQ(Rows("SlowTask")[1].Status, "pending");
}

// Writes the row by hand, since SignIn would store an unexpired one. Created at 1 with a lifetime
// of 1, it ran out in the first seconds of Unix time, yet user 42 must still become current.
TEST_F(TaskTypesTest, TheSignInStepRestoresTheStoredSignIn) {
  EXPECT_EQ(jobs::TakeSignIn(), 0);  // no row, nobody current
  store::OauthAccessToken row;
  row.ResourceOwnerId = 42;
  row.ServerToken = "server-token";
  row.ExpiresIn = 1;
  row.CreatedAt = 1;  // long expired: the step does not test expiry
  ASSERT_TRUE(store::AddOauthAccessToken(row).ok());
  EXPECT_EQ(jobs::TakeSignIn(), 42);
  EXPECT_EQ(store::CurrentQvxUserId(), 42);
  // A periodic run with the restored sign-in puts its request for that user.
  ASSERT_TRUE(NotificationsTask{}.Exec({}, 1).ok());
  auto request = jobs::Queues().PublishNotificationRequest.TryPop();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->UserId, 42);
  store::ClearOauthAccessToken();
}

}  // namespace
}  // namespace qvx::app
