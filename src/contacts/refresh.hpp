#pragma once
// Delayed refreshes of the whole contact mirror after a change on the service: one timer
// thread holds every pending refresh and, when one is due, sends a ContactRequestEvent for the
// user signed in at that moment (0 when nobody is) on the contact request queue.
#include <chrono>

namespace qvx::contacts {

// How long after a change on the service its refresh is due; app gives the product's values.
struct RefreshDelays {
  std::chrono::milliseconds submit{};  // contacts submitted or deleted
  std::chrono::milliseconds trust{};   // a trust level set
  std::chrono::milliseconds invite{};  // invitations sent
  std::chrono::milliseconds answer{};  // invitations answered
};

void ScheduleContactRefresh(std::chrono::milliseconds delay);
// Drops the pending refreshes and ends the timer thread (the end of the process, tests).
void StopContactRefreshes();

}  // namespace qvx::contacts
