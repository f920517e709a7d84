#pragma once
// Handlers of the compose attachment and signature-image routes (internal to the room).
#include "web/error_answer.hpp"
#include "web/http.hpp"

namespace qvx::sending {

void AttachmentPost(web::Request& req, web::Response& res);
void AttachmentGetOne(web::Request& req, web::Response& res);
void AttachmentDelete(web::Request& req, web::Response& res);
void SignaturePost(web::Request& req, web::Response& res);
void SignatureGetOne(web::Request& req, web::Response& res);
void SignatureDelete(web::Request& req, web::Response& res);
// GetAll and Put of both controllers: 200 with an empty body.
void NothingToDo(web::Request& req, web::Response& res);

}  // namespace qvx::sending
