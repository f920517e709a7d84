#pragma once
// The message and conversation action API (groups /api/emails, all but send, and
// /api/conversations) and the folders' empty trash, declared with their handlers.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/conversation.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/folder.hpp"
#include "web/registry.hpp"

namespace qvx::actions {

// The views of the reading room; a stand-in gives no view (answered as null).
struct Views {
  std::function<std::optional<nlohmann::json>(const std::string& passphrase, const std::string& search,
                                              int is_encrypted_folder, const store::QvxEmail& row)>
      EmailDetail;
  std::function<std::optional<nlohmann::json>(const store::QvxEmailConversation& thread,
                                              const store::EmailAccount& account,
                                              const store::QvxEmailConversationFolder& thread_folder,
                                              const std::string& passphrase, const std::string& search,
                                              int is_encrypted_folder, const store::EmailFolder& folder)>
      ConversationDetail;
};
Views& ActionViews();

// The account of a request: "email_account_id" naming an enabled account of the signed-in
// user, or, when it is absent or empty, the user's primary account whatever its state.
std::optional<store::EmailAccount> GetEmailAccount(const web::Request& request);

void RegisterActionsRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::actions
