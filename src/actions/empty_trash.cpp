/*
 * Checks a request in a fixed order before handing it to EmptyTrashFolder: the account, the folder
 * within that account, then the folder's type. Each failed check answers at once with an empty
 * body, so the server and store are reached only for a folder of type "trash".
 */
#include "actions/empty_trash.hpp"

#include "actions/actions.hpp"
#include "base/log.hpp"
#include "reading/folder_list_api.hpp"

namespace qvx::actions {

void FoldersEmptyTrash(const sync::SyncServices& services, web::Request& request, web::Response& response) {
  auto NoBody = [](web::Response& r, int status) { r.Send(status, "", ""); };
  auto account = reading::RequestedAccount(request);
  if (!account) return NoBody(response, 404);
  auto folder = reading::RouteFolder(request, account->Id);
  if (!folder) return NoBody(response, 404);
  if (folder->FolderType != "trash") return NoBody(response, 403);
  if (auto st = EmptyTrashFolder(services, *account, *folder, {}); !st) {
    base::log::Error("EmptyTrashFolder failed for emailAccount ", account->EmailAccountEmail, folder->FullName,
                     st.error());
    return NoBody(response, 403);
  }
  response.SendJson(200, {{"status", 1}});
}

}  // namespace qvx::actions
