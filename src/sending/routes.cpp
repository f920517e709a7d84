/*
 * Binds the send URL and the upload URLs for attachments and signatures to their handlers. The
 * send handler needs services, so it is a lambda that holds them, while the upload routes use
 * plain functions. The POST routes take the large body limit because they carry message bodies and
 * files.
 */
#include "sending/routes.hpp"

#include "sending/send_api.hpp"
#include "sending/uploads.hpp"
#include "session/download_links.hpp"

namespace qvx::sending {

void RegisterSendingRoutes(web::HandlerRegistry& registry, RelayedSending relayed,
                           const sync::SyncServices& sync_services) {
  // The handler outlives this call, so it owns `relayed` by move and a copy of the sync services
  // instead of referring to the parameters.
  registry.Route(
      "POST", "/api/emails/send", "Qvx_emailsController", "Send",
      [relayed = std::move(relayed), sync_services](web::Request& req, web::Response& res) {
        Send(req, res, relayed, sync_services);
      },
      web::kLargeBodyLimit);

  constexpr const char* kAttachments = "Email_attachmentsController";
  registry.Route("GET", "/api/email_attachment", kAttachments, "GetAll", NothingToDo);
  registry.Route("POST", "/api/email_attachment", kAttachments, "Post", AttachmentPost, web::kLargeBodyLimit);
  registry.Route("GET", "/api/email_attachment/:id", kAttachments, "GetOne", AttachmentGetOne);
  registry.Route("PUT", "/api/email_attachment/:id", kAttachments, "Put", NothingToDo);
  registry.Route("DELETE", "/api/email_attachment/:id", kAttachments, "Delete", AttachmentDelete);

  constexpr const char* kSignatures = "Signature_attachmentsController";
  registry.Route("GET", "/api/signature_attachment", kSignatures, "GetAll", NothingToDo);
  registry.Route("POST", "/api/signature_attachment", kSignatures, "Post", SignaturePost, web::kLargeBodyLimit);
  registry.Route("GET", "/api/signature_attachment/:id", kSignatures, "GetOne", SignatureGetOne);
  // A second path to the same handler as the route above.
  registry.Route("GET", "/" + std::string(session::kSignatureImageDownload) + ":id", kSignatures, "GetOne",
                 SignatureGetOne);
  registry.Route("PUT", "/api/signature_attachment/:id", kSignatures, "Put", NothingToDo);
  registry.Route("DELETE", "/api/signature_attachment/:id", kSignatures, "Delete", SignatureDelete);
}

}  // namespace qvx::sending
