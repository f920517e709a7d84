#pragma once
// Takes what synchronisation puts on the process's request queues (finished folder runs,
// header batches to download, relayed-mail requests) while a test runs without the consumers,
// and keeps it for the test to look at: a queue that nobody empties would hold its producer
// once it is full.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "jobs/request_queues.hpp"

namespace qvx::test {

class RequestQueueRecorder {
 public:
  RequestQueueRecorder() {
    taker_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!TakeAll()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~RequestQueueRecorder() {
    taker_.request_stop();
    taker_.join();
    TakeAll();
  }
  RequestQueueRecorder(const RequestQueueRecorder&) = delete;
  RequestQueueRecorder& operator=(const RequestQueueRecorder&) = delete;

  std::vector<jobs::EncryptedEmailRequestEvent> EncryptedEmailRequests() {
    TakeAll();
    std::lock_guard lock(mu_);
    return encrypted_;
  }
  std::vector<jobs::PendingEmailHeaderDownloadProcessRequestEvent> HeaderDownloads() {
    TakeAll();
    std::lock_guard lock(mu_);
    return header_downloads_;
  }
  std::vector<jobs::EmailSyncRequestEvent> EmailSyncRequests() {
    TakeAll();
    std::lock_guard lock(mu_);
    return email_syncs_;
  }

 private:
  // Moves what waits on the queues into the lists; true when something was there.
  bool TakeAll() {
    auto& q = jobs::Queues();
    bool took = false;
    std::lock_guard lock(mu_);
    const auto take = [&took](auto& queue, auto& list) {
      while (auto e = queue.TryPop()) {
        list.push_back(std::move(*e));
        took = true;
      }
    };
    take(q.PublishEncryptedEmailRequest, encrypted_);
    take(q.PublishPendingEmailHeaderDownloadProcess, header_downloads_);
    take(q.PublishEmailSyncRequest, email_syncs_);
    return took;
  }

  std::mutex mu_;  // guards the lists
  std::vector<jobs::EncryptedEmailRequestEvent> encrypted_;
  std::vector<jobs::PendingEmailHeaderDownloadProcessRequestEvent> header_downloads_;
  std::vector<jobs::EmailSyncRequestEvent> email_syncs_;
  std::jthread taker_;
};

}  // namespace qvx::test
