#pragma once
// Connects each room to the rooms it asks and that announce through it. Start-up calls each
// once, in this order, before the job runner and the queue consumers start.
#include <vector>

#include "session/hooks.hpp"

namespace qvx::app {

// Session: scheduled tasks, queues, live web sessions, IDLE, the support contact, the catalogue,
// the trust and unread counts of the account pages, the version notice event, the password key
// pair and key sync.
void WireSession();
// The device notification feed's contact work and queues, and the social links' OAuth sign-ins.
void WireSideRoads();
// Synchronisation: what it asks of the rooms above it (stored secrets and OAuth renewals,
// signature checks, relayed copies, the reading room's flag updates, removals and push
// helpers), the queues, the connection hooks of the session, the mailbox actions' reload.
void WireSync();
// Account setup: the first fetch of an account, the catalogue's setup texts, the queues and
// the IDLE watches it starts and stops.
void WireSetup();
// Reading: the folder listing's fetches, whole-message downloads, marking read, relayed
// copies' state and senders' keys.
void WireReading();
// Sending: account setup's OAuth token refresh, the folder reload, the mail-check queue, the
// list pushes, and the recipients' keys of the choice of protection (contacts and relay).
void WireSending();
// Relay: the relayed delivery of the send route's relayed kinds and of the outbox rebuilds, and
// the outbox sweep at start-up and at each sign-in.
void WireRelay();

// The signed-in user's unread counts per mail account, as the account pages and the key API
// list them (the session wiring and the route registration pass it).
std::vector<session::AccountUnread> UnreadEmailCounts();

}  // namespace qvx::app
