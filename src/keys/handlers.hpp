#pragma once
// The handlers of Pgp_keysController: routes.cpp binds them, and the reading room binds
// SignMessage with its unread counts (reading/sign_message_route.cpp).
#include <vector>

#include "session/services.hpp"
#include "web/http.hpp"

namespace qvx::keys {

using web::Request;
using web::Response;

// Service records passed through, the local store's two reads, key file import.
void GetAll(Request&, Response&);
void Post(Request&, Response&);
void GetOne(Request&, Response&);
void Put(Request&, Response&);
void Delete(Request&, Response&);
void PrivateKey(Request&, Response&);
void RemovePrivateKey(Request&, Response&);
void PrivateKeyExists(Request&, Response&);
void GetPublicKey(Request&, Response&);
void GetInactiveKeys(Request&, Response&);
// Generation, passphrase change and user ids.
void Generate(Request&, Response&);
void ChangePassphrase(Request&, Response&);
void SyncUids(Request&, Response&);
// Exchange with the service, the legacy tool and the user's disk.
void StoreSecretKey(Request&, Response&);
void UploadPublicKey(Request&, Response&);
void UploadPrivateKey(Request&, Response&);
void DownloadPrivateKey(Request&, Response&);
void Sync(Request&, Response&);
void ExportPrivateKey(Request&, Response&);
void ExportInactivePrivateKey(Request&, Response&);
// Answers the unread counts per mail account it is given (null when there are none).
void SignMessage(Request&, Response&, const std::vector<session::AccountUnread>& counts);

}  // namespace qvx::keys
