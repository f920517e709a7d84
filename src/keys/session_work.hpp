#pragma once
// The key work this room does for the session room: the owner's password pair that seals the
// remembered passphrase, and the key sync of a sign-in, of the user record and of the device
// notification feed. Start-up and the session tests pass the same set.
#include "session/services.hpp"

namespace qvx::keys {

session::KeyWork SessionKeyWork();

}  // namespace qvx::keys
