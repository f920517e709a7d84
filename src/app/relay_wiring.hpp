#pragma once
// Connects the relay room: the send route's relayed kinds, the rebuild of relayed copies,
// the relayed-mail intake and the outbox sweep at start-up and at each sign-in.
namespace qvx::app {

void WireRelay();

}  // namespace qvx::app
