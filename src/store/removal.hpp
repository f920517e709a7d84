#pragma once
// Local removal of one message copy: the store's part. The caller (which may tell the
// interface) reads the outcome to send its conversation events.
#include <cstdint>
#include <string>

#include "store/email.hpp"

namespace qvx::store {

struct CopyRemoval {
  std::int64_t conversation_id = 0;  // the copy's conversation, 0 when it had none
  bool conversation_updated = false;  // the conversation still has messages
  bool conversation_removed = false;  // the conversation went with its last message
  std::string conversation_key;       // its text key when removed
  bool stopped = false;               // tidying the conversation's folders failed
  base::Status status;                // an error when the removal failed and nothing was removed
};

// Removes the copy's send state; when it is the account's last copy of the Message-ID also
// the content record and every part file (text, HTML, encrypted payload, password part,
// signature, the attachment folder); then the copy (the account's attachment rows with its
// last copy in the account, the shared participant rows only with the last copy anywhere);
// then tidies its conversation. The rows go in one
// transaction (a failure removes nothing and is in `status`); the files only after it has
// committed (after the caller's own transaction, when there is one), their failures logged.
CopyRemoval DeleteSingleQvxEmailData(const std::string& account_dir, const QvxEmail& copy);

}  // namespace qvx::store
