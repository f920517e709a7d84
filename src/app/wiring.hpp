#pragma once
// Connects each room to the rooms it asks and that announce through it. Start-up calls each
// once, in this order, before the job runner and the queue consumers start.
#include <vector>

#include "session/services.hpp"

namespace qvx::app {

// Session: the room's one set of services, passed once: scheduled tasks (with the relay's
// sweep at each sign-in), queues (with the device notification feed's), live web sessions,
// IDLE and the connection pools, the contact work, the catalogue, the unread counts of the
// account pages, the version notice event, the key work and the social links' sign-ins.
void WireSession();
// The social links' provider sign-ins of the session's set.
session::SocialSignins SocialSigninsOfApp();
// The contacts mirror's first cursor of the device notification feed.
void WireSideRoads();
// Synchronisation: the queues, the mailbox actions' reload.
void WireSync();
// Account setup: the first fetch of an account, the catalogue's setup texts, and the
// stored-secret and OAuth renewal hooks of the IMAP connections.
void WireSetup();
// Reading: the folder listing's fetches, whole-message downloads, signature checks, and the
// interface events that synchronisation raises.
void WireReading();
// Sending: account setup's OAuth token refresh, the folder reload, the mail-check queue, the
// list pushes, and the recipients' keys of the choice of protection (contacts and relay).
void WireSending();
// Relay: the relayed delivery of the send route's relayed kinds and of the outbox rebuilds, and
// the outbox sweep at start-up.
void WireRelay();
// Each sign-in takes up the user's relayed copies that wait without their next job: the
// relay's sweep after the restart of the scheduled tasks.
void AddRelaySweepToSignin(session::ScheduledTasks& tasks);

// The signed-in user's unread counts per mail account, as the account pages and the key API
// list them (the session wiring and the route registration pass it).
std::vector<session::AccountUnread> UnreadEmailCounts();

}  // namespace qvx::app
