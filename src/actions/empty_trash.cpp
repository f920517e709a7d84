#include "actions/empty_trash.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "actions/actions.hpp"
#include "base/log.hpp"
#include "store/current_signin.hpp"
#include "store/email_account.hpp"
#include "store/folder.hpp"

namespace qvx::actions {

// Named apart: the room's sources are compiled in batches that share anonymous namespaces.
namespace trash_route {

std::int64_t CurrentUser() {
  auto token = store::GetCurrentSignin().token;
  return token ? token->ResourceOwnerId : 0;
}

// A decimal integer; missing or malformed is 0.
std::int64_t Number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The one enabled account of the user with exactly this id.
std::optional<store::EmailAccount> CheckedAccount(std::int64_t user, std::int64_t id) {
  if (user <= 0 || id <= 0) return std::nullopt;
  store::ListQuery q;
  q.query = {{"EmailAccountQvxUserId", store::Value(user)},
             {"EmailAccountEnabled", store::Value(std::int64_t{1})},
             {"Id", store::Value(id)}};
  q.limit = 1;
  auto rows = store::GetAllEmailAccount(q);
  if (!rows || rows->size() != 1) return std::nullopt;
  return rows->front();
}

// The route's folder among the account's folders.
std::optional<store::EmailFolder> RouteFolder(const web::Request& request, std::int64_t account_id) {
  store::ListQuery q;
  q.query = {{"Identifier", store::Value(request.Param("id"))}, {"FolderEmailAccountId", store::Value(account_id)}};
  q.limit = 1;
  auto rows = store::GetAllEmailFolder(q);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

void NoBody(web::Response& response, int status) { response.Send(status, "", ""); }

}  // namespace trash_route

void FoldersEmptyTrash(web::Request& request, web::Response& response) {
  using namespace trash_route;
  const std::int64_t user = CurrentUser();
  auto account = CheckedAccount(user, Number(request.Input("email_account_id")));
  if (!account) return NoBody(response, 404);
  auto folder = RouteFolder(request, account->Id);
  if (!folder) return NoBody(response, 404);
  if (folder->FolderType != "trash") return NoBody(response, 403);
  if (auto st = EmptyTrashFolder(*account, *folder, {}); !st) {
    base::log::Error("EmptyTrashFolder failed for emailAccount ", account->EmailAccountEmail, folder->FullName,
                     st.error());
    return NoBody(response, 403);
  }
  response.SendJson(200, {{"status", 1}});
}

}  // namespace qvx::actions
