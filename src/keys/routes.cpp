/*
 * Ties each method and path of the key API to its handler in one table. A path part that starts
 * with ":" is a parameter, and the controller and action names are handed to the registry with the
 * handler.
 */
#include "keys/routes.hpp"

#include "keys/handlers.hpp"

namespace qvx::keys {

void RegisterKeysRoutes(web::HandlerRegistry& registry) {
  constexpr const char* kController = "Pgp_keysController";
  registry.Route("GET", "/api/keys", kController, "GetAll", GetAll);
  // The one route here that is registered with the large body limit; the others pass no limit of
  // their own.
  registry.Route("POST", "/api/keys", kController, "Post", Post, web::kLargeBodyLimit);
  // "/api/keys/private_key", "/api/keys/sync" and other one-part paths below also fit this
  // pattern, so the registry's matching decides between them. Keep that in mind when adding or
  // reordering routes.
  registry.Route("GET", "/api/keys/:id", kController, "GetOne", GetOne);
  registry.Route("PUT", "/api/keys/:id", kController, "Put", Put);
  registry.Route("DELETE", "/api/keys/:id", kController, "Delete", Delete);
  registry.Route("GET", "/api/keys/private_key", kController, "PrivateKey", PrivateKey);
  registry.Route("DELETE", "/api/keys/private_key", kController, "RemovePrivateKey", RemovePrivateKey);
  registry.Route("GET", "/api/keys/private_key/exists", kController, "PrivateKeyExists", PrivateKeyExists);
  registry.Route("POST", "/api/keys/generate", kController, "Generate", Generate);
  registry.Route("PUT", "/api/keys/store_secret_key", kController, "StoreSecretKey", StoreSecretKey);
  registry.Route("POST", "/api/keys/upload_public_key", kController, "UploadPublicKey", UploadPublicKey);
  registry.Route("POST", "/api/keys/upload_private_key", kController, "UploadPrivateKey", UploadPrivateKey);
  registry.Route("GET", "/api/keys/public_key", kController, "GetPublicKey", GetPublicKey);
  registry.Route("GET", "/api/keys/inactive_keys", kController, "GetInactiveKeys", GetInactiveKeys);
  registry.Route("GET", "/api/keys/sync", kController, "Sync", Sync);
  registry.Route("PUT", "/api/keys/change_passphrase", kController, "ChangePassphrase", ChangePassphrase);
  registry.Route("POST", "/api/keys/download_private_key", kController, "DownloadPrivateKey", DownloadPrivateKey);
  registry.Route("POST", "/api/keys/export_private_key", kController, "ExportPrivateKey", ExportPrivateKey);
  registry.Route("POST", "/api/keys/sync_uids", kController, "SyncUids", SyncUids);
  // The parameter is called "key_id" here, but "id" in the routes above.
  registry.Route("POST", "/api/keys/:key_id/export_inactive_private_key", kController, "ExportInactivePrivateKey",
                 ExportInactivePrivateKey);
}

}  // namespace qvx::keys
