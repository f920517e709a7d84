#include "reading/view_routes.hpp"

#include "reading/folder_admin_api.hpp"

namespace qvx::reading {

void RegisterReadingViewRoutes(web::HandlerRegistry& registry) {
  constexpr const char* kFolders = "Email_foldersController";
  registry.Bind(kFolders, "GetAll", FoldersGetAll);
  registry.Bind(kFolders, "Post", FoldersPost);
  registry.Bind(kFolders, "Put", FoldersPut);
  registry.Bind(kFolders, "Delete", FoldersDelete);
  registry.Bind(kFolders, "Reorder", FoldersReorder);
  registry.Bind(kFolders, "Sync", FoldersSync);
  registry.Bind(kFolders, "MapSpecialFolders", FoldersMapSpecialFolders);
  registry.Bind(kFolders, "Expand", FoldersExpand);
}

}  // namespace qvx::reading
