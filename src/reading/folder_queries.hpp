#pragma once
// The read side of a folder listing: which threads of a folder are listed and in which
// window, how many there are, how many remain after a page, and the formatted pages of
// threads and of message copies; and the same for the virtual folder "Encrypted", whose
// content is every encrypted message of one account across its folders.
//
// Keys of the filters: "EmailAccountId", "FolderId", "QvxUserId", "IsDeleted", "IsRead",
// "ConversationId", "LatestTimeSent", "Subject__contains" (a search term; its "%" and "_"
// match themselves). Sort fields come from a fixed list; orders are "asc" or "desc".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "reading/list_items.hpp"
#include "store/email.hpp"
#include "store/folder.hpp"

namespace qvx::reading {

using Page = std::vector<nlohmann::json>;

base::Result<std::vector<QvxEmailConversationListItem>> GetAllQvxEmailConversationItems(
    const Filters& filters, const std::vector<std::string>& sort_fields, const std::vector<std::string>& orders,
    std::int64_t offset, std::int64_t limit, bool with_messages);
base::Result<std::int64_t> GetAllQvxEmailConversationTotal(const Filters& filters);
base::Result<std::int64_t> GetQvxEmailConversationsNextCount(const Filters& filters,
                                                             const std::vector<std::int64_t>& excluded_thread_ids);
base::Result<Page> GetAllFormattedQvxEmailConversation(const Filters& filters,
                                                       const std::vector<std::string>& sort_fields,
                                                       const std::vector<std::string>& orders, std::int64_t offset,
                                                       std::int64_t limit, const store::EmailFolder& folder,
                                                       std::uint32_t conversation_total, bool with_messages);
// `extra` is an optional condition on the copies (store::LikeContains and friends).
Page GetAllFormattedQvxEmail(const Filters& filters, const std::vector<std::string>& sort_fields,
                             const std::vector<std::string>& orders, std::int64_t offset, std::int64_t limit,
                             const store::EmailFolder& folder, const std::optional<store::Condition>& extra = {});
// Copies matching the filters (equality per key) and the optional condition.
base::Result<std::int64_t> CountQvxEmail(const Filters& filters, const std::optional<store::Condition>& extra = {});

// The encrypted virtual folder. The thread rows and the thread total also keep to the copies
// of "QvxUserId" when that key is present.
base::Result<std::vector<QvxEmailConversationListItem>> GetAllEncryptedQvxEmailConversationItems(
    const Filters& filters, const std::vector<std::string>& sort_fields, const std::vector<std::string>& orders,
    std::int64_t offset, std::int64_t limit);
Page GetAllFormattedEncryptedQvxEmailConversations(const Filters& filters, const std::vector<std::string>& sort_fields,
                                                   const std::vector<std::string>& orders, std::int64_t offset,
                                                   std::int64_t limit);
base::Result<Page> GetAllFormattedEncryptedQvxEmail(const Filters& filters, const std::vector<std::string>& sort_fields,
                                                    const std::vector<std::string>& orders, std::int64_t offset,
                                                    std::int64_t limit);
base::Result<std::int64_t> GetEncryptedQvxEmailTotal(const Filters& filters);
base::Result<std::int64_t> GetEncryptedQvxEmailConversationTotal(const Filters& filters);

// "time_sent" of a formatted page's last item and the ids of the items that share it: the
// boundary of the next count.
struct PageBoundary {
  std::int64_t last_time = 0;
  std::vector<std::int64_t> ids;
};
PageBoundary BoundaryOf(const Page& page);

}  // namespace qvx::reading
