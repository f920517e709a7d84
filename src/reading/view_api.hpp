#pragma once
// The opened conversation (GET /api/conversations/:id) and the opened message
// (GET /api/emails/:id) of the signed-in user, each answered with its view. A locked view
// reads the remembered passphrase when none is given, and remembers a given one afterwards.
#include "reading/services.hpp"
#include "web/http.hpp"

namespace qvx::reading {

void ConversationGetOne(const ReadingServices& services, web::Request& req, web::Response& res);
void EmailGetOne(const ReadingServices& services, web::Request& req, web::Response& res);

}  // namespace qvx::reading
