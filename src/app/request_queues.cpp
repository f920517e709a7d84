#include "app/request_queues.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "store/current_signin.hpp"

namespace qvx::app {

namespace log = base::log;

namespace {

void NotAvailable(const char* service) { log::Info(service, "service not available yet"); }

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
  s.SendUploadedEmail = [](std::int64_t) -> base::Status {
    NotAvailable("SendUploadedEmail");
    return base::MakeError("sending is not available yet");
  };
  s.CopyToImapFolder = [](std::int64_t, const std::string&, std::int64_t) -> base::Status {
    NotAvailable("CopyToImapFolder");
    return base::MakeError("copying to a server folder is not available yet");
  };
  s.SendQvxEncryptedEmail = [](std::int64_t) -> base::Status {
    NotAvailable("SendQvxEncryptedEmail");
    return base::MakeError("encrypted delivery is not available yet");
  };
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
    return -1;
  };
  return s;
}

std::atomic<std::int64_t> g_pause_ms{1000};

// Consumers: one thread each, kept so tests can stop them. Never destroyed, so the end of the
// process does not wait for a consumer that is in the middle of its work.
std::mutex g_consumers_mu;  // guards g_consumers
std::vector<std::jthread>& g_consumers = *new std::vector<std::jthread>();

// The pause after each request; a stop request ends it early.
void Pause(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, std::chrono::milliseconds(g_pause_ms.load()), [] { return false; });
}

std::string IdList(const std::vector<std::int64_t>& ids) {
  std::vector<std::string> parts;
  parts.reserve(ids.size());
  for (auto id : ids) parts.push_back(std::to_string(id));
  return "[" + base::Join(parts, " ") + "]";
}

template <class T, class Work>
void ConsumeLoop(std::stop_token stop, base::BlockingQueue<T>& queue, Work work) {
  while (!stop.stop_requested()) {
    auto request = queue.Pop(stop);
    if (!request) return;
    work(*request);
    Pause(stop);
  }
}

void InitEmailFetchChannel(std::stop_token stop) {
  log::Info("InitEmailFetchChannel invoked");
  ConsumeLoop(stop, Queues().PublishEmailRequest, [](const EmailRequestEvent& e) {
    log::Info("emailRequestEvent := <-PublishEmailRequest: emailRequestEvent.UserId", e.UserId,
              "emailRequestEvent.EmailAccountId", e.EmailAccountId);
    if (e.UserId > 0) {
      log::Info("Polling emails for user ", e.UserId, base::NowUnix());
      auto& s = Services();
      if (e.EmailAccountId > 0 && !e.FolderIdentifier.empty()) {
        s.FetchAllEmails(e.UserId, e.EmailAccountId, e.FolderIdentifier);
      } else if (e.EmailAccountId > 0 && e.OnlyFetchInbox) {
        s.FetchAllEmailFoldersForEmailAccount(e.UserId, e.EmailAccountId, true, e.PrefetchNextEmails,
                                              e.StartImaplIdle);
      } else if (e.EmailAccountId > 0 && e.OnlyFetchFolders) {
        s.FetchAllEmailFoldersForEmailAccount(e.UserId, e.EmailAccountId, false, false, false);
      } else if (e.EmailAccountId > 0) {
        // A folder sync of one account fetches that account only, with its mail.
        s.FetchAllEmailFoldersForEmailAccount(e.UserId, e.EmailAccountId, true, false, false);
      } else {
        log::Error("emailRequestEvent.SkipBroadcastAuthenticationFailure",
                   e.SkipBroadcastAuthenticationFailure);
        log::Error("FetchAllEmailFolders triggered by", e.TriggeredBy);
        s.FetchAllEmailFolders(e.UserId, true, e.FetchOnlyEmailHeader,
                               e.SkipBroadcastAuthenticationFailure);
      }
    }
    std::fputs("EmailFetchChannel loop\n", stderr);
  });
}

void InitEncryptedEmailFetchChannel(std::stop_token stop) {
  ConsumeLoop(stop, Queues().PublishEncryptedEmailRequest, [](const EncryptedEmailRequestEvent& e) {
    log::Info("encryptedEmailRequestEvent := <-PublishEncryptedEmailRequest:");
    if (e.UserId > 0) {
      log::Info("Polling encrypted emails for user ", e.UserId, "triggered by", e.TriggeredBy,
                base::NowUnix());
      Services().SynchEncryptedEmailsWithImap(e.UserId);
    }
  });
}

void InitContactChannel(std::stop_token stop) {
  ConsumeLoop(stop, Queues().PublishContactRequest, [](const ContactRequestEvent& e) {
    log::Info("contactRequestEvent := <-PublishContactRequest:");
    log::Info("Polling contacts for user ", e.UserId);
    if (e.UserId > 0) {
      log::Info("Polling contacts for user ", e.UserId, base::NowUnix());
      Services().ImportAllContacts(1);
    }
  });
}

