#pragma once
// Helpers shared by the room's own files; not for other rooms.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/imap_client.hpp"
#include "store/db.hpp"
#include "store/mapper.hpp"
#include "sync/sync.hpp"
#include "store/email_account.hpp"

namespace qvx::sync::internal {

// Writes only the named fields of a row (by id). Every write here changes just the columns
// its step is about, so a concurrent change of another column (settings the user has just
// saved, counters from another refresh) is never undone from an older copy. Column names
// come from the entity's own declaration.
template <store::Entity E>
base::Status UpdateFields(const E& e, std::initializer_list<std::string_view> fields) {
  return store::UpdateColumnsById(e, fields);
}

// The account, when it exists and is enabled; else a "forbidden" error.
base::Result<store::EmailAccount> EnabledAccount(std::int64_t id);

// The lock that serialises folder synchronisation runs of one account (a second run waits).
// Recursive: a run's closing counter refresh may hand over to the lighter run on the same
// thread.
std::shared_ptr<std::recursive_mutex> AccountSyncLock(std::int64_t account_id);

// Client options for an account's incoming server. Types that name STARTTLS upgrade a plain
// connection (port 993 stays implicit TLS); "plain" and "none" stay plain; everything else
// is implicit TLS. Types that accept all certificates skip verification.
net::imap::ClientOptions ImapClientOptions(const std::string& host, std::int64_t port,
                                           const std::string& security_type, bool force_tls12);

// Runs `JustSyncFolders` without handing back to the full run (used from inside it).
base::Status JustSyncFoldersNoHandBack(const SyncServices& services, const store::EmailAccount& account,
                                       const store::EmailSettings& settings);
// The counter refresh of one row; publishes FOLDER_UPDATE when a count changed. Returns the
// counts, or the error of GrabFolderStatus.
base::Result<FolderCounts> RefreshFolderCounts(const SyncServices& services, const store::EmailAccount& account,
                                               store::EmailFolder& folder);
// The counter refresh of the account's rows; `from_full_run` when the full folder run calls
// it, so that the lighter run it may start never hands the account back.
base::Status SyncFoldersStatus(const SyncServices& services, const store::EmailAccount& account,
                               const store::EmailSettings& settings, const std::string& folder_identifier,
                               bool from_full_run);

}  // namespace qvx::sync::internal
