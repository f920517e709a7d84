/*
 * Turns events from the request queues into calls on a table of replaceable functions, so the
 * consumers need not know which room does the work. Services() gives out that one table, which
 * starts with placeholders that mostly just log; wiring code then overwrites single entries.
 * RegisterShellConsumers ties each queue to a handler, and a handler checks the identifiers in its
 * event before it calls the entry in place at that moment. The table has no lock, so entries
 * belong in place before the consumers start.
 */
#include "app/request_queues.hpp"

#include <cstdio>

#include "app/background_task.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "store/current_signin.hpp"

namespace qvx::app {

namespace log = base::log;

namespace {

void NotAvailable(const char* service) { log::Info(service, "service not available yet"); }

// Gives every entry set here a callable body, because the handlers call entries without testing
// them and an empty std::function would throw. A new entry in the table needs a placeholder here
// as well.
NeighbourServices Placeholders() {
  NeighbourServices s;
  s.NotifyNewPrivateKey = [](std::int64_t) { NotAvailable("NotifyNewPrivateKey"); };
  s.SyncPopularEmailProviders = [] { NotAvailable("SyncPopularEmailProviders"); };
  s.FetchAllEmails = [](std::int64_t, std::int64_t, const std::string&) { NotAvailable("FetchAllEmails"); };
  s.FetchAllEmailFolders = [](std::int64_t, bool, bool, bool) { NotAvailable("FetchAllEmailFolders"); };
  s.FetchAllEmailFoldersForEmailAccount = [](std::int64_t, std::int64_t, bool, bool, bool) {
    NotAvailable("FetchAllEmailFoldersForEmailAccount");
  };
  s.FetchAllEmailFoldersStatus = [](std::int64_t, std::int64_t, const std::string&) {
    NotAvailable("FetchAllEmailFoldersStatus");
  };
  s.SyncAllEmails = [](std::int64_t, std::int64_t, const std::vector<store::EmailFolder>&) {
    NotAvailable("SyncAllEmails");
  };
  // Returns an empty status, which counts as success, so a service not yet wired does not look
  // like a failed download.
  s.ProcessPendingEmailsHeaderBatchDownload = [](std::int64_t, std::int64_t, std::int64_t,
                                                 const std::vector<std::int64_t>&) -> base::Status {
    NotAvailable("ProcessPendingEmailsHeaderBatchDownload");
    return {};
  };
  s.StartImapIdle = [](std::int64_t) { NotAvailable("StartImapIdle"); };
  s.SynchEncryptedEmailsWithImap = [](std::int64_t) { NotAvailable("SynchEncryptedEmailsWithImap"); };
  s.ImportAllContacts = [](int) { NotAvailable("ImportAllContacts"); };
  s.FetchSingleContact = [](std::int64_t) { NotAvailable("FetchSingleContact"); };
  s.TriggerContactPermission = [](bool) {
    NotAvailable("TriggerContactPermission");
    // Gives -1 as an answer of its own, since the entry has to return a number even when no
    // permission check took place.
    return -1;
  };
  s.ImportAllNotifications = [] { NotAvailable("ImportAllNotifications"); };
  s.ProcessPendingNotifications = [] { NotAvailable("ProcessPendingNotifications"); };
  s.ProcessContactDeviceNotification = [](std::int64_t, std::int64_t) {
    NotAvailable("ProcessContactDeviceNotification");
  };
  s.ProcessPendingDeviceNotification = [](std::int64_t, std::int64_t) {
    NotAvailable("ProcessPendingDeviceNotification");
  };
  // Not a mere placeholder: it makes sure of the access token and then returns the current user's
  // identifier. Without a token the answer is 0, which the handlers' "greater than zero" tests
  // treat as no user.
  s.TakeSignIn = []() -> std::int64_t {
    return store::EnsureCurrentOauthAccessToken() ? store::CurrentQvxUserId() : 0;
  };
  s.CheckForUpdate = [](bool) -> base::Status {
    NotAvailable("CheckForUpdate");
    return {};
  };
  s.InstallQvxUserDevice = [] { NotAvailable("InstallQvxUserDevice"); };
  s.CheckForNewEmailInterval = [](std::int64_t) -> std::int64_t {
    NotAvailable("GetAccountSettingsByQvxUserId");
    // Negative rather than 0, because 0 is itself a possible interval; the caller can tell
    // "unknown" from "switched off".
    return -1;
  };
  return s;
}

// Formats identifiers for the log only: 4, 7 and 9 become "[4 7 9]".
std::string IdList(const std::vector<std::int64_t>& ids) {
  std::vector<std::string> parts;
  parts.reserve(ids.size());
  for (auto id : ids) parts.push_back(std::to_string(id));
  return "[" + base::Join(parts, " ") + "]";
}

// Picks one fetch per event, from the narrowest request to the widest. The stop token is ignored,
// here and in the other handlers, so a handler that has begun runs until its service call returns.
void EmailFetch(std::stop_token, const jobs::EmailRequestEvent& e) {
  log::Info("emailRequestEvent := <-PublishEmailRequest: emailRequestEvent.UserId", e.UserId,
            "emailRequestEvent.EmailAccountId", e.EmailAccountId);
  if (e.UserId > 0) {
    log::Info("Polling emails for user ", e.UserId, base::NowUnix());
    auto& s = Services();
    // The order of the branches matters. An event with account 5, a folder identifier and
    // OnlyFetchInbox set fetches just that folder, because a named folder wins over both flags.
    if (e.EmailAccountId > 0 && !e.FolderIdentifier.empty()) {
      s.FetchAllEmails(e.UserId, e.EmailAccountId, e.FolderIdentifier);
    } else if (e.EmailAccountId > 0 && e.OnlyFetchInbox) {
      // The only branch that passes on the event's prefetch and idle wishes; the other calls for a
      // single account send false for both.
      s.FetchAllEmailFoldersForEmailAccount(e.UserId, e.EmailAccountId, true, e.PrefetchNextEmails, e.StartImaplIdle);
    } else if (e.EmailAccountId > 0 && e.OnlyFetchFolders) {
      // The third argument is false here and true in the branches on either side: folders are
      // wanted without their mail.
      s.FetchAllEmailFoldersForEmailAccount(e.UserId, e.EmailAccountId, false, false, false);
    } else if (e.EmailAccountId > 0) {
      // A folder sync of one account fetches that account only, with its mail.
      s.FetchAllEmailFoldersForEmailAccount(e.UserId, e.EmailAccountId, true, false, false);
    } else {
      // Reached when the event names no account. A folder identifier or an inbox or folders flag
      // has no effect then, since the branches that read them require an account, and the fetch
      // covers the user as a whole.
      log::Error("emailRequestEvent.SkipBroadcastAuthenticationFailure", e.SkipBroadcastAuthenticationFailure);
      log::Error("FetchAllEmailFolders triggered by", e.TriggeredBy);
      s.FetchAllEmailFolders(e.UserId, true, e.FetchOnlyEmailHeader, e.SkipBroadcastAuthenticationFailure);
    }
  }
  // Written for every event, also for one without a user that was otherwise skipped.
  std::fputs("EmailFetchChannel loop\n", stderr);
}

void EncryptedEmailFetch(std::stop_token, const jobs::EncryptedEmailRequestEvent& e) {
  log::Info("encryptedEmailRequestEvent := <-PublishEncryptedEmailRequest:");
  if (e.UserId > 0) {
    log::Info("Polling encrypted emails for user ", e.UserId, "triggered by", e.TriggeredBy, base::NowUnix());
    Services().SynchEncryptedEmailsWithImap(e.UserId);
  }
}

void Contact(std::stop_token, const jobs::ContactRequestEvent& e) {
  log::Info("contactRequestEvent := <-PublishContactRequest:");
  log::Info("Polling contacts for user ", e.UserId);
  if (e.UserId > 0) {
    log::Info("Polling contacts for user ", e.UserId, base::NowUnix());
    // Starts at the first page. The user is only tested, not passed on, so the import has to find
    // out for itself whose contacts to fetch.
    Services().ImportAllContacts(1);
  }
}

void EmailSync(std::stop_token, const jobs::EmailSyncRequestEvent& e) {
  log::Info("emailSyncRequestEvent := <-PublishEmailSyncRequest:");
  if (e.UserId > 0) {
    log::Info("Syncing emails for user ", e.UserId, base::NowUnix());
    // The status call takes a single identifier, so it can be narrowed only when exactly one
    // folder is listed. With none or with two or more the identifier stays empty, while
    // SyncAllEmails below still gets the full list.
    const std::string folder = e.Folders.size() == 1 ? e.Folders.front().Identifier : std::string();
    Services().FetchAllEmailFoldersStatus(e.UserId, e.EmailAccountId, folder);
    Services().SyncAllEmails(e.UserId, e.EmailAccountId, e.Folders);
  }
}

void Notification(std::stop_token, const jobs::NotificationRequestEvent& e) {
  // The event's user serves only as a guard; the import is called without it.
  if (e.UserId > 0) Services().ImportAllNotifications();
}

void PendingNotifications(std::stop_token, const jobs::PendingNotificationsRequestEvent& e) {
  if (e.UserId > 0) Services().ProcessPendingNotifications();
}

void SingleContact(std::stop_token, const jobs::SingleContactRequestEvent& e) {
  log::Info("singleContactRequestEvent := <-PublishSingleContactRequest:");
  log::Info("Polling contact ", e.ContactId);
  // Guards on the contact, not on a user as the other handlers do.
  if (e.ContactId > 0) {
    log::Info("Polling contact ", e.ContactId, base::NowUnix());
    // Without a device notification the contact is simply fetched. With one, say notification 12
    // for contact 7, the call is made with (12, 7), the notification first; both are plain
    // integers, so swapping them would still compile.
    if (e.DeviceNotificationId <= 0) {
      Services().FetchSingleContact(e.ContactId);
    } else {
      Services().ProcessContactDeviceNotification(e.DeviceNotificationId, e.ContactId);
    }
  }
}

void PrivateKeyCheck(std::stop_token, const jobs::PrivateKeyCheckRequestEvent& e) {
  log::Info("privateKeyCheckRequestEvent := <-PublishPrivateKeyCheckRequest:");
  log::Info("Polling privateKeyChecks for user ", e.UserId);
  if (e.UserId > 0) {
    log::Info("Polling privateKeyChecks for user ", e.UserId, base::NowUnix());
    Services().NotifyNewPrivateKey(e.UserId);
  }
}

void PendingNotificationProcess(std::stop_token, const jobs::PendingNotificationProcessRequestEvent& e) {
  log::Info("pendingNotificationProcessRequestEvent := <-PublishPendingNotificationProcess:");
  // Both identifiers are required; an event with only one of them is logged above and then
  // dropped.
  if (e.UserId > 0 && e.DeviceNotificationId > 0) {
    log::Info("Pooling pending notification process for user ", e.UserId, base::NowUnix());
    Services().ProcessPendingDeviceNotification(e.UserId, e.DeviceNotificationId);
  }
}

void PendingEmailHeaderDownload(std::stop_token, const jobs::PendingEmailHeaderDownloadProcessRequestEvent& e) {
  log::Info("pendingEmailHeaderDownloadProcessRequestEvent := <-PublishPendingEmailHeaderDownloadProcess:");
  // The folder and the list of mail identifiers are passed on unchecked, so a zero folder or an
  // empty list reaches the download.
  if (e.QvxUserId > 0 && e.EmailAccountId > 0) {
    log::Info("Pooling pending emails header download for ", e.QvxUserId, "email account", e.EmailAccountId,
              "email ids", IdList(e.QvxEmailIds), base::NowUnix());
    // The download logs and reports its own failures.
    (void)Services().ProcessPendingEmailsHeaderBatchDownload(e.QvxUserId, e.EmailAccountId, e.FolderId,
                                                             e.QvxEmailIds);
  }
}

}  // namespace

// Returns the live table, not a copy, so an assignment through it changes what later events call.
// It is never deleted, which keeps it usable for consumer threads still running at process exit.
NeighbourServices& Services() {
  static NeighbourServices* services = new NeighbourServices(Placeholders());
  return *services;
}

// Assigns into the existing table, so references obtained earlier stay valid but see the
// placeholders again. Anything wired before must be wired anew.
void ResetServicesForTesting() { Services() = Placeholders(); }

// Only adds the consumers to the given registry; no event is handled until its consumers are
// started. In each call the event type, the queue and the handler have to belong together.
void RegisterShellConsumers(jobs::JobRegistry& registry) {
  auto& q = jobs::Queues();
  jobs::ConsumerOptions email;
  email.on_start = [] { log::Info("InitEmailFetchChannel invoked"); };
  registry.AddConsumer<jobs::EmailRequestEvent>("InitEmailFetchChannel", q.PublishEmailRequest, EmailFetch, email);
  registry.AddConsumer<jobs::ContactRequestEvent>("InitContactChannel", q.PublishContactRequest, Contact);
  registry.AddConsumer<jobs::PrivateKeyCheckRequestEvent>("InitPrivateKeyCheckChannel",
                                                          q.PublishPrivateKeyCheckRequest, PrivateKeyCheck);
  registry.AddConsumer<jobs::EmailSyncRequestEvent>("InitEmailSyncRequestChannel", q.PublishEmailSyncRequest,
                                                    EmailSync);
  registry.AddConsumer<jobs::EncryptedEmailRequestEvent>("InitEncryptedEmailFetchChannel",
                                                         q.PublishEncryptedEmailRequest, EncryptedEmailFetch);
  registry.AddConsumer<jobs::NotificationRequestEvent>("InitNotificationChannel", q.PublishNotificationRequest,
                                                       Notification);
  registry.AddConsumer<jobs::SingleContactRequestEvent>("InitSingleContactChannel", q.PublishSingleContactRequest,
                                                        SingleContact);
  registry.AddConsumer<jobs::PendingNotificationsRequestEvent>(
      "InitPendingNotificationsChannel", q.PublishPnedingNotificationsRequest, PendingNotifications);
  registry.AddConsumer<jobs::PendingNotificationProcessRequestEvent>(
      "InitPendingNotificationProcessChannel", q.PublishPendingNotificationProcess, PendingNotificationProcess);
  jobs::ConsumerOptions header;
  // Logs a line after the consumer's pause, as a sign of life even when no event has arrived.
  header.after_pause = [] { log::Error("looking for pendingEmailHeaderDownloadProcessRequestEvent"); };
  registry.AddConsumer<jobs::PendingEmailHeaderDownloadProcessRequestEvent>(
      "InitPendingEmailHeaderDownloadProcessChannel", q.PublishPendingEmailHeaderDownloadProcess,
      PendingEmailHeaderDownload, header);
}

void InitializeEmailAndContactPolling() {
  RegisterJobsOfAllRooms();
  jobs::Jobs().StartConsumers();
}

// Passes the limit through and returns the registry's own answer, so it is up to the caller to act
// on a false result.
bool StopEmailAndContactPolling(std::chrono::milliseconds limit) { return jobs::Jobs().StopConsumers(limit); }

// The pause is set on the JobRegistry class, not on one registry, so a test that changes it
// affects other registries too.
void SetConsumerPauseForTesting(std::chrono::milliseconds pause) { jobs::JobRegistry::SetPauseForTesting(pause); }

}  // namespace qvx::app
