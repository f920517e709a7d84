#pragma once
// Connects each room to what it asks of the rooms above it. Start-up builds synchronisation's
// services once (SyncServicesOfRooms), checks every set and hands each to the registration of
// its room, before the job runner and the queue consumers start.
#include <vector>

#include "base/result.hpp"
#include "reading/services.hpp"
#include "sending/protection.hpp"
#include "session/services.hpp"
#include "sync/services.hpp"

namespace qvx::app {

// Synchronisation's services (OAuth renewals, relayed copies): start-up builds them once,
// checks them and hands them to every room that calls synchronisation.
sync::SyncServices SyncServicesOfRooms();
// Session: what the room asks of the rooms above it (the passphrase's seal, the user sync's
// key and account work, the contact work, the account summary's facts, the version notice
// event, and each sign-in and sign-out change handed to its room). Built where the routes and
// jobs are registered; WireSession fails start-up when a member is empty.
session::Services SessionServicesOfApp(const sync::SyncServices& sync_services);
base::Status WireSession(const sync::SyncServices& sync_services);
// Account setup: the catalogue's setup texts and the Yahoo authorization address.
void WireSetup();
// Reading: the views' marking read (mailbox actions), relayed copies' state (relay) and
// synchronisation's services, for the room's route registration.
reading::ReadingServices ReadingServicesOfApp(const sync::SyncServices& sync_services);
// Sending: checks what the send route asks of the relay room (RelayedSendingOfApp).
base::Status WireSending(const sync::SyncServices& sync_services);
// The relay room's relayed kinds of the send route, passed to its registration.
sending::RelayedSending RelayedSendingOfApp(const sync::SyncServices& sync_services);
// Relay: the outbox sweep at start-up.
void WireRelay();
// Each sign-in takes up the user's relayed copies that wait without their next job: the
// relay's sweep after the restart of the scheduled tasks.
void SweepRelayOutboxAtSignin();

}  // namespace qvx::app
