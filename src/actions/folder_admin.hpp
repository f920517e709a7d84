#pragma once
// Folder administration, mirrored to the account's server: create, rename or move, remove,
// reorder, a folder synchronisation on request and the special roles.
#include "sync/services.hpp"
#include "web/http.hpp"

namespace qvx::actions {

// Create, rename or move, and remove go to the server first, through synchronisation.
void FoldersPost(const sync::SyncServices& services, web::Request& request, web::Response& response);
void FoldersPut(const sync::SyncServices& services, web::Request& request, web::Response& response);
void FoldersDelete(const sync::SyncServices& services, web::Request& request, web::Response& response);
void FoldersReorder(web::Request& request, web::Response& response);
void FoldersSync(web::Request& request, web::Response& response);
void FoldersMapSpecialFolders(web::Request& request, web::Response& response);

}  // namespace qvx::actions
