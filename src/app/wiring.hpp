#pragma once
// Connects each room to the rooms it asks and that announce through it. Start-up calls each
// once, in this order, before the job runner and the queue consumers start.
#include <vector>

#include "base/result.hpp"
#include "reading/services.hpp"
#include "session/services.hpp"
#include "sync/services.hpp"

namespace qvx::app {

// Session: the room's one set of services, passed once: scheduled tasks (with the relay's
// sweep at each sign-in), queues (with the device notification feed's), live web sessions,
// IDLE and the connection pools, the contact work, the catalogue, the unread counts of the
// account pages, the version notice event, the key work and the social links' sign-ins.
void WireSession(const sync::SyncServices& sync_services);
// The social links' provider sign-ins of the session's set.
session::SocialSignins SocialSigninsOfApp();
// The contacts mirror's first cursor of the device notification feed.
void WireSideRoads();
// Synchronisation's services (OAuth renewals, relayed copies): start-up builds them once,
// checks them and hands them to every room that calls synchronisation.
sync::SyncServices SyncServicesOfRooms();
// Account setup: the first fetch of an account, the catalogue's setup texts, the queues and
// the IDLE watches it starts and stops.
void WireSetup(const sync::SyncServices& sync_services);
// Reading: the views' marking read (mailbox actions), relayed copies' state (relay) and
// synchronisation's services, for the room's route registration.
reading::ReadingServices ReadingServicesOfApp(const sync::SyncServices& sync_services);
// Sending: account setup's OAuth token refresh, the folder reload, the mail-check queue, the
// list pushes, and the recipients' keys of the choice of protection (contacts and relay).
void WireSending(const sync::SyncServices& sync_services);
// Relay: the relayed delivery of the send route's relayed kinds and of the outbox rebuilds, and
// the outbox sweep at start-up.
void WireRelay();
// Each sign-in takes up the user's relayed copies that wait without their next job: the
// relay's sweep after the restart of the scheduled tasks.
void AddRelaySweepToSignin(session::ScheduledTasks& tasks);

}  // namespace qvx::app
