#pragma once
// The start of every network call (IMAP, SMTP, the service, any HTTP request) is reported
// here by the network room, so that a layer above it can object without the network room
// knowing it: the store checks, in checked builds, that no call starts while the calling
// thread holds its writer (every other writer of the process would wait for the peer).
#include <string_view>

namespace qvx::base {

using NetworkCallWatcher = void (*)(std::string_view what);

// Sets (nullptr: clears) the one watcher of the process.
void SetNetworkCallWatcher(NetworkCallWatcher watcher);

// Called by the network room as a call starts: a connection, a write to a peer, a request.
void NetworkCallStarting(std::string_view what);

}  // namespace qvx::base
