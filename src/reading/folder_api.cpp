/*
 * Answers requests for one page of a folder, as messages or as conversations, from the local store
 * first and fills gaps from the mail server afterwards. A handler resolves the account and folder,
 * reads the paging window, lists the stored rows and replies. When the page is short because the
 * folder is only partly copied, the reply says "wait_for_more", and from page 2 on a task in the
 * shared fetch group synchronises the missing positions and broadcasts the page as an event. Such
 * a task can outlive its request, so it works from copied values and loads the folder again by id.
 * Searches and the encrypted listings read the store only.
 */
#include "reading/folder_api.hpp"

#include <chrono>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "reading/events.hpp"
#include "reading/folder_queries.hpp"
#include "reading/page_json.hpp"
#include "reading/unread_count.hpp"
#include "session/request_account.hpp"
#include "store/current_signin.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "jobs/request_queues.hpp"
#include "sync/jobs.hpp"
#include "sync/messages.hpp"
#include "web/form.hpp"

namespace qvx::reading {

namespace log = base::log;
using nlohmann::json;

namespace {

// Running background fetches, so tests and shutdown can wait for them.
base::TaskGroup& Fetches() {
  // The group is never deleted, so no destructor runs for it at process exit while a fetch might
  // still be using it.
  static auto* group = new base::TaskGroup("folder fetch");  // lives for the whole process
  return *group;
}

// Fetches go through this one group so that WaitForFolderFetches can see them; a thread started
// elsewhere would be missed by that wait.
template <class F>
void StartFetch(const char* where, F&& body) {
  Fetches().Run(where, std::forward<F>(body));
}

void Empty(web::Response& response, int status) { response.Send(status, "text/plain; charset=utf-8", ""); }

json EmailCountsJson() {
  auto counts = GetUnreadEmailCount();
  // With no counts the field is JSON null, not an empty array; receivers have to accept both null
  // and a list.
  if (counts.empty()) return nullptr;
  json list = json::array();
  for (const auto& c : counts) list.push_back({{"email_account_id", c.EmailAccountId}, {"total", c.Total}});
  return list;
}

struct Paging {
  std::int64_t page = 0;
  std::int64_t limit = 10;
  std::int64_t offset = 0;
};

// A page below 1 acts as 0 and a limit below 1 as 10, so the store never sees a window
// that means "everything".
Paging ReadPaging(const web::Request& request) {
  // Pages count from 1, so page 3 with limit 10 gives offset 20. Pages 0 and 1 both give offset 0,
  // but p.page keeps the difference, and PageOneSideEffects acts only on an explicit 1.
  Paging p;
  p.page = std::max<std::int64_t>(0, web::FormIntegerOrZero(request.Input("page")));
  p.limit = web::FormIntegerOrZero(request.Input("limit"));
  if (p.limit < 1) p.limit = 10;
  p.offset = p.page < 2 ? 0 : p.limit * (p.page - 1);
  return p;
}

// Positions are 1-based and inclusive. With 25 rows and limit 10, page 2 gives 11 to 20 with a
// next page, and page 3 gives 21 to 25 without one. The comparison is strict, so a page that ends
// exactly on the last row, such as 11 to 20 of 20, reports no next page. A total of 0 leaves both
// limits at 0.
void ApplyPaging(json& meta, const Paging& p, std::int64_t total) {
  meta["limit_start"] = 0;
  meta["limit_end"] = 0;
  meta["next_page"] = false;
  if (total > 0) {
    meta["limit_start"] = p.offset + 1;
    if (p.offset + p.limit < total) {
      meta["limit_end"] = p.offset + p.limit;
      meta["next_page"] = true;
    } else {
      meta["limit_end"] = total;
    }
  }
}

// Account and user are part of the query, so an identifier belonging to another user's folder
// finds nothing. A store error looks the same to the caller as a folder that does not exist.
std::optional<store::EmailFolder> FindFolder(const std::string& identifier, const std::string& account_text,
                                             std::int64_t user) {
  store::ListQuery q;
  q.query = {{"Identifier", identifier}, {"FolderEmailAccountId", account_text}, {"QvxUserId", std::to_string(user)}};
  q.limit = 1;
  auto rows = store::GetAllEmailFolder(q);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// Missing or unreadable settings count as not authenticated, so no server fetch is tried for such
// an account.
bool Authenticated(std::int64_t account_id) {
  auto s = store::GetEmailSettingsByEmailAccountId(account_id);
  return s && s->IsAuthenticated == 1;
}

// Page 1 of a stored folder: a mail check of the folder, and for the inbox the relayed mail.
void PageOneSideEffects(const Paging& p, std::int64_t user, std::int64_t account_id, const store::EmailFolder& folder) {
  if (p.page != 1) return;
  // Only scheduling is attempted here, and a failure is logged without touching the page, which
  // was already built from stored rows.
  if (auto st = sync::ScheduleCheckEmailTask(user, account_id, folder.Identifier); !st) {
    log::Error("ScheduleCheckEmailTask failed", st.error().message);
  }
  if (folder.FolderType == "inbox") jobs::QueueEncryptedEmailRequest(user, "Folder visit");
}

// Mailbox positions still missing below the stored ones: (from, to), to 0 when none. The
// stored copies are taken to be the newest; the window reaches back one page from the newest
// position not stored, and further when the page at `offset` (newest first) lies lower still,
// so that the store's page then holds the server's page. A page beyond the mailbox has no
// messages to reach.
std::pair<std::uint32_t, std::uint32_t> Window(std::int64_t mail_count, std::int64_t stored, std::int64_t offset,
                                               std::int64_t limit) {
  // When at least as many copies are stored as the server counts, the end is 0 and the pair is (1,
  // 0), which means nothing is missing. Clamping also keeps the unsigned casts below from wrapping
  // a negative number.
  const std::int64_t end = std::max<std::int64_t>(0, mail_count - stored);
  std::int64_t start = end - limit;
  if (offset < mail_count) start = std::min(start, mail_count - offset - limit + 1);
  return {static_cast<std::uint32_t>(std::max<std::int64_t>(1, start)), static_cast<std::uint32_t>(end)};
}

void Sync(const sync::SyncServices& services, std::int64_t account_id, std::int64_t folder_id,
          std::pair<std::uint32_t, std::uint32_t> w, bool background) {
  (void)sync::SyncFolderPage(services, account_id, folder_id, w.first, w.second,
                             background);  // its failure changes nothing here
}

const std::vector<std::string> kByTime{"time_sent"};
const std::vector<std::string> kByLatest{"latest_time_sent"};
const std::vector<std::string> kDesc{"desc"};

// ---------------------------------------------------------------------------------------------
// Messages

void FetchMoreEmails(const sync::SyncServices& services, std::int64_t account_id, std::int64_t stored,
                     std::int64_t folder_id, Paging p, std::string prefix) {
  prefix += "fetchMoreEmails";
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder) {
    if (folder.error().IsNotFound()) {
      log::Error(prefix, "folder not found");
    } else {
      log::Error(prefix, "folder load error", folder.error().message);
    }
    return;
  }
  // The account may have been removed between the request and this task, so it is looked up again
  // before the server is contacted.
  if (!store::GetEmailAccountById(account_id)) return;
  log::Info(prefix, "..");
  const auto w = Window(folder->MailCount, stored, p.offset, p.limit);
  log::Info(prefix, "seqTo", w.second, "seqFrom", w.first, "seqend");
  if (!Authenticated(account_id)) return;
  log::Info("Invoking SyncEmails for UI action.");
  // The result is not examined: whatever arrived is in the store, and the page is read from there
  // either way.
  Sync(services, account_id, folder_id, w, true);
  const Filters filter{{"FolderId", folder_id},
                       {"QvxUserId", store::CurrentQvxUserId()},
                       {"IsDeleted", 0},
                       {"EmailAccountId", account_id}};
  auto count = CountQvxEmail(filter);
  log::Info(prefix, "total emails for this folder in db after imap sync", count ? *count : 0);
  auto items = GetAllFormattedQvxEmail(filter, kByTime, kDesc, p.offset, p.limit, *folder);
  // The folder is loaded a second time because synchronising may change its counters; the paging
  // and the folder sent below use these newer values.
  auto reread = store::GetEmailFolderById(folder_id);
  if (!reread) {
    log::Error(prefix, "folder not found on reload");
    return;
  }
  json meta = json::object();
  meta["total"] = reread->MailCount;
  meta["unseen"] = reread->Unseen;
  meta["previous_page"] = p.page > 1;
  meta["current_page"] = p.page;
  ApplyPaging(meta, p, reread->MailCount);
  // Ends the wait that the HTTP reply announced, even if the page is still short after the fetch.
  meta["wait_for_more"] = false;
  meta["unread_email_count"] = EmailCountsJson();
  meta["folder_type"] = reread->FolderType;
  BroadcastEmails(json{{"emails", std::move(items)}, {"folder", FolderJson(*reread)}, {"meta", std::move(meta)}});
}

// The search of a message listing: the copies of the folder matching the text, without those
// marked deleted; "total" counts the matches.
void TextSearchResult(const web::Request& request, web::Response& response, const std::string& text,
                      const store::EmailFolder& folder, std::int64_t user) {
  log::Info("emailFolder count", folder.MailCount);
  const auto p = ReadPaging(request);
  Filters filter{{"FolderId", folder.Id}, {"QvxUserId", user}, {"IsDeleted", 0}};
  auto subject = store::LikeContains("subject", text);
  auto name = store::LikePrefix("from_personal_string", text);
  auto address = store::LikePrefix("from_email_address", text);
  // The parentheses keep the three alternatives together when the condition is joined to the
  // folder filter; without them an OR branch could match rows outside the folder. The text may
  // appear anywhere in the subject, but has to begin the sender's name or address.
  store::Condition match{"(" + subject.sql + " OR " + name.sql + " OR " + address.sql + ")", {}};
  // The arguments are appended in the order their conditions appear in the SQL text. Changing one
  // order without the other would bind values to the wrong placeholders.
  for (auto* c : {&subject, &name, &address}) match.args.insert(match.args.end(), c->args.begin(), c->args.end());
  auto items = GetAllFormattedQvxEmail(filter, kByTime, kDesc, p.offset, p.limit, folder, match);
  auto total = CountQvxEmail(filter, match);
  // Added only after the page and the total are read, because both of those must include read
  // messages as well.
  filter["IsRead"] = 0;
  auto unseen = CountQvxEmail(filter, match);
  json meta = json::object();
  meta["total"] = total ? *total : 0;
  meta["unseen"] = unseen ? *unseen : 0;
  meta["previous_page"] = p.page > 1;
  ApplyPaging(meta, p, total ? *total : 0);
  if (!unseen) meta["err"] = unseen.error().message;
  std::cerr << "mailbox Total " << (total ? *total : 0) << " foundTotal " << items.size() << '\n';
  SendPageJson(response, 200, json{{"emails", std::move(items)}, {"meta", std::move(meta)}});
}

// ---------------------------------------------------------------------------------------------
// Conversations

void NextCount(json& meta, Filters filter, const PageBoundary& b, const std::string& prefix) {
  filter["LatestTimeSent"] = b.last_time;
  auto next = GetQvxEmailConversationsNextCount(filter, b.ids);
  if (!next) {
    log::Error("GetQvxEmailConversationsNextCount error", next.error().message);
    return;
  }
  log::Info(prefix, "nextMailsCount", *next);
  meta["nextMailsCount"] = *next;
  if (*next > 0) meta["next_page"] = true;
}

// Conversation counterpart of FetchMoreEmails. It works in up to two passes, because the number of
// messages fetched does not tell how many threads they form.
void FetchMoreConversations(const sync::SyncServices& services, std::int64_t account_id, std::int64_t stored,
                            std::int64_t folder_id, Paging p, std::string prefix) {
  prefix += "fetchMoreConversations";
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder) {
    if (folder.error().IsNotFound()) {
      log::Error(prefix, "folder not found");
    } else {
      log::Error(prefix, "folder load error", folder.error().message);
    }
    return;
  }
  if (!store::GetEmailAccountById(account_id)) return;
  log::Info(prefix, "..");
  const Filters filter{{"FolderId", folder_id},
                       {"QvxUserId", store::CurrentQvxUserId()},
                       {"IsDeleted", 0},
                       {"EmailAccountId", account_id}};
  json data = json::object();
  json meta = json::object();
  meta["is_encrypted_folder"] = 0;
  meta["current_page"] = p.page;
  // Conversations hold one or more messages each: a window that fills the page's messages may
  // still leave it short of conversations, which the second pass below makes up.
  const auto w1 = Window(folder->MailCount, stored, p.offset, p.limit);
  log::Info(prefix, "seqTo", w1.second, "seqFrom", w1.first, "seqend");
  // Declared outside the branch because the follow-up count and the meta below read it whether or
  // not a synchronisation ran.
  PageBoundary boundary;
  if (Authenticated(account_id)) {
    log::Info("Invoking SyncEmails for UI action.");
    Sync(services, account_id, folder_id, w1, true);
    auto stored2 = CountQvxEmail(filter);
    auto conversations = GetAllQvxEmailConversationTotal(filter);
    log::Info(prefix, "total emails for this folder in db after imap sync", stored2 ? *stored2 : 0);
    log::Info(prefix, "total conversations for this folder in db after imap sync", conversations ? *conversations : 0);
    auto reread = store::GetEmailFolderById(folder_id);
    if (!reread) return;
    std::int64_t conversation_count = conversations ? *conversations : 0;
    const std::int64_t stored_now = stored2 ? *stored2 : 0;
    // Page 2 with limit 10 needs 20 conversations. If 40 stored messages form only 14 threads, the
    // first pass was not enough and another window is fetched.
    if (conversation_count < p.offset + p.limit) {
      log::Warning("fetch more emails to adjust conversation");
      // The window is computed from the counts after the first pass. With 100 messages, 40 now
      // stored and limit 10, it is (50, 60), the next stretch of older mail. This happens once and
      // is not repeated until the page is full, which bounds the work of one request.
      Sync(services, account_id, folder_id, Window(reread->MailCount, stored_now, 0, p.limit), false);
      // If the recount fails, the count from the first pass is kept instead of falling to 0.
      if (auto again = GetAllQvxEmailConversationTotal(filter)) conversation_count = *again;
    }
    auto items = GetAllFormattedQvxEmailConversation(filter, kByLatest, kDesc, p.offset, p.limit, *reread,
                                                     static_cast<std::uint32_t>(conversation_count), false);
    Page page = items ? std::move(*items) : Page{};
    // The boundary has to be taken before the next line moves the page into the event.
    boundary = BoundaryOf(page);
    data["conversations"] = std::move(page);
    meta["total"] = stored_now;
    meta["unseen"] = reread->Unseen;
    meta["previous_page"] = p.page > 1;
    meta["limit_start"] = 0;
    meta["limit_end"] = 0;
    meta["next_page"] = false;
    if (reread->MailCount > 0) {
      meta["limit_start"] = p.offset + 1;
      if (p.offset + p.limit < stored_now) {
        meta["limit_end"] = p.offset + p.limit;
        meta["next_page"] = true;
      } else {
        meta["limit_end"] = stored_now;
      }
    }
  }
  NextCount(meta, filter, boundary, prefix);
  meta["unread_email_count"] = EmailCountsJson();
  meta["folder_type"] = folder->FolderType;
  meta["lastConversationLastTimeSent"] = boundary.last_time;
  meta["wait_for_more"] = false;
  data["folder"] = FolderJson(*folder);
  data["meta"] = std::move(meta);
  BroadcastConversations(std::move(data));
}

// ---------------------------------------------------------------------------------------------
// The encrypted folder

// The filter of the encrypted folder: only an account of the signed-in user lists anything.
Filters EncryptedFilter(const web::Request& request, std::int64_t user,
                        const std::optional<store::EmailAccount>& account) {
  // The account key stays in the filter even when no account was found. Leaving it out would drop
  // the condition and list the encrypted mail of every account the user has.
  store::Value account_id;
  if (account) account_id = account->Id;
  Filters filter{{"EmailAccountId", account_id}, {"QvxUserId", user}, {"IsDeleted", 0}};
  if (auto search = request.Input("search"); !search.empty()) filter["Subject__contains"] = search;
  return filter;
}

}  // namespace

