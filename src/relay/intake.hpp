#pragma once
// Intake of relayed mail: the messages the service holds for the user's mailboxes become
// PGP/MIME messages appended once to each mailbox's INBOX, with their local rows and files,
// and each delivery is reported back to the service.
#include <cstdint>

#include "base/result.hpp"
#include "service/records.hpp"
#include "store/email.hpp"
#include "sync/services.hpp"

namespace qvx::relay {

// One intake for the signed-in user, whichever user's request started it; runs on the
// relayed-mail request consumer. The INBOX connections come from the account pools.
void SynchEncryptedEmailsWithImap(const sync::SyncServices& services, std::int64_t requested_by);

// The participant rows of a relayed message from the service's details: the sender as
// "From", then each listed recipient with its role and reported key.
void SyncEncryptedEmailAllRecipients(std::int64_t copy_id, const std::string& message_id,
                                     const service::EncryptedEmailDetails& details);

// The RFC 5322 date of a service time text (RFC 3339), in the zone that text carries.
std::string ServiceDateText(const std::string& rfc3339);

}  // namespace qvx::relay
