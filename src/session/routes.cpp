#include "session/routes.hpp"

#include "session/entry_page.hpp"
#include "session/event_socket.hpp"

namespace qvx::session {

void RegisterSessionRoutes(web::HandlerRegistry& registry) {
  registry.Bind("MainController", "Get", MainController);
  registry.Bind("WebSocketController", "Connect", WebSocketConnect);
}

}  // namespace qvx::session
