#pragma once
// The consumers of the ten request queues (jobs/request_queues.hpp) that still call services
// of later subsystems, and those services. A service that has not been wired yet logs one line
// that it is not available and returns; each subsystem replaces its entries (and moves its
// consumer into its own room) as it lands, before any producer or consumer runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "jobs/registry.hpp"
#include "store/folder.hpp"

namespace qvx::app {

// Services of the later subsystems, called by the consumers and the queued jobs.
struct NeighbourServices {
  // Keys and encryption.
  std::function<void(std::int64_t user)> NotifyNewPrivateKey;
  // Mail account setup.
  std::function<void()> SyncPopularEmailProviders;
  // IMAP synchronisation.
  std::function<void(std::int64_t user, std::int64_t account, const std::string& folder_identifier)>
      FetchAllEmails;
  std::function<void(std::int64_t user, bool fetch_mail, bool headers_only, bool skip_auth_failure_event)>
      FetchAllEmailFolders;
  std::function<void(std::int64_t user, std::int64_t account, bool fetch_mail, bool prefetch,
                     bool start_idle)>
      FetchAllEmailFoldersForEmailAccount;
  std::function<void(std::int64_t user, std::int64_t account, const std::string& folder_identifier)>
      FetchAllEmailFoldersStatus;
  std::function<void(std::int64_t user, std::int64_t account, const std::vector<store::EmailFolder>& folders)>
      SyncAllEmails;
  std::function<base::Status(std::int64_t user, std::int64_t account, std::int64_t folder_id,
                             const std::vector<std::int64_t>& ids)>
      ProcessPendingEmailsHeaderBatchDownload;
  std::function<void(std::int64_t user)> StartImapIdle;
  // Encrypted delivery through the service.
  std::function<void(std::int64_t user)> SynchEncryptedEmailsWithImap;
  // Contacts and friendships.
  std::function<void(int first_page)> ImportAllContacts;
  std::function<void(std::int64_t contact)> FetchSingleContact;
  std::function<int(bool force)> TriggerContactPermission;
  // Device notification feed.
  std::function<void()> ImportAllNotifications;
  std::function<void()> ProcessPendingNotifications;
  std::function<void(std::int64_t device_notification, std::int64_t contact)>
      ProcessContactDeviceNotification;
  std::function<void(std::int64_t user, std::int64_t device_notification)>
      ProcessPendingDeviceNotification;
  // The sign-in step of the jobs: when no sign-in is current, the first stored sign-in row
  // becomes current. Returns the service user id of the current sign-in, 0 when nobody is
  // signed in.
  std::function<std::int64_t()> TakeSignIn;
  // Update check.
  std::function<base::Status(bool force)> CheckForUpdate;
  // Device registration.
  std::function<void()> InstallQvxUserDevice;
  // The user's new-mail check interval in minutes; nullopt-like -1 when the user has no
  // account settings.
  std::function<std::int64_t(std::int64_t user)> CheckForNewEmailInterval;
};

// Every entry starts as the placeholder; assign real services before the consumers start.
NeighbourServices& Services();
// Puts every entry back to its placeholder (tests).
void ResetServicesForTesting();

// Binds the ten consumers, in the documented start order.
void RegisterShellConsumers(jobs::JobRegistry& registry);

// Starts the process's consumers, each on a thread of its own, in their start order.
void InitializeEmailAndContactPolling();
// Stops the consumers after their current request (tests and the end of the process); waits
// at most `limit`, true when all ended.
bool StopEmailAndContactPolling(std::chrono::milliseconds limit = std::chrono::seconds(5));
// The pause after each request (one second; tests shorten it).
void SetConsumerPauseForTesting(std::chrono::milliseconds pause);

}  // namespace qvx::app
