#include "reading/sign_message_route.hpp"

#include "keys/handlers.hpp"
#include "reading/unread_count.hpp"

namespace qvx::reading {

void RegisterSignMessageRoute(web::HandlerRegistry& registry) {
  registry.Route("GET", "/api/keys/sign_message", "Pgp_keysController", "SignMessage",
                 [](web::Request& request, web::Response& response) {
                   keys::SignMessage(request, response, GetUnreadEmailCount());
                 });
}

}  // namespace qvx::reading
