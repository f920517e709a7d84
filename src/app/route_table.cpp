#include "app/route_table.hpp"

#include "app/entry_page.hpp"
#include "app/filters.hpp"
#include "base/log.hpp"
#include "web/hub.hpp"

namespace qvx::app {

// One row per route: method, path, controller, method of the controller, handler.
const std::vector<RouteRow>& RouteTable() {
  static const std::vector<RouteRow> table = {
      {"*", "/", "MainController", "Get", &MainController},
      {"GET", "/websocket", "WebSocketController", "Connect", &WebSocketConnect},
      {"GET", "/attachment/download/:id", "Email_attachmentsController", "GetOne", nullptr},
      {"GET", "/signature_attachment/download/:id", "Signature_attachmentsController", "GetOne", nullptr},
      {"GET", "/address_book_avatar/preview/:id", "AddressBookContactsController", "DisplayAvatar", nullptr},
      {"GET", "/api/oauth2/urls", "Oauth2Controller", "GetUrls", nullptr},
      {"POST", "/api/oauth/token", "OauthController", "Token", nullptr},
      {"PUT", "/api/account", "AccountController", "Put", nullptr},
      {"DELETE", "/api/account", "AccountController", "Delete", nullptr},
      {"PUT", "/api/account/password", "AccountController", "ChangePassword", nullptr},
      {"PUT", "/api/account/verify", "AccountController", "Verify", nullptr},
      {"PUT", "/api/account/settings", "AccountController", "SaveSettings", nullptr},
      {"GET", "/api/account/settings", "AccountController", "GetSettings", nullptr},
      {"GET", "/api/account/one_time_token", "AccountController", "OneTimeToken", nullptr},
      {"DELETE", "/api/account/logout", "AccountController", "Logout", nullptr},
      {"POST", "/api/account", "AccountController", "Post", nullptr},
      {"GET", "/api/account", "AccountController", "GetAll", nullptr},
      {"POST", "/api/account/email_check", "AccountController", "EmailCheck", nullptr},
      {"GET", "/api/account/2fa/qr", "AccountController", "TwoFAQR", nullptr},
      {"PUT", "/api/account/2fa", "AccountController", "Update2FASettings", nullptr},
      {"GET", "/api/accounts/*", "AccountController", "GetAll", nullptr},
      {"POST", "/api/users/password", "UserController", "ResetPassword", nullptr},
      {"GET", "/api/contacts", "ContactsController", "GetAll", nullptr},
      {"POST", "/api/contacts", "ContactsController", "Post", nullptr},
      {"GET", "/api/contacts/:id", "ContactsController", "GetOne", nullptr},
      {"PUT", "/api/contacts/:id", "ContactsController", "Put", nullptr},
      {"DELETE", "/api/contacts/:id", "ContactsController", "Delete", nullptr},
      {"GET", "/api/contacts/friends", "ContactsController", "GetFriends", nullptr},
      {"GET", "/api/contacts/invited", "ContactsController", "GetInvited", nullptr},
      {"GET", "/api/contacts/not_invited", "ContactsController", "GetNotInvited", nullptr},
      {"GET", "/api/contacts/requested", "ContactsController", "GetRequested", nullptr},
      {"GET", "/api/contacts/blocked", "ContactsController", "GetBlocked", nullptr},
      {"GET", "/api/contacts/deleted", "ContactsController", "GetDeleted", nullptr},
      {"PUT", "/api/contacts/:id/trust_partial", "ContactsController", "TrustPartial", nullptr},
      {"PUT", "/api/contacts/:id/trust_full", "ContactsController", "TrustFull", nullptr},
      {"GET", "/api/contacts/:id/mutual_contacts", "ContactsController", "MutualContacts", nullptr},
      {"PUT", "/api/contacts/:id/sync_individual", "ContactsController", "SyncIndividual", nullptr},
      {"PUT", "/api/contacts/:id/restore", "ContactsController", "RestoreAddressBookContact", nullptr},
      {"GET", "/api/contacts/sync", "ContactsController", "Sync", nullptr},
      {"GET", "/api/contacts/lookup", "ContactsController", "Lookup", nullptr},
      {"GET", "/api/contacts/has_public_key", "ContactsController", "HasPublicKey", nullptr},
      {"GET", "/api/contacts/address_book", "ContactsController", "GetAddressBook", nullptr},
      {"GET", "/api/contacts/is_address_book_allowed", "ContactsController", "GetAddressBookStatus", nullptr},
      {"GET", "/api/contacts/has_public_keys", "ContactsController", "HasPublicKeys", nullptr},
      {"POST", "/api/contacts/import_oauth_contacts", "ContactsController", "ImportOauthContacts", nullptr},
      {"GET", "/api/invitations", "InvitationsController", "GetAll", nullptr},
      {"POST", "/api/invitations", "InvitationsController", "Post", nullptr},
      {"GET", "/api/invitations/:id", "InvitationsController", "GetOne", nullptr},
      {"PUT", "/api/invitations/:id", "InvitationsController", "Put", nullptr},
      {"DELETE", "/api/invitations/:id", "InvitationsController", "Delete", nullptr},
      {"PUT", "/api/invitations/accept", "InvitationsController", "Accept", nullptr},
      {"PUT", "/api/invitations/decline", "InvitationsController", "Decline", nullptr},
      {"PUT", "/api/invitations/block", "InvitationsController", "Block", nullptr},
      {"GET", "/api/keys", "Pgp_keysController", "GetAll", nullptr},
      {"POST", "/api/keys", "Pgp_keysController", "Post", nullptr},
      {"GET", "/api/keys/:id", "Pgp_keysController", "GetOne", nullptr},
      {"PUT", "/api/keys/:id", "Pgp_keysController", "Put", nullptr},
      {"DELETE", "/api/keys/:id", "Pgp_keysController", "Delete", nullptr},
      {"GET", "/api/keys/private_key", "Pgp_keysController", "PrivateKey", nullptr},
      {"DELETE", "/api/keys/private_key", "Pgp_keysController", "RemovePrivateKey", nullptr},
      {"GET", "/api/keys/private_key/exists", "Pgp_keysController", "PrivateKeyExists", nullptr},
      {"POST", "/api/keys/generate", "Pgp_keysController", "Generate", nullptr},
      {"PUT", "/api/keys/store_secret_key", "Pgp_keysController", "StoreSecretKey", nullptr},
      {"POST", "/api/keys/upload_public_key", "Pgp_keysController", "UploadPublicKey", nullptr},
      {"POST", "/api/keys/upload_private_key", "Pgp_keysController", "UploadPrivateKey", nullptr},
      {"GET", "/api/keys/public_key", "Pgp_keysController", "GetPublicKey", nullptr},
      {"GET", "/api/keys/inactive_keys", "Pgp_keysController", "GetInactiveKeys", nullptr},
      {"GET", "/api/keys/sync", "Pgp_keysController", "Sync", nullptr},
      {"PUT", "/api/keys/change_passphrase", "Pgp_keysController", "ChangePassphrase", nullptr},
      {"POST", "/api/keys/download_private_key", "Pgp_keysController", "DownloadPrivateKey", nullptr},
      {"POST", "/api/keys/export_private_key", "Pgp_keysController", "ExportPrivateKey", nullptr},
      {"GET", "/api/keys/sign_message", "Pgp_keysController", "SignMessage", nullptr},
      {"POST", "/api/keys/sync_uids", "Pgp_keysController", "SyncUids", nullptr},
      {"POST", "/api/keys/:key_id/export_inactive_private_key", "Pgp_keysController", "ExportInactivePrivateKey", nullptr},
      {"GET", "/api/email_servers", "Email_serversController", "GetAll", nullptr},
      {"POST", "/api/email_servers", "Email_serversController", "Post", nullptr},
      {"GET", "/api/email_servers/:id", "Email_serversController", "GetOne", nullptr},
      {"PUT", "/api/email_servers/:id", "Email_serversController", "Put", nullptr},
      {"DELETE", "/api/email_servers/:id", "Email_serversController", "Delete", nullptr},
      {"GET", "/api/email_addresses", "Email_addressesController", "GetAll", nullptr},
      {"POST", "/api/email_addresses", "Email_addressesController", "Post", nullptr},
      {"GET", "/api/email_addresses/:id", "Email_addressesController", "GetOne", nullptr},
      {"PUT", "/api/email_addresses/:id", "Email_addressesController", "Put", nullptr},
      {"DELETE", "/api/email_addresses/:id", "Email_addressesController", "Delete", nullptr},
      {"PUT", "/api/email_addresses/:id/enable", "Email_addressesController", "Enable", nullptr},
      {"PUT", "/api/email_addresses/:id/save_signature", "Email_addressesController", "SaveSignature", nullptr},
      {"GET", "/api/email_addresses/check_mail", "Email_addressesController", "CheckMail", nullptr},
      {"PUT", "/api/email_addresses/save_signature", "Email_addressesController", "SaveSignatureForAll", nullptr},
      {"PUT", "/api/email_addresses/:id/make_primary", "Email_addressesController", "MakePrimary", nullptr},
      {"PUT", "/api/email_addresses/:id/enable_conversation_view", "Email_addressesController", "EnableConversationView", nullptr},
      {"PUT", "/api/email_addresses/:id/save_font_settings", "Email_addressesController", "SaveFontSettings", nullptr},
      {"GET", "/api/sites", "SitesController", "GetAll", nullptr},
      {"POST", "/api/sites", "SitesController", "Post", nullptr},
      {"GET", "/api/sites/:id", "SitesController", "GetOne", nullptr},
      {"PUT", "/api/sites/:id", "SitesController", "Put", nullptr},
      {"DELETE", "/api/sites/:id", "SitesController", "Delete", nullptr},
      {"POST", "/api/sites/linkedin", "SitesController", "Linkedin", nullptr},
      {"POST", "/api/sites/twitter", "SitesController", "Twitter", nullptr},
      {"GET", "/api/sites/twitter_auth_url", "SitesController", "GetTwitterOauthLink", nullptr},
      {"GET", "/api/folders", "Email_foldersController", "GetAll", nullptr},
      {"POST", "/api/folders", "Email_foldersController", "Post", nullptr},
      {"GET", "/api/folders/:id", "Email_foldersController", "GetOne", nullptr},
      {"PUT", "/api/folders/:id", "Email_foldersController", "Put", nullptr},
      {"DELETE", "/api/folders/:id", "Email_foldersController", "Delete", nullptr},
      {"PUT", "/api/folders/:id/empty_trash", "Email_foldersController", "EmptyTrash", nullptr},
      {"GET", "/api/folders/:id/conversations", "Email_foldersController", "GetConversations", nullptr},
      {"PUT", "/api/folders/:id/expand", "Email_foldersController", "Expand", nullptr},
      {"GET", "/api/folders/encrypted", "Email_foldersController", "Encrypted", nullptr},
      {"GET", "/api/folders/encrypted/conversations", "Email_foldersController", "EncryptedConversations", nullptr},
      {"PUT", "/api/folders/reorder", "Email_foldersController", "Reorder", nullptr},
      {"GET", "/api/folders/sync", "Email_foldersController", "Sync", nullptr},
      {"POST", "/api/folders/map_special_folders", "Email_foldersController", "MapSpecialFolders", nullptr},
      {"GET", "/api/emails", "Qvx_emailsController", "GetAll", nullptr},
      {"POST", "/api/emails", "Qvx_emailsController", "Post", nullptr},
      {"GET", "/api/emails/:id", "Qvx_emailsController", "GetOne", nullptr},
      {"PUT", "/api/emails/:id", "Qvx_emailsController", "Put", nullptr},
      {"DELETE", "/api/emails/:id", "Qvx_emailsController", "Delete", nullptr},
      {"POST", "/api/emails/send", "Qvx_emailsController", "Send", nullptr},
      {"PUT", "/api/emails/read", "Qvx_emailsController", "MarkRead", nullptr},
      {"PUT", "/api/emails/unread", "Qvx_emailsController", "MarkUnRead", nullptr},
      {"PUT", "/api/emails/flag", "Qvx_emailsController", "MarkFlag", nullptr},
      {"PUT", "/api/emails/unflag", "Qvx_emailsController", "MarkUnFlagged", nullptr},
      {"PUT", "/api/emails/move", "Qvx_emailsController", "Move", nullptr},
      {"PUT", "/api/emails/report_spam", "Qvx_emailsController", "ReportSpam", nullptr},
      {"PUT", "/api/emails/not_spam", "Qvx_emailsController", "NotSpam", nullptr},
      {"PUT", "/api/emails/archive", "Qvx_emailsController", "Archive", nullptr},
      {"GET", "/api/emails/search", "Qvx_emailsController", "Search", nullptr},
      {"DELETE", "/api/emails", "Qvx_emailsController", "Delete", nullptr},
      {"GET", "/api/conversations/:id", "QvxEmailConversationsController", "GetOne", nullptr},
      {"DELETE", "/api/conversations/:id", "QvxEmailConversationsController", "Delete", nullptr},
      {"DELETE", "/api/conversations/emails/:id", "Qvx_emailsController", "DeleteConversationEmail", nullptr},
      {"PUT", "/api/conversations/read", "QvxEmailConversationsController", "MarkRead", nullptr},
      {"PUT", "/api/conversations/unread", "QvxEmailConversationsController", "MarkUnRead", nullptr},
      {"PUT", "/api/conversations/flag", "QvxEmailConversationsController", "MarkFlag", nullptr},
      {"PUT", "/api/conversations/unflag", "QvxEmailConversationsController", "MarkUnFlagged", nullptr},
      {"PUT", "/api/conversations/move", "QvxEmailConversationsController", "Move", nullptr},
      {"PUT", "/api/conversations/report_spam", "QvxEmailConversationsController", "ReportSpam", nullptr},
      {"PUT", "/api/conversations/not_spam", "QvxEmailConversationsController", "NotSpam", nullptr},
      {"PUT", "/api/conversations/archive", "QvxEmailConversationsController", "Archive", nullptr},
      {"GET", "/api/email_attachment", "Email_attachmentsController", "GetAll", nullptr},
      {"POST", "/api/email_attachment", "Email_attachmentsController", "Post", nullptr},
      {"GET", "/api/email_attachment/:id", "Email_attachmentsController", "GetOne", nullptr},
      {"PUT", "/api/email_attachment/:id", "Email_attachmentsController", "Put", nullptr},
      {"DELETE", "/api/email_attachment/:id", "Email_attachmentsController", "Delete", nullptr},
      {"GET", "/api/signature_attachment", "Signature_attachmentsController", "GetAll", nullptr},
      {"POST", "/api/signature_attachment", "Signature_attachmentsController", "Post", nullptr},
      {"GET", "/api/signature_attachment/:id", "Signature_attachmentsController", "GetOne", nullptr},
      {"PUT", "/api/signature_attachment/:id", "Signature_attachmentsController", "Put", nullptr},
      {"DELETE", "/api/signature_attachment/:id", "Signature_attachmentsController", "Delete", nullptr},
      {"GET", "/api/notifications", "QvxNotificationController", "GetAll", nullptr},
      {"POST", "/api/notifications", "QvxNotificationController", "Post", nullptr},
      {"GET", "/api/notifications/:id", "QvxNotificationController", "GetOne", nullptr},
      {"PUT", "/api/notifications/:id", "QvxNotificationController", "Put", nullptr},
      {"DELETE", "/api/notifications/:id", "QvxNotificationController", "Delete", nullptr},
      {"PUT", "/api/notifications/read", "QvxNotificationController", "MarkRead", nullptr},
      {"PUT", "/api/notifications/hide", "QvxNotificationController", "MarkHide", nullptr},
      {"GET", "/api/version", "VersionController", "GetAll", nullptr},
      {"POST", "/api/version/recheck", "VersionController", "Recheck", nullptr},
      {"GET", "/api/log/download", "LogController", "Download", nullptr},
  };
  return table;
}

web::Handler NotImplemented(const char* controller, const char* action) {
  const std::string description = std::string(controller) + "." + action + " is not implemented yet";
  return [description](web::Request&, web::Response& response) {
    response.SendError(501, "not_implemented", description);
  };
}

web::Router BuildRouter() {
  web::Router router;
  for (const auto& row : RouteTable()) {
    web::Handler handler = row.handler ? web::Handler(row.handler) : NotImplemented(row.controller, row.action);
    router.Add(web::Route{row.method, row.path, row.controller, row.action, std::move(handler)});
  }
  return router;
}

void WebSocketConnect(web::Request& request, web::Response& response) {
  const std::string origin = request.Header("Origin");
  if (!origin.empty() && !IsAllowedOrigin(origin, request.local_port)) {
    response.SendText(400, "Not a websocket handshake");
    return;
  }
  if (!CheckSessionOrToken(request)) {
    RefuseAccessToken(response);
    return;
  }
  web::ServeEventSocket(request, response, web::EventHub());
}

}  // namespace qvx::app
