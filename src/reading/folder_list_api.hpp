#pragma once
// The folder group's list and its expanded flag: the folder list with the encrypted virtual
// folder, and the helpers the folder routes share (the administration of folders and emptying
// the trash are mailbox actions).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/email_account.hpp"
#include "store/folder.hpp"
#include "web/http.hpp"

namespace qvx::reading {

void FoldersGetAll(web::Request& request, web::Response& response);
void FoldersExpand(web::Request& request, web::Response& response);

// The signed-in user's enabled account that the form's "email_account_id" names.
std::optional<store::EmailAccount> RequestedAccount(const web::Request& request);
// The folder the route's id names among the account's folders.
std::optional<store::EmailFolder> RouteFolder(const web::Request& request, std::int64_t account_id);
// Sends `body` as JSON, its keys in the order given (invalid UTF-8 replaced).
void SendOrderedJson(web::Response& response, int status, const nlohmann::ordered_json& body);

// The identifier of the encrypted virtual folder: MD5 of "Encrypted".
inline constexpr const char* kEncryptedFolderIdentifier = "def09fa4a833717d38298eb37c861af8";
// The record the folder list appends for the account's encrypted messages.
nlohmann::ordered_json EncryptedFolderRecord(std::int64_t user, std::int64_t account_id);

}  // namespace qvx::reading
