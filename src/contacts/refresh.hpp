#pragma once
// Delayed refreshes of the whole contact mirror after a change on the service: one timer
// thread holds every pending refresh and, when one is due, sends a ContactRequestEvent for the
// user signed in at that moment (0 when nobody is) on the contact request queue.
#include <chrono>

namespace qvx::contacts {

struct RefreshDelays {
  std::chrono::milliseconds submit{10000};   // contacts submitted or deleted
  std::chrono::milliseconds trust{5000};     // a trust level set
  std::chrono::milliseconds invite{20000};   // invitations sent
  std::chrono::milliseconds answer{5000};    // invitations answered
};
// Read when a refresh is scheduled; tests shorten them.
RefreshDelays& ContactRefreshDelays();

void ScheduleContactRefresh(std::chrono::milliseconds delay);
// Drops the pending refreshes and ends the timer thread (the end of the process, tests).
void StopContactRefreshes();

}  // namespace qvx::contacts
