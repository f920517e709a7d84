#include "sending/routes.hpp"

#include "sending/send_api.hpp"
#include "sending/uploads.hpp"

namespace qvx::sending {

void RegisterSendingRoutes(web::HandlerRegistry& registry) {
  registry.Bind("Qvx_emailsController", "Send", Send);
  for (const char* controller : {"Email_attachmentsController", "Signature_attachmentsController"}) {
    registry.Bind(controller, "GetAll", NothingToDo);
    registry.Bind(controller, "Put", NothingToDo);
  }
  registry.Bind("Email_attachmentsController", "Post", AttachmentPost);
  registry.Bind("Email_attachmentsController", "GetOne", AttachmentGetOne);
  registry.Bind("Email_attachmentsController", "Delete", AttachmentDelete);
  registry.Bind("Signature_attachmentsController", "Post", SignaturePost);
  registry.Bind("Signature_attachmentsController", "GetOne", SignatureGetOne);
  registry.Bind("Signature_attachmentsController", "Delete", SignatureDelete);
}

}  // namespace qvx::sending
