#pragma once
// One way for handlers to answer an error: the error's kind picks the status and the JSON
// body, so no handler writes an error answer by hand.
//
//   kind                                       status  body
//   invalid                                    401     {"error": "validation_error", "error_description": message}
//   unauthorized                               401     {"error": "unauthorized", ...}
//   netpgp, smtp, db, mail, attachment,        401     {"error": the kind's name, ...}   (send and
//     max_upload_limit                                                                   decryption failures)
//   forbidden (not the user's, disabled,       403     none
//     a refused action)
//   not_found                                  404     none
//   bad_request                                400     {"error": "bad_request", ...}
//   conflict (exists already)                  400     {"error": "conflict", ...}
//   too_large                                  413     {"error": "too_large", ...}
//   anything else (a plain failure, a peer's   500     {"error": the kind's name ("" for a plain
//     or the network's failure)                         failure), ...}
//
// A "netpgp" error whose text begins with "bad passphrase" (in any case) also carries
// "bad_passphrase": true, and one that begins with "no active private key exist" carries
// "no_privateKey": true, so the interface can ask for the passphrase or a key.
//
// Routes whose status differs from their kind's pass it: a send answers every failure 401
// (AnswerError(res, error, 401)), a key import's "already exists" 400. Answers of a status
// alone (a refused account 403, a failed count 422) use AnswerStatus. A body with a route's
// own code ("upload", "oauth", "Validation") is Response::SendError's; answers passed through
// from the Quorvex service keep the service's status and body and do not come here.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "web/http.hpp"

namespace qvx::web {

// The status that answers an error of this kind.
int ErrorStatus(base::ErrorKind kind);

// The body that answers the error: an object, or null when its kind answers with the status
// alone.
nlohmann::ordered_json ErrorBody(const base::Error& error);

// Answers with the error kind's status and body.
void AnswerError(Response& response, const base::Error& error);
// Answers with the route's own status and the error kind's body.
void AnswerError(Response& response, const base::Error& error, int status);
// Answers with a status and no body.
void AnswerStatus(Response& response, int status);

}  // namespace qvx::web
