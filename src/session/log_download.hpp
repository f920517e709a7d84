#pragma once
// The diagnostics download: the live log file packed into a zip archive.
#include "web/http.hpp"

namespace qvx::session {

// LogController.Download: GET /api/log/download.
void LogDownload(web::Request& request, web::Response& response);

}  // namespace qvx::session
