#pragma once
// Removal of one message copy for the sending code: the draft a sent message replaces.
#include "base/result.hpp"
#include "sync/services.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"

namespace qvx::actions {

// Removes the copy: a local copy (no UID) from the store only; a copy on the server first
// from its server folder (deleted from the Drafts, Trash and Junk folders, moved to the
// Trash elsewhere), then from the store with "EMAIL_REMOVE". On a server failure the row
// stays.
base::Status RemoveEmail(const sync::SyncServices& services, const store::EmailAccount& account,
                         const store::QvxEmail& copy);

}  // namespace qvx::actions
