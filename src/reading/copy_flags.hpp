#pragma once
// The local removal of one copy, with the interface events it causes. (Flags the server
// reports are the store's ApplyServerFlags, heard through the change feed.)
#include <cstdint>
#include <functional>
#include <string>

#include "store/email.hpp"

namespace qvx::reading {

// Where a removal's events go: the push helpers unless a caller routes them through a seam
// of its own (each still ends in the same helper).
struct RemovalEvents {
  std::function<void(std::int64_t conversation_id)> ConversationUpdate;
  std::function<void(const std::string& conversation_key)> ConversationRemove;
  std::function<void(const std::string& identifier)> EmailRemove;
};
RemovalEvents PushHelpers();

// Removes one copy locally (with the shared rows and files when it is the account's last copy
// of the message), then sends "CONVERSATION_UPDATE" or "CONVERSATION_REMOVE" for its
// conversation and, when `notify`, "EMAIL_REMOVE". Folder deletion and emptying the trash
// pass notify false. A removal that failed sends nothing; one whose conversation could not be
// tidied sends nothing more (the copy is gone, the next listing shows it).
void DeleteSingleQvxEmail(const std::string& account_dir, bool notify, const store::QvxEmail& copy,
                          const RemovalEvents& events = PushHelpers());

}  // namespace qvx::reading
