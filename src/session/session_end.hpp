#pragma once
// The end of the user's session: logout, and the local deletion of an account the service
// no longer has.
#include <cstdint>

#include "session/services.hpp"

namespace qvx::session {

// Logout's work: the sign-in's delayed follow-ups dropped, IDLE stopped, every sign-in row
// deleted and the current sign-in cleared, the periodic tasks removed with every task row
// and the cron runner stopped (running jobs get up to 5 seconds), the sign-in and passphrase
// removed from every live web session, the file of a passphrase remembered until reboot
// removed, the IMAP pools dropped and the signed-in user's menu items hidden. IDLE and the
// pools belong to synchronisation: `on_change` hears IdleStopping first and SignedOut last.
void EndUserSession(std::int64_t qvx_user_id, const SessionListener& on_change);

// Removes everything stored for the service user after ending the session; the message
// files stay. A service id without a local row only logs that.
void ProcessAccountDeletion(std::int64_t qvx_user_id, const SessionListener& on_change);

}  // namespace qvx::session
