#pragma once
// The download of a stored attachment (GET /attachment/download/:id, the link the message
// view writes) and the file answer every attachment or image download sends.
#include <string>

#include "web/http.hpp"

namespace qvx::reading {

// The attachment row of the signed-in user that the route's id names, as a download; 404 for
// a missing row or another user's.
void AttachmentDownload(web::Request& req, web::Response& res);

// Sends the file at `path` as a download named `file_name`: its type sniffed (never one a
// browser would render as a page of this origin), no caching; 404 {"error"} when it cannot be
// read.
void ServeAttachmentFile(web::Response& res, const std::string& path, const std::string& file_name);

}  // namespace qvx::reading
