#include "actions/empty_trash.hpp"

#include <string>

#include "actions/actions.hpp"

namespace qvx::actions {

base::Status EmptyTrashFolder(const store::EmailAccount& account, const std::vector<std::int64_t>& message_ids,
                              const store::EmailFolder& trash) {
  std::vector<std::string> ids;
  ids.reserve(message_ids.size());
  for (auto id : message_ids) ids.push_back(std::to_string(id));
  return EmptyTrashFolder(account, trash, ids);
}

}  // namespace qvx::actions
