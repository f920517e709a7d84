#pragma once
// The ten in-process request queues and their records. Producers (request handlers, queued
// jobs, synchronisation, the notification feed) put requests; one consumer per queue, bound by
// the room that does the work (see jobs/registry.hpp), takes them one at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/blocking_queue.hpp"
#include "store/folder.hpp"

namespace qvx::jobs {

// A mail fetch request. It is also the input of the queued job AfterEmailAuthenticationTask,
// so its fields (and their order) are the members of that job's stored JSON.
struct EmailRequestEvent {
  std::int64_t UserId = 0;
  std::int64_t EmailAccountId = 0;
  std::string FolderIdentifier;
  bool OnlyFetchInbox = false;
  bool PrefetchNextEmails = false;
  bool FetchOnlyEmailHeader = false;
  bool StartImaplIdle = false;
  bool OnlyFetchFolders = false;
  bool SkipBroadcastAuthenticationFailure = false;
  std::string TriggeredBy;
  template <class S, class V> static void Fields(S& s, V& v) {
    v("UserId", s.UserId), v("EmailAccountId", s.EmailAccountId), v("FolderIdentifier", s.FolderIdentifier),
        v("OnlyFetchInbox", s.OnlyFetchInbox), v("PrefetchNextEmails", s.PrefetchNextEmails),
        v("FetchOnlyEmailHeader", s.FetchOnlyEmailHeader), v("StartImaplIdle", s.StartImaplIdle),
        v("OnlyFetchFolders", s.OnlyFetchFolders),
        v("SkipBroadcastAuthenticationFailure", s.SkipBroadcastAuthenticationFailure),
        v("TriggeredBy", s.TriggeredBy);
  }
};

struct EncryptedEmailRequestEvent {
  std::int64_t UserId = 0;
  std::string TriggeredBy;
};

struct ContactRequestEvent {
  std::int64_t UserId = 0;
};

struct EmailSyncRequestEvent {
  std::int64_t UserId = 0;
  std::int64_t EmailAccountId = 0;
  std::vector<store::EmailFolder> Folders;
};

struct NotificationRequestEvent {
  std::int64_t UserId = 0;
};

struct PendingNotificationsRequestEvent {
  std::int64_t UserId = 0;
};

struct SingleContactRequestEvent {
  std::int64_t ContactId = 0;
  std::int64_t DeviceNotificationId = 0;
};

struct PrivateKeyCheckRequestEvent {
  std::int64_t UserId = 0;
};

struct PendingNotificationProcessRequestEvent {
  std::int64_t UserId = 0;
  std::int64_t DeviceNotificationId = 0;
};

struct PendingEmailHeaderDownloadProcessRequestEvent {
  std::int64_t QvxUserId = 0;
  std::int64_t EmailAccountId = 0;
  std::int64_t FolderId = 0;
  std::vector<std::int64_t> QvxEmailIds;
};

inline constexpr std::size_t kRequestQueueCapacity = 100;

// A queue of requests: a producer waits while it is full, the consumer while it is empty;
// nothing is dropped or merged. Both waits end early when the caller's stop token fires (a job
// stopped by its time-out, a consumer at the end).
template <class T>
class RequestQueue : public base::BlockingQueue<T> {
 public:
  explicit RequestQueue(std::size_t capacity = kRequestQueueCapacity) : base::BlockingQueue<T>(capacity) {}
};

// The queues, made before any producer or consumer runs.
struct RequestQueues {
  RequestQueue<EmailRequestEvent> PublishEmailRequest;
  RequestQueue<EncryptedEmailRequestEvent> PublishEncryptedEmailRequest;
  RequestQueue<ContactRequestEvent> PublishContactRequest;
  RequestQueue<EmailSyncRequestEvent> PublishEmailSyncRequest;
  RequestQueue<NotificationRequestEvent> PublishNotificationRequest;
  RequestQueue<PendingNotificationsRequestEvent> PublishPnedingNotificationsRequest;
  RequestQueue<SingleContactRequestEvent> PublishSingleContactRequest;
  RequestQueue<PrivateKeyCheckRequestEvent> PublishPrivateKeyCheckRequest;
  RequestQueue<PendingNotificationProcessRequestEvent> PublishPendingNotificationProcess;
  RequestQueue<PendingEmailHeaderDownloadProcessRequestEvent> PublishPendingEmailHeaderDownloadProcess;
};

// The process's queues.
RequestQueues& Queues();

// One request put on its queue (waiting while the queue is full), in the form the rooms'
// services take.
inline void QueueEncryptedEmailRequest(std::int64_t user, const std::string& triggered_by) {
  (void)Queues().PublishEncryptedEmailRequest.Push(EncryptedEmailRequestEvent{user, triggered_by});
}
inline void QueueContactRequest(std::int64_t user) { (void)Queues().PublishContactRequest.Push(ContactRequestEvent{user}); }
inline void QueueEmailSyncRequest(std::int64_t user, std::int64_t account, const std::vector<store::EmailFolder>& folders) {
  (void)Queues().PublishEmailSyncRequest.Push(EmailSyncRequestEvent{user, account, folders});
}
inline void QueueHeaderDownload(std::int64_t user, std::int64_t account, std::int64_t folder,
                                const std::vector<std::int64_t>& copy_ids) {
  (void)Queues().PublishPendingEmailHeaderDownloadProcess.Push(
      PendingEmailHeaderDownloadProcessRequestEvent{user, account, folder, copy_ids});
}
inline void QueueSingleContactRequest(const SingleContactRequestEvent& e) {
  (void)Queues().PublishSingleContactRequest.Push(e);
}
inline void QueuePendingNotificationProcess(const PendingNotificationProcessRequestEvent& e) {
  (void)Queues().PublishPendingNotificationProcess.Push(e);
}

}  // namespace qvx::jobs
