#pragma once
// Previous and next: the nearest newer ("previous") and nearest older ("next") item of the
// list the user opened an item from, under the same search term. Items of exactly the same
// time qualify in both directions. A direction without a neighbour, or whose query failed,
// is the boolean false; otherwise the neighbour's identifier text.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/conversation.hpp"
#include "store/email.hpp"
#include "store/email_data.hpp"

namespace qvx::reading {

struct NeighbourIds {
  std::optional<std::string> previous;
  std::optional<std::string> next;
  // false or the identifier, as the views carry them.
  static nlohmann::ordered_json Value(const std::optional<std::string>& id) {
    return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(false);
  }
};

// A copy in an ordinary folder (searches the subject only).
NeighbourIds GetNextPreviousId(const store::QvxEmail& copy, const std::string& search,
                               const store::QvxEmailData& content);
// A message of the encrypted virtual folder; the message's other copies never qualify.
NeighbourIds GetNextPreviousIdForEncryptedFolder(const store::QvxEmail& copy, const std::string& search,
                                                 std::int64_t email_account_id, const store::QvxEmailData& content);
// A thread in an ordinary folder; `folder_row` is its row for the shown folder.
NeighbourIds GetNextPreviousConversationId(const store::QvxEmailConversation& thread, const std::string& search,
                                           const store::QvxEmailConversationFolder& folder_row);
// A thread of the encrypted virtual folder; `latest_time` is the greatest latest_time_sent of
// its folder rows. Only the user's own copies make a thread a candidate.
NeighbourIds GetNextPreviousIdForEncryptedFolderConversation(const store::QvxEmailConversation& thread,
                                                             const std::string& search, std::int64_t latest_time,
                                                             std::int64_t qvx_user_id);

// A LIKE pattern whose "%", "_" and "\" match themselves (with ESCAPE '\').
std::string LikeLiteral(const std::string& term);

}  // namespace qvx::reading
