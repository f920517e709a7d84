#pragma once
// The state of a relayed message as the service keeps it, copied onto the local copy.
#include "base/result.hpp"
#include "store/email.hpp"

namespace qvx::relay {

// Reads the relayed message by the copy's QvxMessageId: its status, expiry and IMAP sync id
// go onto the copy, the delivery is reported, SynchedWithApi becomes 1 and the copy is
// stored. "API failure" when the service read fails; the caller's copy carries the changes.
base::Status SyncWithAPI(store::QvxEmail& copy);

}  // namespace qvx::relay
