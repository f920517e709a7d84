#pragma once
// The locks of the user's session state. Each serialises one kind of read-then-write that
// would otherwise duplicate or lose rows when two threads run it at once.
#include <mutex>

namespace qvx::session {

// Sign-in steps from the deletion of the old sign-ins to the start of the follow-up work:
// the last grant's row is the one that remains and is current.
std::mutex& SigninLock();
// Syncs of service user records (the signed-in user and contacts; the contacts mirror takes
// it too). Recursive: a sync may run inside a mirror pass that already holds it.
std::recursive_mutex& UserSyncLock();
// Rewrites of the user's private key (user ids, passphrase change, import): each reads the
// stored key, rewrites and stores it. Shared with the key API.
std::recursive_mutex& KeyRewriteLock();
// SetPassphraseValue and the expiry clean-up of GetPassphraseValue.
std::mutex& PassphraseLock();
// The device registration: two runs would both find no row and insert two.
std::mutex& DeviceRegistrationLock();

}  // namespace qvx::session
