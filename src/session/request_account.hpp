#pragma once
// The mail account a request acts for: "email_account_id", or the user's primary account
// when it is absent. Which checks apply is the route's choice; every route reads it here.
#include <cstdint>
#include <optional>

#include "store/email_account.hpp"
#include "web/http.hpp"

namespace qvx::session {

// What a given account must be besides the signed-in user's.
enum class AccountNeed { kOwned, kEnabled };

// What an absent (empty) "email_account_id" means.
enum class WhenAbsent {
  kPrimary,         // the user's primary account, taken as it is
  kPrimaryChecked,  // the user's primary account, which must pass the same check
  kNone,            // no account
};

// The user's account with this id (and enabled, when asked); unknown, foreign or a
// non-positive id is none.
std::optional<store::EmailAccount> UserAccount(std::int64_t user, std::int64_t id, AccountNeed need);

// The account the request names in "email_account_id", checked; a text that is no number
// names none.
std::optional<store::EmailAccount> RequestAccount(const web::Request& request, std::int64_t user, AccountNeed need,
                                                  WhenAbsent absent = WhenAbsent::kPrimary);

// The id alone, unchecked, for the routes whose queries are limited to the user's rows
// anyway: the given id when it is a positive number, otherwise the primary account's (0
// when the user has none).
std::int64_t RequestAccountIdOrPrimary(const web::Request& request, std::int64_t user);

}  // namespace qvx::session
