#include "reading/routes.hpp"

#include "reading/folder_api.hpp"

namespace qvx::reading {

void RegisterReadingRoutes(web::HandlerRegistry& registry) {
  constexpr const char* kFolders = "Email_foldersController";
  registry.Route("GET", "/api/folders/:id", kFolders, "GetOne", FoldersGetOne);
  registry.Route("GET", "/api/folders/:id/conversations", kFolders, "GetConversations", FoldersGetConversations);
  registry.Route("GET", "/api/folders/encrypted", kFolders, "Encrypted", FoldersEncrypted);
  registry.Route("GET", "/api/folders/encrypted/conversations", kFolders, "EncryptedConversations",
                 FoldersEncryptedConversations);
}

}  // namespace qvx::reading
