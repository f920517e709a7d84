#pragma once
// Gives the session room what it needs from the rest of the program.
namespace qvx::app {

// Fills the session hooks (tasks, queues, live web sessions, the rooms not built yet) and
// puts the session's device registration and check interval in place of the placeholders.
void WireSession();

}  // namespace qvx::app
