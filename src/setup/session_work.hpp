#pragma once
// What the session room's user sync and session end ask of the rooms above it, for the
// routes of this room and of the contacts room that bring a user record into the store or
// end the user's session.
#include "session/services.hpp"

namespace qvx::setup {

// The keys' sync of a user record and this room's removal of what a mail account the
// service no longer lists kept here.
session::UserSyncWork UserSyncOfSetup();

// The end of a session as synchronisation hears it: IdleStopping stops every IDLE watch,
// SignedOut stops them again and drops the connection pools. A sign-in's changes never come
// from the end of a session, and nothing is done for them here.
void EndOfSessionInSync(const session::SessionChange& change);

}  // namespace qvx::setup
