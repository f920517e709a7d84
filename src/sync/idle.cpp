// IDLE watches of inboxes: one borrowed connection per watched folder stays in IDLE and the
// server's unsolicited updates become local work. Each account's owner keeps its watches, so
// logout and account changes can stop them; a watch that ends restarts after a pause while
// the user is signed in and the account authenticated.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "jobs/request_queues.hpp"
#include "session/events.hpp"
#include "store/changes.hpp"
#include "store/current_signin.hpp"
#include "store/qvx_user.hpp"
#include "store/sync_accounts.hpp"
#include "store/sync_server_changes.hpp"
#include "sync/account_work.hpp"
#include "sync/message_internal.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;
using net::imap::Update;

namespace {

constexpr auto kReissue = std::chrono::seconds(1500);
constexpr auto kMaxPause = std::chrono::minutes(5);
constexpr auto kSteadyRun = std::chrono::minutes(5);
constexpr std::size_t kUpdateCapacity = 64;
// A watched connection is silent for up to the re-issue period: keepalive probes notice a
// peer that vanished without closing within about two minutes. The setting stays when the
// connection goes back to the pool, where it does no harm.
constexpr net::KeepAlive kWatchKeepAlive{std::chrono::seconds(60), std::chrono::seconds(20), 3};

// Runs fn on one of the account's watch threads.
template <class F>
void RunWatchThread(std::int64_t account_id, F&& fn) {
  internal::WorkOf(account_id).WatchThreads().Run(std::forward<F>(fn));
}

// Works through the updates that arrived together: mailbox updates coalesce into one
// synchronisation, expunges and flag changes without UID into one reconciliation.
void HandleUpdates(const SyncServices& services, const store::EmailAccount& watch_account,
                   const store::EmailSettings& settings, const store::EmailFolder& folder,
                   const std::vector<Update>& updates, const std::string& prefix) {
  bool sync = false, reconcile = false;
  std::vector<const net::imap::Message*> flag_changes;
  for (const auto& u : updates) {
    log::Warning(prefix, "Imap idle triggered");
    switch (u.kind) {
      case Update::Kind::kMailbox:
        log::Info(prefix, "New mailbox status:", u.Mailbox.Messages);
        sync = true;
        break;
      case Update::Kind::kMessage:
        log::Info(prefix, "New messageUpdate Uid:", u.Message.Uid, "flags",
                  u.Message.Flags ? u.Message.Flags->size() : 0);
        if (u.Message.Uid != 0 && u.Message.Flags && !u.Message.Flags->empty()) {
          flag_changes.push_back(&u.Message);
        } else {
          reconcile = true;
        }
        break;
      case Update::Kind::kExpunge:
        log::Info(prefix, "New expunge event:", u.SeqNum);
        reconcile = true;
        break;
      case Update::Kind::kResync:
        // Updates were lost: read the mailbox again, new mail and flags alike.
        sync = true;
        reconcile = true;
        break;
      case Update::Kind::kStatus:
        log::Info(prefix, "uncaught updateType", u.Status.Type);
        log::Info(prefix, "uncaught updateType.Status.Info", u.Status.Text);
        break;
    }
  }
  auto account = store::GetEmailAccountById(watch_account.Id);
  if (!account) {
    if (sync || reconcile || !flag_changes.empty()) {
      log::Error(prefix, "emailAccount not found", watch_account.Id, "on idle event");
    }
    return;
  }
  if (sync) {
    log::Info(prefix, "Invoking SyncEmails for idle mailboxupdate event.");
    (void)SyncEmails(services, *account, settings, {folder}, {});
    log::Info(prefix, "Invoking SynchEncryptedEmailsWithImap for idle mailboxupdate event.");
    jobs::QueueEncryptedEmailRequest(store::CurrentQvxUserId(), "Imap idle triggered");
  }
  for (const auto* m : flag_changes) {
    const auto& flags = *m->Flags;
    store::ApplyServerFlags(account->Id, folder.Id, folder.QvxUserId, GetEmailReadStatus(flags),
                            internal::HasFlag(flags, "\\Flagged") ? 1 : 0, m->Uid);
  }
  if (!flag_changes.empty())
    FetchAllEmailFoldersStatus(services, folder.QvxUserId, folder.FolderEmailAccountId, folder.Identifier);
  if (reconcile) (void)SyncDeletedEmails(services, *account, {folder});
}

// After a watch ended: wait, then start the account's watches again on a new thread (the
// ended one returns, so restarts never nest).
void ScheduleRestart(const SyncServices& services, std::int64_t account_id, const std::string& full_name,
                     std::chrono::steady_clock::duration ran) {
  const std::chrono::milliseconds pause =
      internal::WorkOf(account_id).NextRestartPause(full_name, ran, services.idle_restart_pause, kSteadyRun, kMaxPause);
  RunWatchThread(account_id, [services, account_id, pause] {
    // Logout ends the pause early: the restart then finds nobody signed in.
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until && store::CurrentQvxUserId() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    RestartImapIdle(services, account_id);
  });
}

}  // namespace

