#include "keys/routes.hpp"

#include "keys/handlers.hpp"

namespace qvx::keys {

void RegisterKeysRoutes(web::HandlerRegistry& registry, KeysRouteServices services) {
  constexpr const char* kController = "Pgp_keysController";
  registry.Bind(kController, "GetAll", GetAll);
  registry.Bind(kController, "Post", Post);
  registry.Bind(kController, "GetOne", GetOne);
  registry.Bind(kController, "Put", Put);
  registry.Bind(kController, "Delete", Delete);
  registry.Bind(kController, "PrivateKey", PrivateKey);
  registry.Bind(kController, "RemovePrivateKey", RemovePrivateKey);
  registry.Bind(kController, "PrivateKeyExists", PrivateKeyExists);
  registry.Bind(kController, "Generate", Generate);
  registry.Bind(kController, "StoreSecretKey", StoreSecretKey);
  registry.Bind(kController, "UploadPublicKey", UploadPublicKey);
  registry.Bind(kController, "UploadPrivateKey", UploadPrivateKey);
  registry.Bind(kController, "GetPublicKey", GetPublicKey);
  registry.Bind(kController, "GetInactiveKeys", GetInactiveKeys);
  registry.Bind(kController, "Sync", Sync);
  registry.Bind(kController, "ChangePassphrase", ChangePassphrase);
  registry.Bind(kController, "DownloadPrivateKey", DownloadPrivateKey);
  registry.Bind(kController, "ExportPrivateKey", ExportPrivateKey);
  registry.Bind(kController, "SignMessage", [unread = std::move(services.UnreadEmailCounts)](Request& request,
                                                                                       Response& response) {
    SignMessage(request, response, unread ? unread() : std::vector<session::AccountUnread>{});
  });
  registry.Bind(kController, "SyncUids", SyncUids);
  registry.Bind(kController, "ExportInactivePrivateKey", ExportInactivePrivateKey);
}

}  // namespace qvx::keys
