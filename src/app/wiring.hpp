#pragma once
// Connects each room to the rooms it asks and that announce through it. Start-up calls each
// once, in this order, before the job runner and the queue consumers start.
#include <vector>

#include "base/result.hpp"
#include "reading/services.hpp"
#include "sending/protection.hpp"
#include "session/services.hpp"

namespace qvx::app {

// Session: what the room asks of the rooms above it (the passphrase's seal, the user sync's
// key and account work, the contact work, the account summary's facts, the version notice
// event, and each sign-in and sign-out change handed to its room). Built where the routes and
// jobs are registered; WireSession fails start-up when a member is empty.
session::Services SessionServicesOfApp();
base::Status WireSession();
// Synchronisation: what it asks of the rooms above it (stored secrets and OAuth renewals,
// signature checks, relayed copies, the reading room's flag updates, removals and push
// helpers), the queues.
void WireSync();
// Account setup: the catalogue's setup texts and the Yahoo authorization address.
void WireSetup();
// Reading: the views' marking read (mailbox actions) and relayed copies' state (relay), for
// the room's route registration.
reading::ReadingServices ReadingServicesOfApp();
// Sending: checks what the send route asks of the relay room (RelayedSendingOfApp).
base::Status WireSending();
// The relay room's relayed kinds of the send route, passed to its registration.
sending::RelayedSending RelayedSendingOfApp();
// Relay: the outbox sweep at start-up.
void WireRelay();
// Each sign-in takes up the user's relayed copies that wait without their next job: the
// relay's sweep after the restart of the scheduled tasks.
void SweepRelayOutboxAtSignin();

}  // namespace qvx::app
