#include "reading/routes.hpp"

#include "reading/folder_api.hpp"

namespace qvx::reading {

void RegisterReadingRoutes(web::HandlerRegistry& registry) {
  registry.Bind("Email_foldersController", "GetOne", FoldersGetOne);
  registry.Bind("Email_foldersController", "GetConversations", FoldersGetConversations);
  registry.Bind("Email_foldersController", "Encrypted", FoldersEncrypted);
  registry.Bind("Email_foldersController", "EncryptedConversations", FoldersEncryptedConversations);
}

}  // namespace qvx::reading
