#pragma once
// The ten in-process request queues and their records. Producers (request handlers, queued
// jobs, synchronisation, the notification feed) put requests; one consumer per queue, bound by
// the room that does the work (see jobs/registry.hpp), takes them one at a time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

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

// A bounded first-in-first-out queue of requests: a producer waits while it is full, the
// consumer while it is empty; nothing is dropped or merged. Both waits end early when the
// caller's stop token fires (a job stopped by its time-out, a consumer at the end).
template <class T>
class RequestQueue {
 public:
  explicit RequestQueue(std::size_t capacity = kRequestQueueCapacity) : capacity_(capacity ? capacity : 1) {}

  // Waits for room; false when the stop came first (nothing was put).
  bool Push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for a request; nullopt when the stop came first.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, stop, [&] { return !items_.empty(); });
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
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

}  // namespace qvx::jobs
