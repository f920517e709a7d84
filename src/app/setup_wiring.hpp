#pragma once

namespace qvx::app {

// Fills the setup room's hooks (jobs, queues) and the services the setup room offers to the
// others: the popular-provider sync, the catalogue's setup texts for the account JSON, and
// the stored-secret and OAuth renewal hooks of the IMAP connections.
void WireSetup();

}  // namespace qvx::app
