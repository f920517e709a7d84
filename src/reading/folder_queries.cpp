/*
 * Turns store queries into formatted pages for a real folder and for the encrypted view, as
 * conversations or as single messages. A real conversation page takes a window of thread rows,
 * fetches their latest copies in a second query, merges the two and formats them with one shared
 * folder and total. Encrypted pages can mix folders, so a cache local to the call supplies the
 * folder of each row and, for conversations, its thread count. The count functions pass straight
 * through to the store, and the boundary helper reads a finished page to prepare the count of what
 * follows.
 */
#include "reading/folder_queries.hpp"

#include <chrono>
#include <map>

#include "base/log.hpp"
#include "store/conversation.hpp"
#include "store/email_data.hpp"
#include "store/folder_listing.hpp"

namespace qvx::reading {

namespace log = base::log;
using base::ErrorKind;

namespace {

// The thread rows of a page (the store's columns in its order).
std::vector<QvxEmailConversationListItem> ThreadRows(const store::QueryResult& r) {
  // Record i and row i must describe the same thread, since the loop pairs them by index.
  auto copies = store::RowsToRecords<store::QvxEmail>(r);
  std::vector<QvxEmailConversationListItem> out;
  out.reserve(r.rows.size());
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const auto& row = r.rows[i];
    QvxEmailConversationListItem item;
    // These five values are read by position, so the store's query must keep them as its first
    // columns in this order; moving one would silently fill the wrong field.
    item.ConversationDbId = row[0].AsInt();
    item.ConversationIdentifier = row[1].AsText();
    item.NumMessages = row[2].AsInt();
    item.ConversationSubject = row[3].AsText();
    item.LatestTimeSent = row[4].AsInt();
    item.Email = std::move(copies[i]);  // Id stays 0 when the row has no copy's columns
    out.push_back(std::move(item));
  }
  return out;
}

// Logs a failure under the caller's label and hands the error on unchanged.
base::Result<std::vector<QvxEmailConversationListItem>> ThreadItems(const base::Result<store::QueryResult>& r,
                                                                     const char* failure) {
  if (!r) {
    log::Error(failure, r.error().message);
    return r.error();
  }
  return ThreadRows(*r);
}

}  // namespace

base::Result<std::vector<QvxEmailConversationListItem>> GetAllQvxEmailConversationItems(
    const Filters& f, const std::vector<std::string>& sort_fields, const std::vector<std::string>& orders,
    std::int64_t offset, std::int64_t limit, bool with_messages) {
  auto r = store::GetFolderThreadRows(f, {sort_fields, orders, offset, limit}, with_messages);
  // Invalid arguments go back to the caller without an error log; other failures fall through to
  // ThreadItems, which logs them.
  if (!r && r.error().kind == ErrorKind::kInvalid) return r.error();
  return ThreadItems(r, "QvxEmailConversationListItem err");
}

base::Result<std::int64_t> GetAllQvxEmailConversationTotal(const Filters& f) { return store::CountFolderThreads(f); }

// The excluded ids are threads already shown at the boundary time, which would otherwise be
// counted again as remaining.
base::Result<std::int64_t> GetQvxEmailConversationsNextCount(const Filters& f, const std::vector<std::int64_t>& excluded) {
  return store::CountFolderThreadsUpTo(f, excluded);
}

namespace {
using Clock = std::chrono::steady_clock;
// A steady clock keeps the logged durations right even if the system time is changed meanwhile.
std::int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
}  // namespace

