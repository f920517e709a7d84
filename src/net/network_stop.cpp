#include "net/network_stop.hpp"

#include <mutex>

#include "base/stop.hpp"

namespace qvx::net {

namespace {

std::mutex g_network_stop_mu;  // guards the source behind NetworkStopSource()
std::stop_source& NetworkStopSource() {
  static auto* source = new std::stop_source();  // lives for the whole process
  return *source;
}

std::stop_token ProcessNetworkStop() {
  std::lock_guard lock(g_network_stop_mu);
  return NetworkStopSource().get_token();
}

}  // namespace

void StopAllNetworkCalls() {
  std::stop_source source;
  {
    std::lock_guard lock(g_network_stop_mu);
    source = NetworkStopSource();
  }
  // Outside the lock: the wake-ups take locks of their own, under which NetworkCallStopped()
  // may be asked.
  source.request_stop();
}

void ResumeNetworkCalls() {
  std::lock_guard lock(g_network_stop_mu);
  if (NetworkStopSource().stop_requested()) NetworkStopSource() = std::stop_source();
}

bool NetworkCallStopped() { return base::ThreadStop().stop_requested() || ProcessNetworkStop().stop_requested(); }

StopWaker::StopWaker(std::function<void()> wake) : wake_(std::move(wake)) {
  auto call = [this] { wake_(); };
  if (std::stop_token thread = base::ThreadStop(); thread.stop_possible()) on_thread_.emplace(thread, call);
  on_process_.emplace(ProcessNetworkStop(), call);
}

}  // namespace qvx::net
