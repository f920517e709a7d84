/*
 * Turns folder requests into store writes, synchronisation calls or a queued job, and answers each
 * with an empty status or a small JSON body. The signed-in user id scopes the account and folder
 * lookups, so a handler resolves user, then account, then folder, and stops at the first that is
 * absent. Create, rename and remove hand the resolved rows to sync functions and report their
 * error text; reordering and role mapping write to the store directly. The handlers keep no state
 * between requests.
 */
#include "actions/folder_admin.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "jobs/request_queues.hpp"
#include "reading/folder_list_api.hpp"
#include "session/request_account.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/folder.hpp"
#include "sync/sync.hpp"
#include "web/form.hpp"

namespace qvx::actions {

namespace log = base::log;
using web::Request;
using web::Response;

namespace {

void EmptyAnswer(Response& response, int status) { response.Send(status, "", ""); }

// The ordered JSON type keeps insertion order, so "error" is written before "error_description".
void Validation(Response& response, int status, std::string_view description) {
  nlohmann::ordered_json j;
  j["error"] = "Validation";
  j["error_description"] = description;
  reading::SendOrderedJson(response, status, j);
}

// folders[i][key] fields of the form, by index.
std::map<std::int64_t, std::map<std::string, std::string>> IndexedFolders(const Request& request) {
  std::map<std::int64_t, std::map<std::string, std::string>> out;
  auto collect = [&](const web::Params& params) {
    for (const auto& [name, value] : params) {
      constexpr std::string_view kPrefix = "folders[";
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test.
      if (name.rfind(kPrefix, 0) != 0) continue;
      const auto close = name.find(']', kPrefix.size());
      // Requires "][" right after the index and a "]" at the very end. Together they guarantee at
      // least close + 3 characters, so the length computed for the key below cannot wrap around.
      if (close == std::string::npos || close + 1 >= name.size() || name[close + 1] != '[' || name.back() != ']') {
        continue;
      }
      const std::string index = name.substr(kPrefix.size(), close - kPrefix.size());
      const auto i = web::FormInteger(index);
      if (!i || *i < 0) continue;
      // For "folders[3][identifier]" the size is 22 and close is 9, so the key is the 10
      // characters from position 11: "identifier".
      const std::string key = name.substr(close + 2, name.size() - close - 3);
      out[*i].emplace(key, value);  // the body's value wins over the query's (read first)
    }
  };
  // emplace keeps a value that is already there, so swapping these two calls would let the query
  // override the body.
  collect(request.form);
  collect(request.query);
  return out;
}

// The order number of a special role ("inbox" 0 ... "trash" 5; any other text 0).
std::int64_t RoleOrdering(const std::string& folder_type) {
  static const std::map<std::string, std::int64_t> kOrder = {{"inbox", 0}, {"sent", 1}, {"drafts", 2},
                                                             {"all", 3},   {"junk", 4}, {"trash", 5}};
  auto it = kOrder.find(folder_type);
  return it == kOrder.end() ? 0 : it->second;
}

}  // namespace

void FoldersPost(const sync::SyncServices& services, Request& request, Response& response) {
  log::Info("Create folder...");
  const std::string name = request.Input("name");
  if (name.empty()) return Validation(response, 401, "Folder name is required");
  const std::int64_t user = store::CurrentQvxUserId();
  auto account =
      session::RequestAccount(request, user, session::AccountNeed::kEnabled, session::WhenAbsent::kPrimaryChecked);
  if (!account) return EmptyAnswer(response, 400);
  std::optional<store::EmailFolder> parent;
  // Without a parent the optional stays empty and CreateFolder gets a null pointer.
  if (const std::string p = request.Input("parent"); !p.empty()) {
    auto found = store::GetEmailFolderByIdentifier(p, account->Id, user);
    if (!found) return Validation(response, 404, "Parent folder not found");
    // "unknown" is the type of a folder without a special role; only such a folder is accepted as
    // a parent.
    if (found->FolderType != "unknown") return Validation(response, 403, "Invalid parent folder");
    // Copied out because `found` ends with this block, while the pointer passed to CreateFolder
    // needs the row afterwards.
    parent = *found;
  }
  auto created = sync::CreateFolder(services, *account, name, parent ? &*parent : nullptr);
  if (!created) return Validation(response, 400, created.error().message);
  reading::SendOrderedJson(response, 201, {{"folders", nlohmann::ordered_json::array({store::ToJson(*created)})}});
}

// Handles a new name, a new parent or both in one RenameFolder call. The name is required even for
// a pure move, so the caller then sends the current one.
void FoldersPut(const sync::SyncServices& services, Request& request, Response& response) {
  log::Info("Rename folder...");
  const std::string name = request.Input("name");
  if (name.empty()) return Validation(response, 401, "New name is required");
  const std::int64_t user = store::CurrentQvxUserId();
  auto account = session::RequestAccount(request, user, session::AccountNeed::kEnabled, session::WhenAbsent::kNone);
  if (!account) return EmptyAnswer(response, 403);
  auto folder = reading::RouteFolder(request, account->Id);
  if (!folder) return EmptyAnswer(response, 404);
  std::optional<store::EmailFolder> target;
  bool moves = false;
  if (const std::string p = request.Input("parent"); p.empty()) {
    // No parent in the request means the top level, so this is a move only if the folder is nested
    // now. With ParentId 7 it moves and target stays empty; with ParentId 0 it stays where it is.
    moves = folder->ParentId > 0;
  } else {
    auto found = store::GetEmailFolderByIdentifier(p, account->Id, user);
    if (!found) return Validation(response, 404, "Parent folder not found");
    if (found->FolderType != "unknown") return Validation(response, 403, "Invalid parent folder");
    target = *found;
    moves = folder->ParentId != target->Id;
  }
  // With neither name nor place changed, the answer is success without calling RenameFolder.
  if (name == folder->Name && !moves) {
    log::Info("Folder name unchanged");
    return EmptyAnswer(response, 204);
  }
  if (auto st = sync::RenameFolder(services, *account, *folder, name, target ? &*target : nullptr); !st) {
    return Validation(response, 401, st.error().message);
  }
  EmptyAnswer(response, 204);
}

void FoldersDelete(const sync::SyncServices& services, Request& request, Response& response) {
  log::Warning("Delete folder...", request.Param("id"));
  const std::int64_t user = store::CurrentQvxUserId();
  auto account = session::RequestAccount(request, user, session::AccountNeed::kEnabled, session::WhenAbsent::kNone);
  if (!account) return EmptyAnswer(response, 403);
  auto folder = reading::RouteFolder(request, account->Id);
  if (!folder) return EmptyAnswer(response, 404);
  if (auto st = sync::RemoveFolder(services, *account, *folder); !st)
    return Validation(response, 401, st.error().message);
  EmptyAnswer(response, 204);
}

// Works with the account id alone and makes no synchronisation call. The position in the
// comma-separated list carries the order: "c,a,b" is passed on as c, a, b.
void FoldersReorder(Request& request, Response& response) {
  const std::int64_t user = store::CurrentQvxUserId();
  const std::int64_t account_id = session::RequestAccountIdOrPrimary(request, user);
  const std::string ids = request.Input("ids");
  log::Info("Reorder folders...", "emailAccountId", account_id, "orderedFolderIds", ids);
  if (ids.empty()) return Validation(response, 401, "Missing folder ids");
  store::SaveEmailFoldersOrdering(user, account_id, base::Split(ids, ","));
  EmptyAnswer(response, 204);
}

// Only queues the request, so the 204 means it was handed over, not that the folders are up to
// date.
void FoldersSync(Request& request, Response& response) {
  const std::int64_t user = store::CurrentQvxUserId();
  jobs::EmailRequestEvent event;
  event.UserId = user;
  event.EmailAccountId = session::RequestAccountIdOrPrimary(request, user);
  log::Info("Trigger sync folders operation");
  jobs::Queues().PublishEmailRequest.Push(std::move(event));
  EmptyAnswer(response, 204);
}

void FoldersMapSpecialFolders(Request& request, Response& response) {
  const std::int64_t user = store::CurrentQvxUserId();
  const auto entries = IndexedFolders(request);
  const std::int64_t account_id = session::RequestAccountIdOrPrimary(request, user);
  if (entries.empty()) return EmptyAnswer(response, 403);
  // The map yields ascending indexes, whatever order the fields arrived in, and gaps do not
  // matter. Each entry has its own transaction, so a return for a later entry leaves earlier ones
  // stored.
  for (const auto& [index, fields] : entries) {
    auto field = [&](const std::string& key) {
      auto it = fields.find(key);
      // A field missing from the entry reads as empty text.
      return it == fields.end() ? std::string() : it->second;
    };
    const std::string role = field("folder_type");
    auto chosen = store::GetEmailFolderByIdentifier(field("identifier"), account_id, user);
    if (!chosen) {
      log::Error("newFolder is empty");
      return EmptyAnswer(response, 403);
    }
    if (chosen->FolderType == role) {
      log::Info("folder type is unchanged.");
      continue;
    }
    auto holder = store::GetEmailFolderByFolderType(role, account_id, user);
    // Read before Ordering is overwritten below, because the former holder takes over this place.
    // If a folder with order 12 becomes "sent", it gets order 1 and the old "sent" folder gets 12.
    const std::int64_t former_order = chosen->Ordering;
    chosen->FolderType = role;
    chosen->Ordering = RoleOrdering(role);
    chosen->Visible = 0;
    // Both rows change together, so a role is never held twice nor lost half-way.
    auto stored = store::InTransaction([&]() -> base::Status {
      // The id check keeps a single row from being written as both the old and the new holder.
      if (holder && holder->Id != chosen->Id) {
        holder->FolderType = "unknown";
        holder->Ordering = former_order;
        holder->Visible = 1;
        if (auto st = store::UpdateEmailFolderById(*holder); !st) return st;
      }
      return store::UpdateEmailFolderById(*chosen);
    });
    // A role nobody held is logged but does not stop the change: the transaction has already run
    // with the chosen row alone.
    if (!holder) log::Error("oldFolder is empty");
    if (!stored) log::Error("MapSpecialFolders", stored.error());
  }
  EmptyAnswer(response, 204);
}

}  // namespace qvx::actions
