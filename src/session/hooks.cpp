/*
 * Holds the process-wide hook table, the sign-in delays and the session clock; one mutex guards
 * the delays and the clock, but not the table.
 */
#include "session/hooks.hpp"

#include <mutex>

#include "base/time.hpp"

namespace qvx::session {

namespace {
std::mutex g_mu;  // guards g_delays and g_clock
SigninDelays g_delays;
std::function<std::int64_t()> g_clock;
}  // namespace

SessionHooks& Hooks() {
  static SessionHooks hooks;  // filled once at start-up, before any request
  return hooks;
}

SigninDelays GetSigninDelays() {
  std::lock_guard lock(g_mu);
  return g_delays;
}

void SetSigninDelaysForTesting(SigninDelays delays) {
  std::lock_guard lock(g_mu);
  g_delays = delays;
}

std::int64_t SessionNow() {
  // The clock is copied under the lock and called after its release, so a clock that itself uses
  // these functions cannot deadlock.
  std::function<std::int64_t()> clock;
  {
    std::lock_guard lock(g_mu);
    clock = g_clock;
  }
  return clock ? clock() : base::NowUnix();
}

void SetSessionClockForTesting(std::function<std::int64_t()> now) {
  std::lock_guard lock(g_mu);
  g_clock = std::move(now);
}

}  // namespace qvx::session
