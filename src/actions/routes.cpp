/*
 * Connects the HTTP routes for conversations, messages and folders to the actions that do the
 * work. A handler first resolves the account, then the folders and the comma-separated ids, runs
 * one action and turns its status into an answer. Shared helpers such as ConversationAction,
 * PrepareFolderMove and PrepareSpamMove hold the steps that several routes have in common. The
 * status codes are not uniform: some failures are a 403 or 400, others a 200 with "fail", so a
 * change in a helper changes what several routes answer. Registered handlers keep their own copy
 * of the services.
 */
#include "actions/routes.hpp"

#include <cstdint>

#include "actions/actions.hpp"
#include "actions/empty_trash.hpp"
#include "actions/folder_admin.hpp"
#include "base/log.hpp"
#include "reading/list_items.hpp"
#include "reading/unread_count.hpp"
#include "session/request_account.hpp"
#include "store/current_signin.hpp"
#include "store/email_data.hpp"
#include "sync/sync.hpp"
#include "base/text.hpp"
#include "web/form.hpp"

namespace qvx::actions {

namespace log = base::log;
using nlohmann::json;

namespace {

// Split at every comma; parts are neither trimmed nor dropped. Empty text: no ids.
std::vector<std::string> SplitIds(const std::string& text) {
  // Callers test the list with empty() to detect a request without ids, so empty text must not
  // come back as one empty id.
  if (text.empty()) return {};
  // For example "a, b," gives three ids: "a", " b" with its space, and "".
  return base::Split(text, ",");
}

void NoBody(web::Response& res, int status) { res.Send(status, "", ""); }
void Json(web::Response& res, int status, const json& value) { res.SendJson(status, value); }

// Reads the counts at the moment of the call, so it has to be called after the action for the
// answer to include its effect.
json UnreadCounts() {
  json list = json::array();
  for (const auto& c : reading::GetUnreadEmailCount()) {
    list.push_back({{"email_account_id", c.EmailAccountId}, {"total", c.Total}});
  }
  return list;
}

// The account is part of the query, so an identifier that belongs to another account is simply not
// found. A store error gives nullopt too, and callers cannot tell the two apart.
std::optional<store::EmailFolder> AccountFolder(const store::EmailAccount& account, const std::string& identifier) {
  store::ListQuery q;
  q.query = {{"Identifier", store::Value(identifier)}, {"FolderEmailAccountId", store::Value(account.Id)}};
  q.limit = 1;
  auto rows = store::GetAllEmailFolder(q);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// The store reports a missing spam folder as a folder with Id 0; this turns it into nullopt so
// that callers need only one kind of test.
std::optional<store::EmailFolder> SpamFolder(const store::EmailAccount& account) {
  auto f = store::GetEmailSpamFolder(account.Id);
  if (f.Id == 0) {
    log::Error("failed to localte spam folder.");
    return std::nullopt;
  }
  log::Info("spam folder identifier: ", f.Identifier);
  return f;
}

// An account can have several inbox folders; the first in the store's order is taken.
std::optional<store::EmailFolder> InboxFolder(const store::EmailAccount& account) {
  auto inboxes = store::GetEmailInboxFolders(account.Id);
  if (inboxes.empty()) {
    log::Error("failed to localte Inbox folder.");
    return std::nullopt;
  }
  log::Info("Inbox folder identifier: ", inboxes.front().Identifier);
  return inboxes.front();
}

// ---- Conversations ----

using Action = std::function<base::Status(const store::EmailAccount&, const std::vector<std::string>&)>;

// Marks, archive: 403 "fail" on an empty list, 403 with the error text on failure.
void ConversationAction(web::Request& req, web::Response& res, const Action& action, bool unread_counts) {
  auto account = GetEmailAccount(req);
  if (!account) return NoBody(res, 403);
  auto ids = SplitIds(req.Input("id"));
  // The action is never called with an empty list; each caller relies on this test instead of
  // making its own.
  if (ids.empty()) return Json(res, 403, "fail");
  if (auto st = action(*account, ids); !st) return Json(res, 403, st.error().message);
  // Counted only now, after the action succeeded, so the client gets the numbers as they are after
  // the change.
  if (unread_counts) return Json(res, 200, UnreadCounts());
  Json(res, 200, "success");
}

// The ids come from the path and the folder from the request's input. The folder is not checked
// here: RemoveConversations uses it only to see whether the trash is in view, and an unknown one
// counts as any other folder.
void ConvDelete(const sync::SyncServices& services, web::Request& req, web::Response& res) {
  log::Info("QvxEmailConversationsController.Delete", "started");
  auto account = GetEmailAccount(req);
  if (!account) return NoBody(res, 403);
  const std::string folder = req.Input("folder");
  log::Info("QvxEmailConversationsController.Delete", "folder", folder);
  auto ids = SplitIds(req.Param("id"));
  if (ids.empty()) return Json(res, 403, "fail");
  if (auto st = RemoveConversations(services, *account, folder, ids); !st) return Json(res, 403, st.error().message);
  Json(res, 200, "success");
}

// A move between the two folders the request names, each logged when found. When the account
// or a folder is missing the request is answered here and nullopt comes back.
struct FolderMove {
  store::EmailAccount account;
  store::EmailFolder source, dest;
};

// Answers 403 without an account and 404 for a missing folder, the source being tested first.
// After nullopt the caller must return without writing to the response again.
std::optional<FolderMove> PrepareFolderMove(web::Request& req, web::Response& res) {
  auto account = GetEmailAccount(req);
  if (!account) {
    NoBody(res, 403);
    return std::nullopt;
  }
  auto source = AccountFolder(*account, req.Input("source"));
  if (!source) {
    NoBody(res, 404);
    return std::nullopt;
  }
  log::Info("source folder found");
  auto dest = AccountFolder(*account, req.Input("dest"));
  if (!dest) {
    NoBody(res, 404);
    return std::nullopt;
  }
  log::Info("destination folder found");
  return FolderMove{std::move(*account), std::move(*source), std::move(*dest)};
}

void ConvMove(const sync::SyncServices& services, web::Request& req, web::Response& res) {
  auto move = PrepareFolderMove(req, res);
  if (!move) return;
  // The account is resolved a second time in here and handed to the lambda as `a`. Capturing
  // `move` by reference works because the action runs before this call returns.
  ConversationAction(
      req, res,
      [&](const store::EmailAccount& a, const std::vector<std::string>& ids) {
        return MoveConversations(services, a, ids, move->source, move->dest);
      },
      true);
}

// A spam report moves from the chosen folder to spam; "not spam" moves from spam to the inbox.
// When a folder is missing the request is answered here and nullopt comes back.
struct SpamMove {
  store::EmailAccount account;
  store::EmailFolder source, dest;
  std::vector<std::string> ids;
};

// A source folder the client named wrongly is a 404. A missing spam or inbox folder and an empty
// id list are answered with 200 and "fail", so the client has to read the body.
std::optional<SpamMove> PrepareSpamMove(web::Request& req, web::Response& res, bool not_spam) {
  auto account = GetEmailAccount(req);
  if (!account) {
    NoBody(res, 403);
    return std::nullopt;
  }
  std::optional<store::EmailFolder> source, dest;
  if (not_spam) {
    source = SpamFolder(*account);
    // Without a spam folder the move cannot happen, so the inbox is not looked up; `dest` stays
    // empty and the common test below answers.
    if (source) dest = InboxFolder(*account);
  } else {
    source = AccountFolder(*account, req.Input("source"));
    if (!source) {
      NoBody(res, 404);
      return std::nullopt;
    }
    dest = SpamFolder(*account);
  }
  auto ids = SplitIds(req.Input("id"));
  // From here on both folders hold a value, which the dereferences in the return statement depend
  // on.
  if (!source || !dest || ids.empty()) {
    Json(res, 200, "fail");
    return std::nullopt;
  }
  return SpamMove{std::move(*account), std::move(*source), std::move(*dest), std::move(ids)};
}

// PrepareSpamMove has already settled the direction, so `not_spam` only affects the log text here.
// A failed move keeps status 200 and says "fail" in the body, without the error text.
void ConvSpam(const sync::SyncServices& services, web::Request& req, web::Response& res, bool not_spam) {
  auto move = PrepareSpamMove(req, res, not_spam);
  if (!move) return;
  if (auto st = MoveConversations(services, move->account, move->ids, move->source, move->dest); !st) {
    log::Error(not_spam ? "" : "ReportSpam error", st.error());
    return Json(res, 200, "fail");
  }
  Json(res, 200, "success");
}

// ---- Messages ----

void Empty(web::Request&, web::Response& res) { res.Send(200, "", ""); }

// Starts from an explicit array, because a default json value is null: no ids must give [] and not
// null.
json IdsJson(const std::vector<std::string>& ids) {
  json list = json::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

// A failed action is logged and answered as its conversation twin answers it: 403 with the
// error text. True when the answer was sent.
bool RefusedAfterFailure(web::Response& res, const std::string& text, const store::EmailAccount& account,
                         const base::Status& st) {
  // A status is true on success. In that case nothing is written to the response, and the caller
  // still has to answer.
  if (st) return false;
  log::Error(text + account.EmailAccountEmail + "] " + st.error().message);
  Json(res, 403, st.error().message);
  return true;
}

void EmailDelete(const sync::SyncServices& services, web::Request& req, web::Response& res) {
  auto account = GetEmailAccount(req);
  if (!account) return NoBody(res, 403);
  auto ids = SplitIds(req.Param("id"));
  if (ids.empty()) return Json(res, 200, json::array());
  // Only the status of RemoveEmails is used; its list of trashed identifiers is dropped. On
  // success the answer repeats the ids of the request, not the identifiers that the copies got in
  // the trash.
  const base::Status st = req.Input("delete_from_encrypted_folder") == "1"
                              ? RemoveEncryptedEmails(services, *account, ids)
                              : RemoveEmails(services, *account, ids).status;
  if (RefusedAfterFailure(res, "RemoveEmails error[", *account, st)) return;
  Json(res, 200, IdsJson(ids));
}

// Deletes one message out of an open conversation and returns its copy in the trash, so that the
// client can show it in the new place. Its failures are 400, with the error text under "error",
// where EmailDelete answers 403.
void DeleteConversationEmail(const sync::SyncServices& services, web::Request& req, web::Response& res) {
  log::Info("Qvx_emailsController.DeleteConversationEmail");
  auto account = GetEmailAccount(req);
  if (!account) return NoBody(res, 403);
  auto ids = SplitIds(req.Param("id"));
  // Exactly one id is accepted: both an empty path part and "a,b" are refused, as the answer has
  // room for one message.
  if (ids.size() != 1) return Json(res, 400, "fail");
  if (req.Input("delete_from_encrypted_folder") == "1") {
    if (auto st = RemoveEncryptedEmails(services, *account, ids); !st)
      return Json(res, 400, {{"error", st.error().message}});
    return Json(res, 200, json::object());
  }
  auto result = RemoveEmails(services, *account, ids);
  if (!result.status) return Json(res, 400, {{"error", result.status.error().message}});
  log::Info("trashedIdentifiers", IdsJson(result.trashed).dump());
  // Empty when the message was deleted directly, for instance from the drafts, or when no row was
  // found; there is no copy to show then.
  if (result.trashed.empty()) return Json(res, 200, json::object());
  // `trashed` holds the identifiers after the move, so this finds the row in the trash and not the
  // one that was requested.
  auto copy = store::GetQvxEmailByIdentifier(result.trashed.front());
  // The copy can be gone again by now, for example through a synchronisation; the client is told
  // so instead of getting an error.
  if (!copy) return Json(res, 200, {{"deleted", true}});
  auto folder = store::GetEmailFolderById(copy->FolderId);
  if (!folder) return Json(res, 200, json::object());
  Json(res, 200, {{"email", reading::FormatQvxEmail(*copy, *folder)}});
}

using EmailAction = std::function<base::Status(const store::EmailAccount&, const std::vector<std::string>&)>;

// Serves four routes: `what` chooses between the read mark and the flag, `set` between setting and
// clearing. Anything but "read" is handled as the flag.
void EmailMark(const sync::SyncServices& services, web::Request& req, web::Response& res, const std::string& what,
               bool set) {
  auto account = GetEmailAccount(req);
  if (!account) return NoBody(res, 403);
  auto ids = SplitIds(req.Input("id"));
  if (ids.empty()) return Json(res, 403, "fail");
  const bool encrypted = req.Input("encrypted") == "1";
  base::Status st;
  std::string text;
  if (what == "read") {
    // The two actions expect different words: "read" and "unread" here, "add" and "remove" for the
    // flag. ReadUnreadEmails rejects an action word it does not know.
    const std::string action = set ? "read" : "unread";
    st = encrypted ? ReadUnreadEncryptedEmails(services, *account, ids, action)
                   : ReadUnreadEmails(services, *account, ids, action);
    text = std::string(set ? "Read" : "Unread") + (encrypted ? "EncryptedEmails error[" : "Emails error[");
  } else {
    const std::string action = set ? "add" : "remove";
    st = encrypted ? FlagUnflagEncryptedEmails(services, *account, ids, action)
                   : FlagUnflagEmails(services, *account, ids, action);
    text = std::string(set ? "Flag" : "Unflag") + (encrypted ? "EncryptedEmails error[" : "Emails error[");
  }
  if (RefusedAfterFailure(res, text, *account, st)) return;
  Json(res, 200, UnreadCounts());
}

// The folders are tested before the ids, so an unknown folder is a 404 even without ids, while an
// empty list with valid folders gives 200 and [].
void EmailMove(const sync::SyncServices& services, web::Request& req, web::Response& res) {
  auto move = PrepareFolderMove(req, res);
  if (!move) return;
  auto ids = SplitIds(req.Input("id"));
  if (ids.empty()) return Json(res, 200, json::array());
  if (RefusedAfterFailure(res, "MoveEmails error[", move->account,
                          MoveEmails(services, move->account, ids, move->source, move->dest))) {
    return;
  }
  Json(res, 200, IdsJson(ids));
}

void EmailSpam(const sync::SyncServices& services, web::Request& req, web::Response& res, bool not_spam) {
  auto move = PrepareSpamMove(req, res, not_spam);
  if (!move) return;
  // As for conversations, a failed move is answered "fail".
  if (auto st = MoveEmails(services, move->account, move->ids, move->source, move->dest); !st) {
    log::Error((not_spam ? "Mark as not spam error[" : "Mark as spam error[") + move->account.EmailAccountEmail + "] " +
               st.error().message);
    return Json(res, 200, "fail");
  }
  Json(res, 200, "success");
}

void EmailArchive(const sync::SyncServices& services, web::Request& req, web::Response& res) {
  auto account = GetEmailAccount(req);
  if (!account) return NoBody(res, 403);
  auto ids = SplitIds(req.Input("id"));
  // An empty list is a success with [] here, whereas the conversation route for archiving answers
  // it with 403 and "fail".
  if (ids.empty()) return Json(res, 200, json::array());
  if (RefusedAfterFailure(res, "folder archive error[", *account, ArchiveEmails(services, *account, ids))) return;
  Json(res, 200, IdsJson(ids));
}

void EmailSearch(web::Request& req, web::Response& res) {
  auto account = GetEmailAccount(req);
  if (!account) return NoBody(res, 403);
  // The answer is the fixed text "search" in either case and carries no results; a failure shows
  // only in the log.
  if (auto st = sync::Search(*account); !st) log::Error("imap search error", st.error());
  Json(res, 200, "search");
}

}  // namespace

// Looks for the account among those of the signed-in user and asks for an enabled one. The
// handlers here treat nullopt as a refusal and answer 403 with no body.
std::optional<store::EmailAccount> GetEmailAccount(const web::Request& request) {
  return session::RequestAccount(request, store::CurrentQvxUserId(), session::AccountNeed::kEnabled);
}

namespace {

using ServerHandler = void (*)(const sync::SyncServices&, web::Request&, web::Response&);

// A handler that works on the server: it gets the services the registration was given.
auto With(const sync::SyncServices& services, ServerHandler handler) {
  // The services are captured by value, so the route can be called long after registration has
  // returned; the handler gets a reference to the copy kept in the lambda.
  return [services, handler](web::Request& q, web::Response& s) { handler(services, q, s); };
}

// A route that runs `op` on the request's conversations; with `unread_counts` the answer
// carries the accounts' unread counts.
template <class Op>
auto ConversationRoute(const sync::SyncServices& services, bool unread_counts, Op op) {
  // `op` and the services are copied into the route, which lives on. The inner lambda may use
  // references, because ConversationAction calls it before returning. The request is passed along
  // so that `op` can read further input, such as "encrypted".
  return [services, unread_counts, op](web::Request& q, web::Response& s) {
    ConversationAction(
        q, s,
        [&](const store::EmailAccount& a, const std::vector<std::string>& ids) { return op(services, q, a, ids); },
        unread_counts);
  };
}

// Read or unread marks of conversations, of the encrypted folder's when the request says so.
auto MarkConversations(const char* how) {
  // Only the pointer is kept, so `how` must outlive the route; the registrations below pass string
  // literals, which do.
  return [how](const sync::SyncServices& services, const web::Request& q, const store::EmailAccount& a,
               const std::vector<std::string>& ids) {
    return q.Input("encrypted") == "1" ? ReadUnreadEncryptedConversations(services, a, ids, how)
                                       : ReadUnreadConversations(services, a, ids, how);
  };
}

// Takes "add" or "remove". The request is left unnamed because flags of conversations have no
// separate path for the encrypted folder, unlike the read marks.
auto FlagConversations(const char* how) {
  return [how](const sync::SyncServices& services, const web::Request&, const store::EmailAccount& a,
               const std::vector<std::string>& ids) { return FlagUnflagConversations(services, a, ids, how); };
}

void RegisterConversationRoutes(web::HandlerRegistry& r, const sync::SyncServices& services) {
  const char* conv = "QvxEmailConversationsController";
  r.Route("DELETE", "/api/conversations/:id", conv, "Delete", With(services, ConvDelete));
  r.Route("PUT", "/api/conversations/move", conv, "Move", With(services, ConvMove));
  r.Route("PUT", "/api/conversations/report_spam", conv, "ReportSpam",
          [services](web::Request& q, web::Response& s) { ConvSpam(services, q, s, false); });
  r.Route("PUT", "/api/conversations/not_spam", conv, "NotSpam",
          [services](web::Request& q, web::Response& s) { ConvSpam(services, q, s, true); });
  r.Route("PUT", "/api/conversations/read", conv, "MarkRead",
          ConversationRoute(services, true, MarkConversations("read")));
  r.Route("PUT", "/api/conversations/unread", conv, "MarkUnRead",
          ConversationRoute(services, true, MarkConversations("unread")));
  r.Route("PUT", "/api/conversations/flag", conv, "MarkFlag",
          ConversationRoute(services, true, FlagConversations("add")));
  r.Route("PUT", "/api/conversations/unflag", conv, "MarkUnFlagged",
          ConversationRoute(services, true, FlagConversations("remove")));
  // With false the answer is "success" instead of the unread counts that the marks return.
  r.Route("PUT", "/api/conversations/archive", conv, "Archive",
          ConversationRoute(services, false,
                            [](const sync::SyncServices& sv, const web::Request&, const store::EmailAccount& a,
                               const std::vector<std::string>& ids) { return ArchiveConversations(sv, a, ids); }));
}

void RegisterEmailRoutes(web::HandlerRegistry& r, const sync::SyncServices& services) {
  const char* msg = "Qvx_emailsController";
  // The plain GET, POST and PUT on messages do no work: Empty answers them with 200 and no body.
  r.Route("GET", "/api/emails", msg, "GetAll", Empty);
  r.Route("POST", "/api/emails", msg, "Post", Empty, web::kLargeBodyLimit);
  r.Route("PUT", "/api/emails/:id", msg, "Put", Empty);
  r.Route("DELETE", "/api/emails", msg, "Delete", With(services, EmailDelete));
  r.Route("DELETE", "/api/emails/:id", msg, "Delete", With(services, EmailDelete));
  r.Route("DELETE", "/api/conversations/emails/:id", msg, "DeleteConversationEmail",
          With(services, DeleteConversationEmail));
  // The outer lambda runs only during registration, so it may hold a reference. The handler it
  // returns captures the services by value and does not depend on the parameter afterwards.
  const auto mark = [&services](const char* kind, bool on) {
    return [services, kind, on](web::Request& q, web::Response& s) { EmailMark(services, q, s, kind, on); };
  };
  r.Route("PUT", "/api/emails/read", msg, "MarkRead", mark("read", true));
  r.Route("PUT", "/api/emails/unread", msg, "MarkUnRead", mark("read", false));
  r.Route("PUT", "/api/emails/flag", msg, "MarkFlag", mark("flag", true));
  r.Route("PUT", "/api/emails/unflag", msg, "MarkUnFlagged", mark("flag", false));
  r.Route("PUT", "/api/emails/move", msg, "Move", With(services, EmailMove));
  r.Route("PUT", "/api/emails/report_spam", msg, "ReportSpam",
          [services](web::Request& q, web::Response& s) { EmailSpam(services, q, s, false); });
  r.Route("PUT", "/api/emails/not_spam", msg, "NotSpam",
          [services](web::Request& q, web::Response& s) { EmailSpam(services, q, s, true); });
  r.Route("PUT", "/api/emails/archive", msg, "Archive", With(services, EmailArchive));
  r.Route("GET", "/api/emails/search", msg, "Search", EmailSearch);
}

// Handlers wrapped in With take the services as their first argument; the others are registered
// directly because they take just the request and the response.
void RegisterFolderRoutes(web::HandlerRegistry& r, const sync::SyncServices& services) {
  const char* folders = "Email_foldersController";
  r.Route("POST", "/api/folders", folders, "Post", With(services, FoldersPost));
  r.Route("PUT", "/api/folders/:id", folders, "Put", With(services, FoldersPut));
  r.Route("DELETE", "/api/folders/:id", folders, "Delete", With(services, FoldersDelete));
  r.Route("PUT", "/api/folders/reorder", folders, "Reorder", FoldersReorder);
  r.Route("GET", "/api/folders/sync", folders, "Sync", FoldersSync);
  r.Route("POST", "/api/folders/map_special_folders", folders, "MapSpecialFolders", FoldersMapSpecialFolders);
  r.Route("PUT", "/api/folders/:id/empty_trash", folders, "EmptyTrash", With(services, FoldersEmptyTrash));
}

}  // namespace

// The single entry point for registration; it is the only function of the three groups visible
// outside this source.
void RegisterActionsRoutes(web::HandlerRegistry& r, const sync::SyncServices& services) {
  RegisterConversationRoutes(r, services);
  RegisterEmailRoutes(r, services);
  RegisterFolderRoutes(r, services);
}

}  // namespace qvx::actions
