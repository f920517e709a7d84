#pragma once
// Folder administration, mirrored to the account's server: create, rename or move, remove,
// reorder, a folder synchronisation on request and the special roles.
#include "web/http.hpp"

namespace qvx::actions {

void FoldersPost(web::Request& request, web::Response& response);
void FoldersPut(web::Request& request, web::Response& response);
void FoldersDelete(web::Request& request, web::Response& response);
void FoldersReorder(web::Request& request, web::Response& response);
void FoldersSync(web::Request& request, web::Response& response);
void FoldersMapSpecialFolders(web::Request& request, web::Response& response);

}  // namespace qvx::actions