void InitEmailSyncRequestChannel(std::stop_token stop) {
  ConsumeLoop(stop, Queues().PublishEmailSyncRequest, [](const EmailSyncRequestEvent& e) {
    log::Info("emailSyncRequestEvent := <-PublishEmailSyncRequest:");
    if (e.UserId > 0) {
      log::Info("Syncing emails for user ", e.UserId, base::NowUnix());
      const std::string folder = e.Folders.size() == 1 ? e.Folders.front().Identifier : std::string();
      Services().FetchAllEmailFoldersStatus(e.UserId, e.EmailAccountId, folder);
      Services().SyncAllEmails(e.UserId, e.EmailAccountId, e.Folders);
    }
  });
}

void InitNotificationChannel(std::stop_token stop) {
  ConsumeLoop(stop, Queues().PublishNotificationRequest, [](const NotificationRequestEvent& e) {
    if (e.UserId > 0) Services().ImportAllNotifications();
  });
}

void InitPendingNotificationsChannel(std::stop_token stop) {
  ConsumeLoop(stop, Queues().PublishPnedingNotificationsRequest,
              [](const PendingNotificationsRequestEvent& e) {
                if (e.UserId > 0) Services().ProcessPendingNotifications();
              });
}

void InitSingleContactChannel(std::stop_token stop) {
  ConsumeLoop(stop, Queues().PublishSingleContactRequest, [](const SingleContactRequestEvent& e) {
    log::Info("singleContactRequestEvent := <-PublishSingleContactRequest:");
    log::Info("Polling contact ", e.ContactId);
    if (e.ContactId > 0) {
      log::Info("Polling contact ", e.ContactId, base::NowUnix());
      if (e.DeviceNotificationId <= 0) {
        Services().FetchSingleContact(e.ContactId);
      } else {
        Services().ProcessContactDeviceNotification(e.DeviceNotificationId, e.ContactId);
      }
    }
  });
}

void InitPrivateKeyCheckChannel(std::stop_token stop) {
  ConsumeLoop(stop, Queues().PublishPrivateKeyCheckRequest, [](const PrivateKeyCheckRequestEvent& e) {
    log::Info("privateKeyCheckRequestEvent := <-PublishPrivateKeyCheckRequest:");
    log::Info("Polling privateKeyChecks for user ", e.UserId);
    if (e.UserId > 0) {
      log::Info("Polling privateKeyChecks for user ", e.UserId, base::NowUnix());
      Services().NotifyNewPrivateKey(e.UserId);
    }
  });
}

void InitPendingNotificationProcessChannel(std::stop_token stop) {
  ConsumeLoop(stop, Queues().PublishPendingNotificationProcess,
              [](const PendingNotificationProcessRequestEvent& e) {
                log::Info("pendingNotificationProcessRequestEvent := <-PublishPendingNotificationProcess:");
                if (e.UserId > 0 && e.DeviceNotificationId > 0) {
                  log::Info("Pooling pending notification process for user ", e.UserId, base::NowUnix());
                  Services().ProcessPendingDeviceNotification(e.UserId, e.DeviceNotificationId);
                }
              });
}

void InitPendingEmailHeaderDownloadProcessChannel(std::stop_token stop) {
  auto& queue = Queues().PublishPendingEmailHeaderDownloadProcess;
  while (!stop.stop_requested()) {
    auto request = queue.Pop(stop);
    if (!request) return;
    const auto& e = *request;
    log::Info("pendingEmailHeaderDownloadProcessRequestEvent := <-PublishPendingEmailHeaderDownloadProcess:");
    if (e.QvxUserId > 0 && e.EmailAccountId > 0) {
      log::Info("Pooling pending emails header download for ", e.QvxUserId, "email account",
                e.EmailAccountId, "email ids", IdList(e.QvxEmailIds), base::NowUnix());
      (void)Services().ProcessPendingEmailsHeaderBatchDownload(e.QvxUserId, e.EmailAccountId, e.FolderId,
                                                               e.QvxEmailIds);
    }
    Pause(stop);
    log::Error("looking for pendingEmailHeaderDownloadProcessRequestEvent");
  }
}

}  // namespace

RequestQueues& Queues() {
  static RequestQueues* queues = new RequestQueues();  // lives for the whole process
  return *queues;
}

NeighbourServices& Services() {
  static NeighbourServices* services = new NeighbourServices(Placeholders());
  return *services;
}

void ResetServicesForTesting() { Services() = Placeholders(); }

void InitializeEmailAndContactPolling() {
  std::lock_guard lock(g_consumers_mu);
  if (!g_consumers.empty()) return;  // started once
  for (auto consumer : {InitEmailFetchChannel, InitContactChannel, InitPrivateKeyCheckChannel,
                        InitEmailSyncRequestChannel, InitEncryptedEmailFetchChannel, InitNotificationChannel,
                        InitSingleContactChannel, InitPendingNotificationsChannel,
                        InitPendingNotificationProcessChannel, InitPendingEmailHeaderDownloadProcessChannel}) {
    g_consumers.emplace_back(consumer);
  }
}

void StopEmailAndContactPolling() {
  std::vector<std::jthread> consumers;
  {
    std::lock_guard lock(g_consumers_mu);
    consumers.swap(g_consumers);
  }
  for (auto& t : consumers) t.request_stop();
  consumers.clear();  // joins
}

void SetConsumerPauseForTesting(std::chrono::milliseconds pause) { g_pause_ms = pause.count(); }

}  // namespace qvx::app
