/*
 * Ties the folder endpoints to their handlers in one call. Post, Put and Delete also need the sync
 * services, so each is wrapped in a lambda; the other handlers take just the request and response.
 */
#include "reading/view_routes.hpp"

#include "reading/folder_admin_api.hpp"

namespace qvx::reading {

void RegisterReadingViewRoutes(web::HandlerRegistry& registry, const sync::SyncServices& services) {
  constexpr const char* kFolders = "Email_foldersController";
  registry.Route("GET", "/api/folders", kFolders, "GetAll", FoldersGetAll);
  // Captured by value: the handler runs after this call has returned, when the caller's reference
  // may be gone.
  registry.Route("POST", "/api/folders", kFolders, "Post",
                 [services](web::Request& q, web::Response& r) { FoldersPost(services, q, r); });
  registry.Route("PUT", "/api/folders/:id", kFolders, "Put",
                 [services](web::Request& q, web::Response& r) { FoldersPut(services, q, r); });
  registry.Route("DELETE", "/api/folders/:id", kFolders, "Delete",
                 [services](web::Request& q, web::Response& r) { FoldersDelete(services, q, r); });
  // Same method and segment count as "/api/folders/:id" above.
  registry.Route("PUT", "/api/folders/reorder", kFolders, "Reorder", FoldersReorder);
  registry.Route("GET", "/api/folders/sync", kFolders, "Sync", FoldersSync);
  registry.Route("POST", "/api/folders/map_special_folders", kFolders, "MapSpecialFolders", FoldersMapSpecialFolders);
  registry.Route("PUT", "/api/folders/:id/expand", kFolders, "Expand", FoldersExpand);
}

}  // namespace qvx::reading
