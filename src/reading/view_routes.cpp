#include "reading/view_routes.hpp"

#include "reading/folder_admin_api.hpp"

namespace qvx::reading {

void RegisterReadingViewRoutes(web::HandlerRegistry& registry) {
  constexpr const char* kFolders = "Email_foldersController";
  registry.Route("GET", "/api/folders", kFolders, "GetAll", FoldersGetAll);
  registry.Route("POST", "/api/folders", kFolders, "Post", FoldersPost);
  registry.Route("PUT", "/api/folders/:id", kFolders, "Put", FoldersPut);
  registry.Route("DELETE", "/api/folders/:id", kFolders, "Delete", FoldersDelete);
  registry.Route("PUT", "/api/folders/reorder", kFolders, "Reorder", FoldersReorder);
  registry.Route("GET", "/api/folders/sync", kFolders, "Sync", FoldersSync);
  registry.Route("POST", "/api/folders/map_special_folders", kFolders, "MapSpecialFolders", FoldersMapSpecialFolders);
  registry.Route("PUT", "/api/folders/:id/expand", kFolders, "Expand", FoldersExpand);
}

}  // namespace qvx::reading
