#pragma once
// The folder group's list and administration handlers: the folder list with the encrypted
// virtual folder, create, rename or move, remove, reorder, sync, special roles and the
// expanded flag (emptying the trash is a mailbox action).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/email_account.hpp"
#include "store/folder.hpp"
#include "sync/services.hpp"
#include "web/http.hpp"

namespace qvx::reading {

void FoldersGetAll(web::Request& request, web::Response& response);
// Create, rename or move, and remove go to the server first, through synchronisation.
void FoldersPost(const sync::SyncServices& services, web::Request& request, web::Response& response);
void FoldersPut(const sync::SyncServices& services, web::Request& request, web::Response& response);
void FoldersDelete(const sync::SyncServices& services, web::Request& request, web::Response& response);
void FoldersReorder(web::Request& request, web::Response& response);
void FoldersSync(web::Request& request, web::Response& response);
void FoldersMapSpecialFolders(web::Request& request, web::Response& response);
void FoldersExpand(web::Request& request, web::Response& response);

// The signed-in user's enabled account that the form's "email_account_id" names.
std::optional<store::EmailAccount> RequestedAccount(const web::Request& request);
// The folder the route's id names among the account's folders.
std::optional<store::EmailFolder> RouteFolder(const web::Request& request, std::int64_t account_id);

// The identifier of the encrypted virtual folder: MD5 of "Encrypted".
inline constexpr const char* kEncryptedFolderIdentifier = "def09fa4a833717d38298eb37c861af8";
// The record the folder list appends for the account's encrypted messages.
nlohmann::ordered_json EncryptedFolderRecord(std::int64_t user, std::int64_t account_id);
// The order number of a special role ("inbox" 0 ... "trash" 5; any other text 0).
std::int64_t RoleOrdering(const std::string& folder_type);

}  // namespace qvx::reading
