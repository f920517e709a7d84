#pragma once
// The message and conversation action API (groups /api/emails and /api/conversations, all but
// send and the opened views) and the folder administration with emptying the trash, declared
// with their handlers.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/conversation.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/folder.hpp"
#include "sync/services.hpp"
#include "web/registry.hpp"

namespace qvx::actions {

// The account of a request: "email_account_id" naming an enabled account of the signed-in
// user, or, when it is absent or empty, the user's primary account whatever its state.
std::optional<store::EmailAccount> GetEmailAccount(const web::Request& request);

void RegisterActionsRoutes(web::HandlerRegistry& registry, const sync::SyncServices& services);

}  // namespace qvx::actions