base::Result<Page> GetAllFormattedQvxEmailConversation(const Filters& f, const std::vector<std::string>& sort_fields,
                                                       const std::vector<std::string>& orders, std::int64_t offset,
                                                       std::int64_t limit, const store::EmailFolder& folder,
                                                       std::uint32_t conversation_total, bool with_messages) {
  auto start = Clock::now();
  auto rows = GetAllQvxEmailConversationItems(f, sort_fields, orders, offset, limit, with_messages);
  log::Info("GetAllQvxEmailConversationItems took", MsSince(start), "ms");
  // Returning here also keeps the second query from running with an empty id list.
  if (!rows || rows->empty()) return Page{};
  std::vector<std::int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.ConversationDbId);
  start = Clock::now();
  auto latest = store::GetLatestConversationsQvxEmail(folder.FolderEmailAccountId, folder.Id, ids);
  if (!latest) {
    log::Error("GetLatestConversationsQvxEmail error", latest.error().message);
    return latest.error();
  }
  log::Info("GetLatestConversationsQvxEmail took", MsSince(start), "ms");
  // The pointers refer into `latest`, which must stay alive and unchanged while the map is used.
  // If two copies share a ConversationID, the later one in the list wins.
  std::map<std::int64_t, const store::QvxEmail*> newest;
  for (const auto& e : *latest) newest[e.ConversationID] = &e;
  std::vector<QvxEmailConversationListItem> merged;
  for (const auto& r : *rows) {
    auto it = newest.find(r.ConversationDbId);
    // A thread without a copy is logged and dropped, so a page can be shorter than its window.
    // With rows 7, 8, 9 and copies for 7 and 9, `merged` holds 7 and 9 in the rows' order.
    if (it == newest.end()) {
      log::Error("GetLatestConversationQvxEmail error for ", r.ConversationDbId);
      continue;
    }
    merged.push_back(r.CopyQvxEmailData(*it->second));
  }
  start = Clock::now();
  // The formatter takes parallel lists, so the folder and total are repeated once per item. They
  // are sized by `merged`, not `rows`, because threads may have been dropped above.
  auto page = FormatQvxEmailConversationPage(merged, std::vector<store::EmailFolder>(merged.size(), folder),
                                             std::vector<std::uint32_t>(merged.size(), conversation_total));
  log::Info("FormatQvxEmailConversation took", MsSince(start), "ms");
  return page;
}

Page GetAllFormattedQvxEmail(const Filters& f, const std::vector<std::string>& sort_fields,
                             const std::vector<std::string>& orders, std::int64_t offset, std::int64_t limit,
                             const store::EmailFolder& folder, const std::optional<store::Condition>& extra) {
  store::ListQuery q;
  for (const auto& [key, value] : f) {
    // A null value means "no filter on this key"; it is left out rather than becoming a comparison
    // with NULL.
    if (!value.IsNull()) q.query.emplace_back(key, value);
  }
  q.sortby = sort_fields;
  q.order = orders;
  q.offset = offset;
  q.limit = limit;
  if (extra) {
    q.where = extra->sql;
    q.where_args = extra->args;
  }
  auto rows = store::GetAllQvxEmail(q);
  // The return type has no room for an error, so a failed query gives the same empty page as one
  // without matches.
  if (!rows || rows->empty()) return Page{};
  return FormatQvxEmailPage(*rows, std::vector<store::EmailFolder>(rows->size(), folder));
}

base::Result<std::int64_t> CountQvxEmail(const Filters& f, const std::optional<store::Condition>& extra) {
  return store::CountFilteredCopies(f, extra);
}

// ---------------------------------------------------------------------------------------------
// The encrypted virtual folder

base::Result<std::vector<QvxEmailConversationListItem>> GetAllEncryptedQvxEmailConversationItems(
    const Filters& f, const std::vector<std::string>& sort_fields, const std::vector<std::string>& orders,
    std::int64_t offset, std::int64_t limit) {
  auto r = store::GetEncryptedThreadRows(f, {sort_fields, orders, offset, limit});
  if (!r && r.error().kind == ErrorKind::kInvalid) return r.error();
  auto items = ThreadItems(r, "EncryptedQvxEmailConversationListItem err");
  if (items) log::Info("total EncryptedQvxEmailConversationListItem", items->size());
  return items;
}

