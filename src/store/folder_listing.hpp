#pragma once
// The statements behind a folder listing: the thread rows of a folder's page, their number,
// how many remain after a page, counts of copies, and the same for the virtual folder
// "Encrypted", whose content is every encrypted message of one account across its folders.
//
// Keys of the filters: "EmailAccountId", "FolderId", "QvxUserId", "IsDeleted", "IsRead",
// "ConversationId", "LatestTimeSent", "Subject__contains" (a search term; its "%" and "_"
// match themselves). Sort fields come from a fixed list; orders are "asc" or "desc": any other
// is an error of kind kInvalid.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/email.hpp"
#include "store/value.hpp"

namespace qvx::store {

using ListFilters = std::map<std::string, Value>;

// The order and the window of a page.
struct ListPage {
  std::vector<std::string> sort_fields;
  std::vector<std::string> orders;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

// A thread row's columns start with conversation_db_id, conversation_identifier,
// num_messages, conversation_subject and latest_time_sent; then, with the messages, the
// columns of the thread's newest copy in the folder, else the thread's email_account_id.
// Sort field "latest_time_sent". A search needs the messages.
Result<QueryResult> GetFolderThreadRows(const ListFilters& filters, const ListPage& page, bool with_messages);
// The folder's threads (matching the search, when there is one).
Result<std::int64_t> CountFolderThreads(const ListFilters& filters);
// The folder's threads up to "LatestTimeSent", less those of `excluded`.
Result<std::int64_t> CountFolderThreadsUpTo(const ListFilters& filters, const std::vector<std::int64_t>& excluded);
// Copies matching the filters (equality per key) and the optional condition.
Result<std::int64_t> CountFilteredCopies(const ListFilters& filters, const std::optional<Condition>& extra);

// The encrypted virtual folder: thread rows as above, always with the messages (sort field
// "time_sent"); they keep to the copies of "QvxUserId" when that key is present.
Result<QueryResult> GetEncryptedThreadRows(const ListFilters& filters, const ListPage& page);
// One page of its messages, each through its oldest copy, by the first sort field ("time_sent").
Result<std::vector<QvxEmail>> GetEncryptedMessagePage(const ListFilters& filters, const ListPage& page);
Result<std::int64_t> CountEncryptedMessages(const ListFilters& filters);
Result<std::int64_t> CountEncryptedThreads(const ListFilters& filters);

}  // namespace qvx::store
