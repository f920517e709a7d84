#pragma once
// Steps shared by the mail account handlers; start-up also hands the removal of an account's
// data to the user sync, for accounts removed elsewhere.
#include <cstdint>
#include <string>

#include "store/email_account.hpp"
#include "web/http.hpp"

namespace qvx::setup::api {

// "EMAIL_SETUP_MANUAL" {"success", "type": "email_setup", "step"}.
void PublishSetupStep(bool success, const std::string& step);
// The first fetch of the account and the request for relayed mail.
void QueueFirstFetch(std::int64_t user, std::int64_t account_id, const std::string& triggered_by);
// The account read by id when it is the signed-in user's.
std::optional<store::EmailAccount> OwnAccount(std::int64_t id);
// The passphrase of the user's key: the web session's, else the remembered one.
std::string UserPassphrase(const web::Request& request, std::int64_t user);
// Adds the address as a user id to the user's active key. True when the step failed.
bool AddAddressToKey(const web::Request& request, const std::string& address, bool oauth);
// Takes the address's user id off the user's key. True when the step failed, and always
// when no passphrase is to hand, with or without a key.
bool RemoveAddressFromKey(const web::Request& request, const std::string& address);
// Stops the account's watches, drops its pool and removes every row of the account (the
// account, its settings, signature images, folders, copies and conversations) in one
// transaction, then the files: its signature images and its mail folder. When the rows cannot
// be removed, nothing is, and a later call tries again.
void RemoveAccountData(const store::EmailAccount& account);

}  // namespace qvx::setup::api
