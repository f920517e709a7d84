#pragma once
// The service's record of a user brought into the local store: the user row, the mail
// addresses with the servers the service records for them, the account settings and the
// public keys. Every sync holds UserSyncLock().
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "service/records.hpp"
#include "session/services.hpp"
#include "store/qvx_user.hpp"

namespace qvx::session {

// The signed-in user: the row (found by service id, else inserted), then the addresses (only
// when the record listed them, see service::QvxUser::EmailsListed), the account settings and
// the keys. Returns the row's local id. `work` syncs the keys and removes what an account the
// service no longer lists kept.
std::int64_t SyncQvxUser(const service::QvxUser& record, const UserSyncWork& work);

// A contact: the row without the two-factor flag (the primary address only when the record
// has one), the addresses, the keys and the social links; no settings. `changed` is true
// when an existing row differed in names, primary address, medium picture or user flag.
struct ContactSync {
  store::QvxUser row;
  bool changed = false;
};
base::Result<ContactSync> InsertOrUpdateQvxUser(const service::QvxUser& record, const UserSyncWork& work);

// Makes the user's mail accounts match the listed addresses (an unlisted account is deleted
// with its server settings); for the signed-in user an account without server settings gets
// them from the service's server records.
void SyncEmails(const store::QvxUser& user, const std::vector<service::EmailAccount>& emails,
                const UserSyncWork& work);

// Creates the user's account settings with their defaults when there are none.
void CheckAccountSettings(const store::QvxUser& user);

// The service's record with its legacy server type and security level turned into display
// names ("imap" -> "Incoming", "ssl" -> "SSL/TLS", ...).
service::EmailServer FixEmailServerLegacyData(std::int64_t id, const std::string& address,
                                              const std::string& server_type, const std::string& hostname,
                                              const std::string& ssl_level, std::int64_t port,
                                              const std::string& username);

}  // namespace qvx::session
