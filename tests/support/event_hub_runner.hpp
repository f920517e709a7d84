#pragma once
// Keeps the process's event hub running for tests whose code sends interface events that no
// socket reads: without it the tenth unread event would hold the sender for good.
#include <stop_token>
#include <thread>

#include "web/hub.hpp"

namespace qvx::test {

// Starts the hub once per process; it runs until the process ends.
inline void KeepEventHubRunning() {
  static std::jthread* runner = new std::jthread([](std::stop_token stop) { web::EventHub().Run(stop); });
  (void)runner;
}

}  // namespace qvx::test