void StartImapIdleFolder(const SyncServices& services, const store::EmailAccount& account_in,
                         const store::EmailSettings& settings, const store::EmailFolder& folder) {
  const std::string prefix = "StartImapIdleFolder.Execute[" + settings.IncomingUsername + "]";
  log::Info(prefix, folder.FullName);
  auto account = store::GetEmailAccountById(account_in.Id);
  if (!account || account->EmailAccountEnabled == 0) return;
  internal::AccountWork& work = internal::WorkOf(account->Id);
  if (work.Watching(folder.FullName)) {
    log::Info(prefix, "Already have idle connection", account->Id);
    return;
  }
  log::Info(prefix, "Invoking GetImapConnection");
  auto conn = BorrowImapConnection(services, prefix, account->Id);
  if (!conn) return;
  if (auto st = (*conn)->Examine(folder.FullName); !st) {
    log::Error(prefix, "Mailbox select error ", folder.FullName, st.error());
    return;
  }
  auto updates = std::make_shared<net::imap::UpdateQueue>(kUpdateCapacity);
  (*conn)->SetUpdates(updates);
  auto release = [&] {
    (*conn)->SetUpdates(nullptr);  // no later borrower must feed a queue nobody reads
    (void)conn->Close();
  };
  // IMAP4rev2 includes IDLE; a server whose capabilities cannot be had gets no watch.
  if (auto caps = (*conn)->Capabilities(); !caps || !caps->Idle) {
    release();
    return;
  }
  if (auto st = (*conn)->SetKeepAlive(kWatchKeepAlive); !st) log::Warning(prefix, "keepalive not set", st.error());
  log::Info(prefix, "Start idling...");
  // Removing or disabling the account writes its row before it stops the watches. A change
  // made while this connection was being set up is seen here, before the watch shows; one
  // that runs between this look and the registration found nothing to stop, so look again
  // once the watch is registered.
  const auto account_gone = [&] {
    auto again = store::GetEmailAccountById(account->Id);
    return !again || again->EmailAccountEnabled == 0;
  };
  if (account_gone()) {
    release();
    return;
  }
  auto stop = std::make_shared<std::stop_source>();
  if (!work.AddWatch(folder.FullName, stop)) {
    log::Info(prefix, "Already have idle connection", account->Id);
    release();
    return;
  }
  if (account_gone()) {
    work.StopWatch(folder.FullName, stop);
    release();
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  base::Status result;
  net::imap::ImapClient* client = conn->C();
  // The IDLE command waits on a thread of its own while this one works through the updates.
  // Stopping that thread (the group goes out of scope early) ends the watch as well.
  base::TaskGroup idle("IMAP idle");
  idle.Run([&result, client, stop, updates](std::stop_token own) {
    std::stop_callback forward(own, [stop] { stop->request_stop(); });
    result = client->Idle(stop->get_token(), kReissue);
    updates->Close();  // wakes the loop
  });
  for (;;) {
    auto first = updates->Pop();
    if (!first) break;
    std::vector<Update> batch{std::move(*first)};
    while (auto more = updates->TryPop()) batch.push_back(std::move(*more));
    HandleUpdates(services, *account, settings, folder, batch, prefix);
  }
  idle.Wait();
  log::Info("idleClient.Idle(stop)");
  work.StopWatch(folder.FullName, stop);
  if (!result) log::Info(prefix, "Imap Idle error ", result.error());
  log::Info(prefix, "Not idling anymore");
  release();
  ScheduleRestart(services, account->Id, folder.FullName, std::chrono::steady_clock::now() - started);
}

void StartImapIdleForAccount(const SyncServices& services, const store::EmailAccount& account_in,
                             const store::EmailSettings& settings, const std::vector<store::EmailFolder>& folders) {
  log::Info("StartImapIdle.Execute for ", account_in.EmailAccountEmail, "imap username", settings.IncomingUsername);
  auto account = store::GetEmailAccountById(account_in.Id);
  if (!account || account->EmailAccountEnabled == 0 || folders.empty()) return;
  if (folders.size() == 1) {
    StartImapIdleFolder(services, *account, settings, folders.front());
    return;
  }
  // Each folder's watch on a thread of its own, so that a second inbox is watched too.
  for (const auto& folder : folders) {
    RunWatchThread(account->Id,
                   [services, a = *account, settings, folder] { StartImapIdleFolder(services, a, settings, folder); });
  }
}

void RestartImapIdle(const SyncServices& services, std::int64_t account_id) {
  const std::int64_t user = store::CurrentQvxUserId();
  if (user == 0 || !store::GetQvxUserByQvxId(user)) return;
  log::Info("RestartImapIdle.Exec for ", account_id);
  auto account = store::GetEmailAccountById(account_id);
  auto settings = store::GetEmailSettingsByEmailAccountId(account_id);
  if (!account || !settings || settings->IsAuthenticated != 1) return;
  StartImapIdleForAccount(services, *account, *settings, store::GetImapIdleFolders(account_id));
}

void StartImapIdleFolderInBackground(const SyncServices& services, const store::EmailAccount& account,
                                     const store::EmailSettings& settings, const store::EmailFolder& folder) {
  RunWatchThread(account.Id,
                 [services, account, settings, folder] { StartImapIdleFolder(services, account, settings, folder); });
}

void RestartImapIdleInBackground(const SyncServices& services, std::int64_t account_id) {
  RunWatchThread(account_id, [services, account_id] { RestartImapIdle(services, account_id); });
}

void StartImapIdle(const SyncServices& services, std::int64_t user) {
  log::Info("StartImapIdle.Exec for ", user);
  auto accounts = store::GetEnabledEmailAccounts(user);
  if (!accounts) return;
  for (const auto& account : *accounts) {
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (settings && settings->IsAuthenticated == 0) {
      session::BroadcastEmailAuthenticationFailed(account.Id, account.EmailAccountEmail, false);
      break;
    }
  }
  for (const auto& account : *accounts) {
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings || settings->IsAuthenticated != 1) continue;
    log::Info("Starting imap idle for ", account.EmailAccountEmail, settings->IncomingUsername, settings->Id);
    const std::int64_t settings_id = settings->Id;
    RunWatchThread(account.Id, [services, account, settings_id] {
      auto s = store::GetEmailSettingsById(settings_id);
      if (!s) return;
      StartImapIdleForAccount(services, account, *s, store::GetImapIdleFolders(account.Id));
    });
  }
}

void DeleteAllEmailAccountImapIdleConnection() {
  log::Info("DeleteAllEmailAccountImapIdleConnection.Exec");
  internal::ForEachAccountWork([](internal::AccountWork& work) { work.StopAllWatches(); });
}

void DeleteEmailAccountImapIdleConnectionForAllFolder(std::int64_t account_id) {
  log::Info("DeleteEmailAccountImapIdleConnectionWithoutFolder.Exec for ", account_id);
  internal::WorkOf(account_id).StopAllWatches();
}

std::vector<std::string> ImapIdleKeys() {
  std::vector<std::string> keys;
  internal::ForEachAccountWork([&](internal::AccountWork& work) {
    for (auto& key : work.WatchKeys()) keys.push_back(std::move(key));
  });
  std::sort(keys.begin(), keys.end());
  return keys;
}

void WaitForImapIdleThreads() {
  internal::WaitForEveryAccount([](internal::AccountWork& work) -> base::TaskGroup& { return work.WatchThreads(); });
}

}  // namespace qvx::sync
