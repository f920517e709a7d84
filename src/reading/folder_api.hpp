#pragma once
// The folder listing API: one page of a stored folder's messages or conversations, or of the
// virtual folder "Encrypted", with paging data and counters. A short page beyond the first,
// while the store holds fewer messages than the mailbox, starts a background fetch that
// synchronises the missing window and pushes the refreshed page ("EMAILS" or "CONVERSATIONS").
// Page 1 of a folder queues a mail check of it (sync's task queue) and, for the inbox, a
// request for the relayed mail (the encrypted-mail request queue).
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "sync/services.hpp"
#include "web/http.hpp"

namespace qvx::reading {

// GET /api/folders/:id, /:id/conversations, /encrypted, /encrypted/conversations.
// A page the store lacks is synchronised from the server with `services`.
void FoldersGetOne(const sync::SyncServices& services, web::Request& request, web::Response& response);
void FoldersGetConversations(const sync::SyncServices& services, web::Request& request, web::Response& response);
void FoldersEncrypted(web::Request& request, web::Response& response);
void FoldersEncryptedConversations(web::Request& request, web::Response& response);

// Waits until every background fetch started by the listing has ended (tests, shutdown).
void WaitForFolderFetches();

}  // namespace qvx::reading
