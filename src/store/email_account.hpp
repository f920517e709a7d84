#pragma once
// E-mail accounts (table email_account): one mail address of a service user.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/mapper.hpp"
#include "store/signature_attachment.hpp"

namespace qvx::store {

struct EmailSettings;

struct EmailAccount {
  std::int64_t Id = 0;
  std::int64_t EmailAccountQvxEmailAccountId = 0;
  std::string EmailAccountEmail;
  std::int64_t EmailAccountQvxUserId = 0;
  std::string EmailAccountPersonalString;
  std::int64_t EmailAccountIsPrimary = 0;
  std::int64_t EmailAccountEnabled = 0;
  std::string Signature;
  bool ConversationViewEnabled = true;
  std::string ComposeEmailFontFamily;
  std::string MessageListFontSettings;
  std::string MessageViewFontSettings;

  static const Table<EmailAccount>& Schema();

  // The account's file folder inside the mail folder: the upper-case hex MD5 of the address
  // exactly as stored.
  std::string GetEmailDir() const;
  // The full view (settings screen) and the short view (after a change); see the .cpp.
  nlohmann::json GetJson() const;
  nlohmann::json GetSimpleJson() const;
};

// The fonts handed out for empty font fields.
extern const char* const kDefaultComposeFont;
extern const char* const kDefaultListFont;

struct EmailAccountWithDetails {
  std::int64_t Id = 0;
  std::int64_t EmailAccountQvxEmailAccountId = 0;
  std::string EmailAccountEmail;
  std::int64_t EmailAccountQvxUserId = 0;
  std::string EmailAccountPersonalString;
  std::int64_t EmailAccountIsPrimary = 0;
  std::int64_t EmailAccountEnabled = 0;
  std::string Domain;
  std::int64_t IsAuthenticated = 0;
  std::string OauthServiceProvider;
  std::string EmailProvider;
  std::string Signature;
  bool ConversationViewEnabled = true;
  std::vector<SignatureAttachment> SignatureAttachments;
  std::string ComposeEmailFontFamily;
  std::string MessageListFontSettings;
  std::string MessageViewFontSettings;

  nlohmann::ordered_json ToJson() const;
};

Result<std::int64_t> AddEmailAccount(EmailAccount& a);
Result<EmailAccount> GetEmailAccountById(std::int64_t id);
Result<std::vector<EmailAccount>> GetAllEmailAccount(const ListQuery& q);
Status UpdateEmailAccountById(const EmailAccount& a);
// Deletes the account row and then, only when that worked, its server-settings row.
Status DeleteEmailAccount(std::int64_t id);

Result<EmailAccount> GetPrimaryEmailAccount(std::int64_t qvx_user_id);
// The user's accounts (only `address` when not empty), primary first; never an error.
std::vector<EmailAccountWithDetails> GetAllEmailAccountWithDetails(std::int64_t qvx_user_id,
                                                                   const std::string& address);
// {"email_address", "domain"} for the user's primary address (first) and every other
// account address. `primary_address` is the cached service user's primary address, nullopt
// when the user is not cached (then the list is empty).
std::vector<std::map<std::string, std::string>> GetAllEmailAccountAddressesByQvxId(
    std::int64_t qvx_user_id, const std::optional<std::string>& primary_address);

// The provider catalogue lives above the store: GetJson asks it through this hook, set once
// at start-up. `provider_name` empty means "find it from the address"; the answer names the
// catalogue provider and its two setup texts.
struct ProviderSetupTexts {
  std::string name;
  std::string incoming_info;
  std::string outgoing_info;
};
using ProviderSetupTextsHook =
    std::function<std::optional<ProviderSetupTexts>(const std::string& provider_name, const std::string& address)>;
void SetProviderSetupTextsHook(ProviderSetupTextsHook hook);

}  // namespace qvx::store