// Waits for the tasks started by StartFetch, which still use the store and the sync services; call
// it before either is taken down.
void WaitForFolderFetches() { Fetches().Wait(); }

// A missing account answers 404, but an unknown folder answers 200 with an empty page marked
// "folder_not_found" and "wait_for_more", so the client can treat the folder as one yet to appear.
// A search leaves early and so triggers neither a mail check nor a fetch.
void FoldersGetOne(const sync::SyncServices& services, web::Request& request, web::Response& response) {
  const std::int64_t user = store::CurrentQvxUserId();
  const std::string search = request.Input("search");
  auto account = session::RequestAccount(request, user, session::AccountNeed::kOwned);
  if (!account) return Empty(response, 404);
  auto folder = FindFolder(request.Param("id"), std::to_string(account->Id), user);
  if (!folder) {
    response.SendJson(200, json{{"emails", json::array()},
                                {"meta",
                                 {{"total", 0},
                                  {"limit_start", 0},
                                  {"limit_end", 0},
                                  {"previous_page", false},
                                  {"next_page", false},
                                  {"folder_not_found", true},
                                  {"wait_for_more", true}}}});
    return;
  }
  log::Info("Fetching emails of the folder ", account->EmailAccountEmail, folder->FullName);
  if (!search.empty()) return TextSearchResult(request, response, search, *folder, user);
  const auto p = ReadPaging(request);
  const std::string prefix = "Account: " + account->EmailAccountEmail + " Folder: " + folder->FullName +
                             " [page = " + std::to_string(p.page) + "]->";
  const Filters filter{{"FolderId", folder->Id}, {"QvxUserId", user}, {"IsDeleted", 0}};
  const auto started = std::chrono::steady_clock::now();
  // The number of stored copies is kept apart from the folder's MailCount: their difference tells
  // how much of the mailbox has not been copied yet.
  auto stored = CountQvxEmail(filter);
  auto items = GetAllFormattedQvxEmail(filter, kByTime, kDesc, p.offset, p.limit, *folder);
  log::Info(prefix, "total emails fetched from db", items.size(), "Reading emails from db :: took",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  json meta = json::object();
  meta["total"] = folder->MailCount;
  meta["unseen"] = folder->Unseen;
  meta["previous_page"] = p.page > 1;
  meta["is_encrypted_folder"] = 0;
  ApplyPaging(meta, p, folder->MailCount);
  if (!stored) {
    meta["err"] = stored.error().message;
  } else if (*stored < folder->MailCount && static_cast<std::int64_t>(items.size()) < p.limit) {
    log::Info(prefix, "not all emails were fetched from imap for this page. Fetch emails through imap.");
    meta["wait_for_more"] = true;
    // Page 1 starts no fetch here, since PageOneSideEffects schedules a mail check for it below.
    if (p.page > 1) {
      // Everything is captured by value, because the request, the response and the local rows may
      // be gone when the task runs.
      StartFetch("fetchMoreEmails", [services, account_id = account->Id, n = *stored, folder_id = folder->Id, p,
                                     prefix] { FetchMoreEmails(services, account_id, n, folder_id, p, prefix); });
    }
  } else {
    meta["wait_for_more"] = false;
  }
  meta["unread_email_count"] = EmailCountsJson();
  meta["folder_type"] = folder->FolderType;
  PageOneSideEffects(p, user, account->Id, *folder);
  SendPageJson(response, 200, json{{"emails", std::move(items)}, {"meta", std::move(meta)}});
}

namespace {

// The meta fields every conversation page of a folder starts with.
json ConversationPageMeta(const Paging& p, std::int64_t total, const store::EmailFolder& folder) {
  json meta = json::object();
  meta["total"] = total;
  meta["unseen"] = folder.Unseen;
  meta["previous_page"] = p.page > 1;
  meta["is_encrypted_folder"] = 0;
  ApplyPaging(meta, p, total);
  return meta;
}

// A search: "total" counts the matching conversations and drives the paging.
void SendConversationSearchPage(web::Response& response, const store::EmailAccount& account,
                                const store::EmailFolder& folder, Filters filter, const std::string& search,
                                const Paging& p) {
  log::Info("emailAccount.ConversationViewEnabled", account.ConversationViewEnabled);
  filter["Subject__contains"] = search;
  auto count = GetAllQvxEmailConversationTotal(filter);
  if (!count) {
    log::Error("GetAllQvxEmailConversationTotal error", count.error().message);
    return Empty(response, 422);
  }
  auto items = GetAllFormattedQvxEmailConversation(filter, kByLatest, kDesc, p.offset, p.limit, folder,
                                                   static_cast<std::uint32_t>(*count), true);
  json meta = ConversationPageMeta(p, *count, folder);
  meta["unread_email_count"] = EmailCountsJson();
  meta["folder_type"] = folder.FolderType;
  SendPageJson(response, 200, json{{"conversations", items ? std::move(*items) : Page{}}, {"meta", std::move(meta)}});
}

// "wait_for_more": whether the page is short because the folder is not all copied yet; then
// from the second page on the rest is fetched from the server.
void SetWaitForMoreConversations(const sync::SyncServices& services, json& meta, const store::EmailAccount& account,
                                 const store::EmailFolder& folder, std::int64_t stored, std::size_t page_size,
                                 const Paging& p, const std::string& prefix) {
  // The first comparison is in messages, the second in conversations. If 25 of 100 messages are
  // stored and form 14 threads, page 2 holds 4 of 10 and the client is told to wait; had they
  // formed 20 threads, the page would be full and nothing would be fetched.
  if (stored < folder.MailCount && static_cast<std::int64_t>(page_size) < p.limit) {
    log::Info(prefix, "not all conversations were fetched from imap for this page. Fetch conversations through imap");
    meta["wait_for_more"] = true;
    if (p.page > 1) {
      StartFetch("fetchMoreConversations",
                 [services, account_id = account.Id, n = stored, folder_id = folder.Id, p, prefix] {
                   FetchMoreConversations(services, account_id, n, folder_id, p, prefix);
                 });
    }
  } else {
    meta["wait_for_more"] = false;
  }
}

}  // namespace

void FoldersGetConversations(const sync::SyncServices& services, web::Request& request, web::Response& response) {
  log::Info("Email_foldersController.GetConversations");
  const std::int64_t user = store::CurrentQvxUserId();
  const std::string search = request.Input("search");
  auto account = session::RequestAccount(request, user, session::AccountNeed::kOwned);
  if (!account) return Empty(response, 404);
  auto folder = FindFolder(request.Param("id"), std::to_string(account->Id), user);
  if (!folder) {
    // An unknown folder is answered as an empty page. The client is told to wait only if the
    // account is authenticated, because otherwise no synchronisation could bring the folder in.
    response.SendJson(200, json{{"conversations", json::array()},
                                {"meta",
                                 {{"total", 0},
                                  {"limit_start", 0},
                                  {"limit_end", 0},
                                  {"previous_page", false},
                                  {"next_page", false},
                                  {"wait_for_more", Authenticated(account->Id)}}}});
    return;
  }
  log::Info("Fetching email conversations of the folder ", folder->FullName);
  const auto p = ReadPaging(request);
  const std::string prefix = folder->FullName + "[page = " + std::to_string(p.page) + "]->";
  const Filters filter{
      {"FolderId", folder->Id}, {"QvxUserId", user}, {"IsDeleted", 0}, {"EmailAccountId", account->Id}};
  if (!search.empty()) return SendConversationSearchPage(response, *account, *folder, filter, search, p);
  auto count = GetAllQvxEmailConversationTotal(filter);
  if (!count) {
    log::Error("GetAllQvxEmailConversationTotal error", count.error().message);
    return Empty(response, 422);
  }
  // Messages are counted besides conversations because the folder's MailCount is in messages, and
  // only like numbers can show whether the copy is complete.
  auto stored = CountQvxEmail({{"FolderId", folder->Id}, {"QvxUserId", user}, {"IsDeleted", 0}});
  if (!stored) {
    log::Error("GetAllQvxEmailTotal error", stored.error().message);
    return Empty(response, 422);
  }
  log::Info("Conversation total", *count, "Email total", *stored);
  auto items = GetAllFormattedQvxEmailConversation(filter, kByLatest, kDesc, p.offset, p.limit, *folder,
                                                   static_cast<std::uint32_t>(*count), false);
  Page page = items ? std::move(*items) : Page{};
  // Boundary and size are read from the page before it is moved into the reply at the end.
  const auto boundary = BoundaryOf(page);
  json meta = ConversationPageMeta(p, *count, *folder);
  SetWaitForMoreConversations(services, meta, *account, *folder, *stored, page.size(), p, prefix);
  // Has to follow ConversationPageMeta, which sets "next_page" from the total; this call may then
  // turn it on.
  NextCount(meta, filter, boundary, prefix);
  meta["unread_email_count"] = EmailCountsJson();
  meta["folder_type"] = folder->FolderType;
  meta["lastConversationLastTimeSent"] = boundary.last_time;
  meta["folder"] = FolderJson(*folder);
  PageOneSideEffects(p, user, account->Id, *folder);
  SendPageJson(response, 200, json{{"conversations", std::move(page)}, {"meta", std::move(meta)}});
}

namespace {

// One page of the virtual "Encrypted" folder, as messages or as conversations: the two
// differ only in their total, their page reader and their words.
struct EncryptedListing {
  const char* fetching;     // log line before the read
  const char* total_error;  // the log line of a failed total
  const char* total_line;   // the log line of the total
  const char* key;          // "emails" or "conversations"
  std::function<base::Result<std::int64_t>(const Filters&)> total;
  // Returns a plain page with no error, so an implementation has to turn a failed read into an
  // empty page itself. A failed `total`, in contrast, ends the request with 422.
  std::function<Page(const Filters&, const Paging&)> page;
};

// Shared body of both encrypted listings. A missing account is not an error here: the filter then
// matches nothing and the reply is an empty page with total 0.
void ServeEncrypted(web::Request& request, web::Response& response, const EncryptedListing& kind) {
  const std::int64_t user = store::CurrentQvxUserId();
  const auto account = session::RequestAccount(request, user, session::AccountNeed::kOwned);
  log::Info(kind.fetching, account ? std::to_string(account->Id) : request.Input("email_account_id"));
  Filters filter = EncryptedFilter(request, user, account);
  const auto p = ReadPaging(request);
  auto total = kind.total(filter);
  if (!total) {
    log::Info(kind.total_error, total.error().message);
    return Empty(response, 422);
  }
  log::Info(kind.total_line, *total);
  json meta{{"total", *total}, {"unseen", 0},          {"limit_start", 0},       {"limit_end", 0},
            {"previous_page", p.page > 1}, {"next_page", false}, {"is_encrypted_folder", 1}};
  Page items;
  // With nothing to list, the page and unread queries are skipped and the zeros set above are the
  // answer.
  if (*total > 0) {
    ApplyPaging(meta, p, *total);
    items = kind.page(filter, p);
    // Set after the page is read, so that read messages remain in the list. The unread number
    // counts messages in both listings, even where the page shows conversations.
    filter["IsRead"] = 0;
    auto unseen = GetEncryptedQvxEmailTotal(filter);
    meta["unseen"] = unseen ? *unseen : 0;
  }
  SendPageJson(response, 200, json{{kind.key, std::move(items)}, {"meta", std::move(meta)}});
}

}  // namespace

void FoldersEncrypted(web::Request& request, web::Response& response) {
  // The braces fill EncryptedListing by position, so the order here must follow the order of its
  // fields; the four texts would be swapped without a compile error.
  ServeEncrypted(request, response,
                 {"Fetching email for ", "GetEncryptedQvxEmailTotal error", "total encrypted qvx email", "emails", GetEncryptedQvxEmailTotal,
                  [](const Filters& filter, const Paging& p) {
                    auto page = GetAllFormattedEncryptedQvxEmail(filter, kByTime, kDesc, p.offset, p.limit);
                    return page ? std::move(*page) : Page{};
                  }});
}

void FoldersEncryptedConversations(web::Request& request, web::Response& response) {
  // Differs from the message listing only in its texts, total and page reader, so paging and error
  // replies stay the same for both.
  ServeEncrypted(request, response,
                 {"Fetching encrypted conversations for ", "GetEncryptedQvxEmailConversationTotal error",
                  "total encrypted qvx email conversation", "conversations",
                  GetEncryptedQvxEmailConversationTotal, [](const Filters& filter, const Paging& p) {
                    return GetAllFormattedEncryptedQvxEmailConversations(filter, kByTime, kDesc, p.offset, p.limit);
                  }});
}

}  // namespace qvx::reading