namespace {

// Folder rows (and their thread counts) read once per folder of a page. A copy whose folder
// has gone is left out of the page.
class FolderCache {
 public:
  // A failed lookup is cached as an empty optional, so a missing folder is queried and logged
  // once, not for each of its rows. The returned pointer stays valid for the cache's lifetime,
  // because inserting into a std::map does not move existing entries.
  const store::EmailFolder* Get(std::int64_t id) {
    auto it = folders_.find(id);
    if (it == folders_.end()) {
      auto f = store::GetEmailFolderById(id);
      if (!f) log::Error("GetEmailFolderById error", id, f.error().message);
      it = folders_.emplace(id, f ? std::optional<store::EmailFolder>(*f) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }
  // Counts the folder's undeleted threads on first use. The key is the folder id alone, which
  // relies on a folder belonging to one account; a failed count is kept as 0.
  std::uint32_t ThreadCount(const store::EmailFolder& folder, std::int64_t account) {
    auto it = counts_.find(folder.Id);
    if (it == counts_.end()) {
      auto n = GetAllQvxEmailConversationTotal({{"FolderId", folder.Id}, {"IsDeleted", 0}, {"EmailAccountId", account}});
      it = counts_.emplace(folder.Id, static_cast<std::uint32_t>(n ? *n : 0)).first;
    }
    return it->second;
  }

 private:
  std::map<std::int64_t, std::optional<store::EmailFolder>> folders_;
  std::map<std::int64_t, std::uint32_t> counts_;
};

}  // namespace

// The three lists grow together, so index i means the same thread in each, and the skip must come
// before the first push. With rows in folders 4, 4 and 9 where 9 is gone, two items are kept after
// one lookup and one count for folder 4 and one failed lookup for 9.
Page GetAllFormattedEncryptedQvxEmailConversations(const Filters& f, const std::vector<std::string>& sort_fields,
                                                   const std::vector<std::string>& orders, std::int64_t offset,
                                                   std::int64_t limit) {
  auto rows = GetAllEncryptedQvxEmailConversationItems(f, sort_fields, orders, offset, limit);
  if (!rows || rows->empty()) return Page{};
  FolderCache cache;
  std::vector<QvxEmailConversationListItem> kept;
  std::vector<store::EmailFolder> folders;
  std::vector<std::uint32_t> totals;
  for (const auto& r : *rows) {
    const auto* folder = cache.Get(r.Email.FolderId);
    if (!folder) continue;
    kept.push_back(r);
    folders.push_back(*folder);
    totals.push_back(cache.ThreadCount(*folder, r.Email.EmailAccountId));
  }
  return FormatQvxEmailConversationPage(kept, folders, totals);
}

base::Result<Page> GetAllFormattedEncryptedQvxEmail(const Filters& f, const std::vector<std::string>& sort_fields,
                                                    const std::vector<std::string>& orders, std::int64_t offset,
                                                    std::int64_t limit) {
  auto rows = store::GetEncryptedMessagePage(f, {sort_fields, orders, offset, limit});
  if (!rows) {
    // Invalid arguments are returned unlogged; other errors are logged first.
    if (rows.error().kind == ErrorKind::kInvalid) return rows.error();
    log::Error("GetAllFormattedEncryptedQvxEmail.Error", rows.error().message);
    return rows.error();
  }
  FolderCache cache;
  std::vector<store::QvxEmail> kept;
  std::vector<store::EmailFolder> folders;
  for (auto& e : *rows) {
    const auto* folder = cache.Get(e.FolderId);
    if (!folder) continue;
    folders.push_back(*folder);
    // Moving is fine here because FolderId has already been read and the rows are not used after
    // the loop.
    kept.push_back(std::move(e));
  }
  return FormatQvxEmailPage(kept, folders);
}

base::Result<std::int64_t> GetEncryptedQvxEmailTotal(const Filters& f) { return store::CountEncryptedMessages(f); }

base::Result<std::int64_t> GetEncryptedQvxEmailConversationTotal(const Filters& f) {
  return store::CountEncryptedThreads(f);
}

// Time alone cannot split items sent at the same moment across two pages, so the ids at the last
// time are kept too. Times 50, 40, 40 with ids 1, 2, 3 give last_time 40 and ids 2 and 3. An empty
// page gives time 0 and no ids.
PageBoundary BoundaryOf(const Page& page) {
  PageBoundary b;
  if (page.empty()) return b;
  b.last_time = page.back().value("time_sent", std::int64_t{0});
  for (const auto& item : page) {
    // The whole page is scanned, so the ids come out in page order; an item lacking "time_sent"
    // counts as time 0.
    if (item.value("time_sent", std::int64_t{0}) == b.last_time) b.ids.push_back(item.value("id", std::int64_t{0}));
  }
  return b;
}

}  // namespace qvx::reading
