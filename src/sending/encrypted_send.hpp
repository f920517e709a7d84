#pragma once
// The regular encrypted send: PGP/MIME to the sender's key and every recipient's key (the
// sender's alone for a draft), stored in the outbox with its delivery job.
#include <cstdint>

#include "base/result.hpp"
#include "sending/request.hpp"
#include "store/email_account.hpp"
#include "sync/services.hpp"

namespace qvx::sending {

base::Status SendRegularEncryptedEmail(const sync::SyncServices& sync_services, const store::EmailAccount& account,
                                       std::int64_t user_id, const SendEmailRequest& request);

}  // namespace qvx::sending
