#include "reading/thread_view.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "reading/events.hpp"
#include "reading/folder_queries.hpp"
#include "reading/list_items.hpp"
#include "reading/message_view.hpp"
#include "reading/neighbours.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/qvx_user.hpp"
#include "store/reading_lookups.hpp"

namespace qvx::reading {

namespace log = base::log;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLog = "FormatQvxEmailConversationDetail";

base::TaskGroup& MarkReads() {
  static auto* group = new base::TaskGroup("thread mark-read");  // lives for the whole process
  return *group;
}

// Marks the newest copy read through the mailbox actions, then pushes the thread's status.
// The work keeps its own copy of the marking, so it may outlive the request.
void MarkNewestRead(const ReadingServices& services, std::int64_t account_id, std::int64_t thread_id,
                    std::string identifier) {
  MarkReads().Run([mark = services.ReadUnreadEmails, account_id, thread_id, identifier = std::move(identifier)] {
    auto account = store::GetEmailAccountById(account_id);
    if (!account) return;
    if (auto st = mark(*account, {identifier}, "read"); !st) {
      log::Error(kLog, "email mark as read error", st.error());
      return;
    }
    BroadcastEmailConversationStatusNotification(thread_id);
  });
}

// One copy per message: the one in the shown folder, else the one with the smallest id.
std::vector<store::QvxEmail> OneCopyPerMessage(std::vector<store::QvxEmail> copies, std::int64_t shown_folder) {
  std::map<std::string, store::QvxEmail> chosen;
  for (auto& c : copies) {
    auto [it, added] = chosen.emplace(c.MessageId, c);
    if (added) continue;
    store::QvxEmail& held = it->second;
    const bool held_here = held.FolderId == shown_folder, here = c.FolderId == shown_folder;
    if ((here && !held_here) || (here == held_here && c.Id < held.Id)) held = c;
  }
  std::vector<store::QvxEmail> out;
  out.reserve(chosen.size());
  for (auto& [id, c] : chosen) out.push_back(std::move(c));
  std::stable_sort(out.begin(), out.end(), [](const store::QvxEmail& a, const store::QvxEmail& b) {
    return a.TimeSent != b.TimeSent ? a.TimeSent < b.TimeSent : a.Id < b.Id;
  });
  return out;
}

// The view's first fields, before any of its messages is read.
Json ThreadViewHead(const store::QvxEmailConversation& thread) {
  Json v;
  v["id"] = thread.ConversationID;
  v["identifier"] = thread.ConversationID;
  v["subject"] = thread.Subject;
  v["num_messages"] = 0;
  v["num_unread"] = 0;
  v["error"] = false;
  v["no_privateKey"] = false;
  return v;
}

// The thread's folders by id, and "folders" of the view (only the shown one in the trash);
// nullopt (logged) when they could not be read.
std::optional<std::map<std::int64_t, store::EmailFolder>> ThreadFolders(const store::QvxEmailConversation& thread,
                                                                        const store::EmailAccount& account,
                                                                        const store::EmailFolder& folder, Json& v) {
  auto folders = store::GetQvxEmailFoldersByConversationId(
      {{"ConversationId", store::Value(thread.Id)}, {"EmailAccountId", store::Value(account.Id)}});
  if (!folders) {
    log::Error(kLog, "Retrieve folders for conversation error", folders.error());
    return std::nullopt;
  }
  std::map<std::int64_t, store::EmailFolder> by_id;
  Json listed = Json::array();
  for (const auto& f : *folders) {
    by_id.emplace(f.Id, f);
    if (f.FullName != "[Gmail]/All Mail") listed.push_back(FolderJson(f));
  }
  v["folders"] = folder.FolderType == "trash" ? Json::array({FolderJson(folder)}) : listed;
  log::Info(kLog, "Conversation Folders loaded");
  return by_id;
}

// What the thread view was asked for.
struct ThreadViewRequest {
  const ReadingServices& services;
  const store::EmailAccount& account;
  const std::string& passphrase;
  const std::string& search;
  int is_encrypted_folder = 0;
};

// "emails" (the newest message in full, the ones before it as list items) and
// "num_messages_trashed"; the newest message, when unread and readable, is marked read.
void FormatThreadMessages(const std::vector<store::QvxEmail>& emails,
                          const std::map<std::int64_t, store::EmailFolder>& by_id, const ThreadViewRequest& req,
                          Json& v) {
  const auto format_start = Clock::now();
  Json items = Json::array();
  std::int64_t trashed = 0;
  for (std::size_t i = 0; i < emails.size(); ++i) {
    const auto& e = emails[i];
    auto f = by_id.find(e.FolderId);
    if (f != by_id.end() && f->second.FolderType == "trash") ++trashed;
    if (i + 1 < emails.size()) {
      log::Info(kLog, "formatting email for list view qvxEmail.FolderId", e.FolderId);
      items.push_back(FormatQvxEmail(e, f != by_id.end() ? f->second : store::EmailFolder{}));
      continue;
    }
    log::Info(kLog, "formatting email for details view qvxEmail.FolderId", e.FolderId);
    auto detail = FormatQvxEmailDetail(req.services, req.passphrase, req.search, req.is_encrypted_folder, e);
    if (!detail) continue;
    if (detail->contains("error")) v["error"] = (*detail)["error"];
    if (detail->contains("no_privateKey")) v["no_privateKey"] = (*detail)["no_privateKey"];
    items.push_back(std::move(*detail));
    if (e.IsRead == 0 && v["error"] == false) MarkNewestRead(req.services, req.account.Id, e.ConversationID, e.Identifier);
  }
  v["num_messages_trashed"] = trashed;
  v["emails"] = std::move(items);
  log::Info(kLog, "Formatting", emails.size(), "emails took",
            std::chrono::duration<double>(Clock::now() - format_start).count());
}

// "current_folder" with its thread count, and the thread's flags.
void SetFolderAndFlags(const store::QvxEmailConversation& thread, const store::EmailAccount& account,
                       const store::EmailFolder& folder, Json& v) {
  auto total = GetAllQvxEmailConversationTotal({{"FolderId", store::Value(folder.Id)},
                                                {"IsDeleted", store::Value(std::int64_t{0})},
                                                {"EmailAccountId", store::Value(account.Id)}});
  Json current_folder = FolderJson(folder);
  current_folder["mail_count"] = total ? *total : 0;
  v["current_folder"] = current_folder;
  if (auto m = GetQvxEmailConversationMeta(account.Id, thread.Id)) {
    SetConversationFlags(v, *m);
  } else {
    log::Error(kLog, "GetQvxEmailConversationMeta error", m.error());
  }
}

// "previous_id" and "next_id": the neighbour threads of the list the thread was opened from.
void SetThreadNeighbours(const store::QvxEmailConversation& thread,
                         const store::QvxEmailConversationFolder& thread_folder, const ThreadViewRequest& req,
                         std::int64_t current, Json& v) {
  if (req.is_encrypted_folder != 1) {
    auto n = GetNextPreviousConversationId(thread, req.search, thread_folder);
    v["previous_id"] = NeighbourIds::Value(n.previous);
    v["next_id"] = NeighbourIds::Value(n.next);
    return;
  }
  store::ListQuery q;
  q.query = {{"ConversationID", store::Value(std::to_string(thread.Id))}};
  q.sortby = {"LatestTimeSent"};
  q.order = {"desc"};
  q.limit = 1;
  auto rows = store::GetAllQvxEmailConversationFolder(q);
  if (rows && !rows->empty()) {
    auto n = GetNextPreviousIdForEncryptedFolderConversation(thread, req.search, rows->front().LatestTimeSent, current);
    v["previous_id"] = NeighbourIds::Value(n.previous);
    v["next_id"] = NeighbourIds::Value(n.next);
  } else {
    v["previous_id"] = nullptr;
    v["next_id"] = nullptr;
  }
}

}  // namespace

