#pragma once
// Removal of one message copy for the sending code: the draft a sent message replaces.
#include <functional>

#include "base/result.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"

namespace qvx::actions {

// Removes the copy: a local copy (no UID) from the store only; a copy on the server first
// from its server folder (deleted from the Drafts, Trash and Junk folders, moved to the
// Trash elsewhere), then from the store. On a server failure the row stays.
base::Status RemoveEmail(const store::EmailAccount& account, const store::QvxEmail& copy);

// The server step of a copy with a UID; set by start-up once the IMAP connections are wired.
using ServerRemoveFn = std::function<base::Status(const store::EmailAccount&, const store::QvxEmail&)>;
void SetServerRemove(ServerRemoveFn fn);

}  // namespace qvx::actions
