/*
 * Answers requests for an account's folder list and for storing a folder's expanded flag. Both
 * handlers start from the signed-in user, resolve the account from the request and reply with
 * ordered JSON. The list gains one computed record for encrypted messages, while the flag handler
 * first finds the folder by its route identifier within that account and then writes it.
 */
#include "reading/folder_list_api.hpp"

#include <optional>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "reading/folder_queries.hpp"
#include "reading/list_items.hpp"
#include "session/request_account.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/folder.hpp"
#include "web/form.hpp"

namespace qvx::reading {

namespace log = base::log;
using web::Request;
using web::Response;

namespace {

// Yields 0 when there is no sign-in token; callers pass that 0 on as the user id instead of
// stopping early.
std::int64_t CurrentUser() {
  auto token = store::GetCurrentSignin().token;
  return token ? token->ResourceOwnerId : 0;
}

void NoBody(Response& response, int status) { response.Send(status, "", ""); }

// A failed count is logged and becomes 0, so the folder list can still be sent.
std::int64_t EncryptedTotal(std::int64_t user, std::int64_t account_id, bool unread_only) {
  Filters f{{"EmailAccountId", store::Value(account_id)}, {"QvxUserId", store::Value(user)},
            {"IsDeleted", store::Value(std::int64_t{0})}};
  if (unread_only) f["IsRead"] = store::Value(std::int64_t{0});
  auto total = GetEncryptedQvxEmailTotal(f);
  if (!total) {
    log::Error("GetEncryptedQvxEmailTotal", total.error());
    return 0;
  }
  return *total;
}

}  // namespace

// The route's folder among the account's folders.
std::optional<store::EmailFolder> RouteFolder(const Request& request, std::int64_t account_id) {
  store::ListQuery q;
  q.query = {{"Identifier", store::Value(request.Param("id"))}, {"FolderEmailAccountId", store::Value(account_id)}};
  q.limit = 1;
  auto rows = store::GetAllEmailFolder(q);
  // A failed query and an empty result both come back as "no folder", which FoldersExpand turns
  // into a 404.
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// By default dump() throws on invalid UTF-8, so without the replace handler one badly encoded
// folder name would cost the client the whole answer.
void SendOrderedJson(Response& response, int status, const nlohmann::ordered_json& body) {
  response.Send(status, "application/json; charset=utf-8",
                body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<store::EmailAccount> RequestedAccount(const Request& request) {
  return session::RequestAccount(request, CurrentUser(), session::AccountNeed::kEnabled, session::WhenAbsent::kNone);
}

// Built afresh on each call from two counts: undeleted encrypted messages, then the unread ones
// among them.
nlohmann::ordered_json EncryptedFolderRecord(std::int64_t user, std::int64_t account_id) {
  store::EmailFolder f;
  f.Name = f.FullName = "Encrypted";
  f.Identifier = kEncryptedFolderIdentifier;
  f.FolderEmailAccountId = account_id;
  f.MailCount = static_cast<std::uint32_t>(EncryptedTotal(user, account_id, false));
  f.Unseen = static_cast<std::uint32_t>(EncryptedTotal(user, account_id, true));
  f.Ordering = 6;
  f.FolderType = "encrypted";
  f.Expanded = 0;
  return store::ToJson(f);
}

void FoldersGetAll(Request& request, Response& response) {
  const std::int64_t user = CurrentUser();
  const std::int64_t account_id = session::RequestAccountIdOrPrimary(request, user);
  log::Info("Fetching folders for ", account_id);
  const bool only_parents = request.Input("only_parents") == "1";
  auto folders = store::GetAllEmailFoldersWithOrdering(user, account_id, "", only_parents);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : folders) list.push_back(store::ToJson(f));
  // Goes last, and only onto a full list that has stored folders; a parents-only request or an
  // account without folders gets no virtual entry.
  if (!folders.empty() && !only_parents) list.push_back(EncryptedFolderRecord(user, account_id));
  SendOrderedJson(response, 200, {{"folders", list}});
}

// A missing account or folder gives 404 and a failed update 403, each with an empty body.
// Searching under the account's id keeps a request from changing another account's folder.
void FoldersExpand(Request& request, Response& response) {
  const std::int64_t user = CurrentUser();
  auto account = session::RequestAccount(request, user, session::AccountNeed::kEnabled, session::WhenAbsent::kNone);
  if (!account) return NoBody(response, 404);
  auto folder = RouteFolder(request, account->Id);
  if (!folder) return NoBody(response, 404);
  folder->Expanded = web::FormIntegerOrZero(request.Input("expand"));
  if (auto st = store::UpdateEmailFolderById(*folder); !st) {
    log::Error("Folder expand flag update failed ", account->EmailAccountEmail, folder->FullName, st.error());
    return NoBody(response, 403);
  }
  // Built from the copy just updated, so the client sees the new flag without a second read.
  SendOrderedJson(response, 200, {{"folder", store::ToJson(*folder)}});
}

}  // namespace qvx::reading
