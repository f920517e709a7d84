/*
 * Finds the mail account a request acts for. RequestAccount sends a given id through UserAccount
 * and turns to the primary account when the field is empty, as WhenAbsent says. A refusal looks
 * the same whatever its cause, so a route cannot tell an unknown account from a foreign or
 * disabled one.
 */
#include "session/request_account.hpp"

#include "web/form.hpp"

namespace qvx::session {

namespace {

// Ownership is tested for both needs; kEnabled adds the second condition.
bool Passes(const store::EmailAccount& account, std::int64_t user, AccountNeed need) {
  if (account.EmailAccountQvxUserId != user) return false;
  return need == AccountNeed::kOwned || account.EmailAccountEnabled == 1;
}

}  // namespace

std::optional<store::EmailAccount> UserAccount(std::int64_t user, std::int64_t id, AccountNeed need) {
  if (user <= 0 || id <= 0) return std::nullopt;
  auto account = store::GetEmailAccountById(id);
  if (!account || !Passes(*account, user, need)) return std::nullopt;
  return *account;
}

std::optional<store::EmailAccount> RequestAccount(const web::Request& request, std::int64_t user, AccountNeed need,
                                                  WhenAbsent absent) {
  const std::string text = request.Input("email_account_id");
  if (text.empty()) {
    if (absent == WhenAbsent::kNone) return std::nullopt;
    auto primary = store::GetPrimaryEmailAccount(user);
    if (!primary) return std::nullopt;
    // With kPrimary the check is skipped, so a disabled primary account is returned even for
    // kEnabled.
    if (absent == WhenAbsent::kPrimaryChecked && !Passes(*primary, user, need)) return std::nullopt;
    return *primary;
  }
  const auto id = web::FormInteger(text);
  // A text that is no number does not fall back to the primary account.
  if (!id) return std::nullopt;
  return UserAccount(user, *id, need);
}

std::int64_t RequestAccountIdOrPrimary(const web::Request& request, std::int64_t user) {
  // Here "abc", "0" and "-3" do lead to the primary account, unlike in RequestAccount.
  if (const std::int64_t id = web::FormIntegerOrZero(request.Input("email_account_id")); id > 0) return id;
  auto primary = store::GetPrimaryEmailAccount(user);
  return primary ? primary->Id : 0;
}

}  // namespace qvx::session
