#pragma once
// What the user's session keeps in a web session: the sign-in copy ("CurrentAccessToken",
// see filters.hpp) and the remembered passphrase under "passphrase_" and the user id.
#include <cstdint>
#include <memory>
#include <string>

#include "web/session.hpp"

namespace qvx::session {

// "passphrase_" followed by the service user id in decimal: the one form every user of the
// key shares (sign-in, settings, sending, the key API).
std::string PassphraseSessionKey(std::int64_t qvx_user_id);

// Puts a non-empty passphrase into the session, or removes the key for an empty one. A
// session that could not be opened (null) changes nothing.
void SavePassphraseInSession(const std::shared_ptr<web::Session>& session, std::int64_t qvx_user_id,
                             const std::string& passphrase);
// The passphrase the session remembers for the user, empty when none.
std::string PassphraseFromSession(const web::Session& session, std::int64_t qvx_user_id);

// Removes the sign-in copy and the user's passphrase from one session.
void ClearSessionSignin(web::Session& session, std::int64_t qvx_user_id);
// The same in every live web session (logout and the account deletions).
void ClearSigninInEverySession(std::int64_t qvx_user_id);

}  // namespace qvx::session
