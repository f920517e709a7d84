#include "reading/routes.hpp"

#include <string>

#include "reading/attachment_download.hpp"
#include "reading/folder_api.hpp"
#include "reading/folder_list_api.hpp"
#include "reading/view_api.hpp"
#include "session/download_links.hpp"

namespace qvx::reading {

void RegisterReadingRoutes(web::HandlerRegistry& registry, const ReadingServices& services) {
  constexpr const char* kFolders = "Email_foldersController";
  registry.Route("GET", "/api/folders", kFolders, "GetAll", FoldersGetAll);
  registry.Route("GET", "/api/folders/:id", kFolders, "GetOne",
                 [services](web::Request& q, web::Response& s) { FoldersGetOne(services.sync_services, q, s); });
  registry.Route(
      "GET", "/api/folders/:id/conversations", kFolders, "GetConversations",
      [services](web::Request& q, web::Response& s) { FoldersGetConversations(services.sync_services, q, s); });
  registry.Route("GET", "/api/folders/encrypted", kFolders, "Encrypted", FoldersEncrypted);
  registry.Route("GET", "/api/folders/encrypted/conversations", kFolders, "EncryptedConversations",
                 FoldersEncryptedConversations);
  registry.Route("PUT", "/api/folders/:id/expand", kFolders, "Expand", FoldersExpand);

  registry.Route("GET", "/api/conversations/:id", "QvxEmailConversationsController", "GetOne",
                 [services](web::Request& q, web::Response& s) { ConversationGetOne(services, q, s); });
  registry.Route("GET", "/api/emails/:id", "Qvx_emailsController", "GetOne",
                 [services](web::Request& q, web::Response& s) { EmailGetOne(services, q, s); });

  registry.Route("GET", "/" + std::string(session::kAttachmentDownload) + ":id", "Email_attachmentsController",
                 "GetOne", AttachmentDownload);
}

}  // namespace qvx::reading
