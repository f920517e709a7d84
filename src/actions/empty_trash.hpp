#pragma once
// The empty trash route (PUT /api/folders/:id/empty_trash).
#include "sync/services.hpp"
#include "web/http.hpp"

namespace qvx::actions {

// Empties the route's folder of the signed-in user's enabled account "email_account_id" on
// the server and in the store: 404 without such an account or folder, 403 when the folder is
// no trash or emptying fails, else {"status": 1}.
void FoldersEmptyTrash(const sync::SyncServices& services, web::Request& request, web::Response& response);

}  // namespace qvx::actions
