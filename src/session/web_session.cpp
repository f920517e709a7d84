/*
 * Keeps the sign-in state a web session holds for a user. The passphrase is written, read and
 * removed under the key PassphraseSessionKey builds, so these steps must share it. Ending a
 * sign-in removes the access token copy together with the passphrase, and the sweep over the live
 * sessions repeats that for each one.
 */
#include "session/web_session.hpp"

#include "base/log.hpp"
#include "session/filters.hpp"
#include "web/process_server.hpp"

namespace qvx::session {

// User id 42 gives "passphrase_42".
std::string PassphraseSessionKey(std::int64_t qvx_user_id) { return "passphrase_" + std::to_string(qvx_user_id); }

void SavePassphraseInSession(const std::shared_ptr<web::Session>& session, std::int64_t qvx_user_id,
                             const std::string& passphrase) {
  base::log::Info("SavePassphraseInSession.Exec");
  if (!session) return;
  if (passphrase.empty()) {
    session->Delete(PassphraseSessionKey(qvx_user_id));
  } else {
    session->Set(PassphraseSessionKey(qvx_user_id), passphrase);
  }
}

std::string PassphraseFromSession(const web::Session& session, std::int64_t qvx_user_id) {
  return session.GetAs<std::string>(PassphraseSessionKey(qvx_user_id)).value_or("");
}

void ClearSessionSignin(web::Session& session, std::int64_t qvx_user_id) {
  session.Delete(kCurrentAccessTokenKey);
  session.Delete(PassphraseSessionKey(qvx_user_id));
}

void ClearSigninInEverySession(std::int64_t qvx_user_id) {
  auto* sessions = web::WebSessions();
  if (!sessions) return;
  for (const auto& s : sessions->All()) {
    if (s) ClearSessionSignin(*s, qvx_user_id);
  }
}

}  // namespace qvx::session