void WaitForThreadMarkReads() { MarkReads().Wait(); }

std::optional<Json> FormatQvxEmailConversationDetail(const ReadingServices& services,
                                                     const store::QvxEmailConversation& thread,
                                                     const store::EmailAccount& account,
                                                     const store::QvxEmailConversationFolder& thread_folder,
                                                     const std::string& passphrase, const std::string& search,
                                                     int is_encrypted_folder, const store::EmailFolder& folder) {
  const auto start = Clock::now();
  log::Info(kLog, "ConversationDetail :: Displaying conversation: ", thread.Id);
  const std::int64_t current = store::CurrentQvxUserId();
  auto user = store::GetQvxUserByQvxId(current);
  if (!user) {
    log::Error(kLog, "Current User not found");
    return std::nullopt;
  }
  // Only the signed-in user's own threads are shown.
  if (account.EmailAccountQvxUserId != current || thread.EmailAccountId != account.Id) return std::nullopt;
  log::Info(kLog, "Current user loaded");

  Json v = ThreadViewHead(thread);
  auto by_id = ThreadFolders(thread, account, folder, v);
  if (!by_id) return v;
  const bool in_trash = folder.FolderType == "trash";
  auto copies = store::GetUserThreadCopies(current, thread.Id,
                                           in_trash ? std::optional<std::int64_t>(folder.Id) : std::nullopt);
  if (!copies) {
    log::Error(kLog, "Retrieve folders for conversation error", copies.error());
    return v;
  }
  auto emails = OneCopyPerMessage(std::move(*copies), folder.Id);
  if (emails.empty()) {
    log::Error(kLog, "No email exists in this thread");
    v["no_email"] = true;
    return v;
  }
  // The newest messages, still oldest first, so the full view goes to the newest one.
  if (emails.size() > kThreadViewMessages) emails.erase(emails.begin(), emails.end() - kThreadViewMessages);
  log::Info(kLog, "Conversation Emails loaded from db", emails.size(), "emails found");
  log::Info(kLog, "loading current user, folders, emails took",
            std::chrono::duration<double>(Clock::now() - start).count());

  const ThreadViewRequest req{services, account, passphrase, search, is_encrypted_folder};
  FormatThreadMessages(emails, *by_id, req, v);
  SetFolderAndFlags(thread, account, folder, v);
  SetThreadNeighbours(thread, thread_folder, req, current, v);
  log::Info(kLog, "conversation previous, next calculation took",
            std::chrono::duration<double>(Clock::now() - start).count());
  return v;
}

}  // namespace qvx::reading
