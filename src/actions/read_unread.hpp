#pragma once
// Marking messages read or unread on the mail server and in the store.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/email_account.hpp"

namespace qvx::actions {

// Sets ("read") or clears ("unread") \Seen of the copies by their identifiers on the server,
// folder by folder, then the read flag of every copy of those messages in the account.
// Copies of other accounts are skipped; a copy without UID changes the store only.
base::Status ReadUnreadEmails(const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                              const std::string& action);

}  // namespace qvx::actions
