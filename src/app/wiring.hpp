#pragma once
// Connects each room to the rooms it asks and that announce through it. Start-up calls each
// once, in this order, before the job runner and the queue consumers start.
#include <vector>

#include "base/result.hpp"
#include "reading/services.hpp"
#include "session/services.hpp"

namespace qvx::app {

// Session: what the room asks of the rooms above it (the passphrase's seal, the user sync's
// key and account work, the contact work, the account summary's facts, the version notice
// event, and each sign-in and sign-out change handed to its room). Built where the routes and
// jobs are registered; WireSession fails start-up when a member is empty.
session::Services SessionServicesOfApp();
base::Status WireSession();
// The contacts mirror's first cursor of the device notification feed.
void WireSideRoads();
// Synchronisation: what it asks of the rooms above it (stored secrets and OAuth renewals,
// signature checks, relayed copies, the reading room's flag updates, removals and push
// helpers), the queues.
void WireSync();
// Account setup: the first fetch of an account, the catalogue's setup texts, the queues and
// the IDLE watches it starts and stops.
void WireSetup();
// Reading: the views' marking read (mailbox actions) and relayed copies' state (relay), for
// the room's route registration.
reading::ReadingServices ReadingServicesOfApp();
// Sending: account setup's OAuth token refresh, the folder reload, the mail-check queue, the
// list pushes, and the recipients' keys of the choice of protection (contacts and relay).
void WireSending();
// Relay: the relayed delivery of the send route's relayed kinds and of the outbox rebuilds, and
// the outbox sweep at start-up.
void WireRelay();
// Each sign-in takes up the user's relayed copies that wait without their next job: the
// relay's sweep after the restart of the scheduled tasks.
void SweepRelayOutboxAtSignin();

}  // namespace qvx::app
