/*
 * Keeps one atomic function pointer; NetworkCallStarting loads it once, so clearing it between
 * test and call does no harm.
 */
#include "base/network_calls.hpp"

#include <atomic>

namespace qvx::base {
namespace {
std::atomic<NetworkCallWatcher> g_watcher{nullptr};
}  // namespace

void SetNetworkCallWatcher(NetworkCallWatcher watcher) { g_watcher.store(watcher, std::memory_order_release); }

void NetworkCallStarting(std::string_view what) {
  if (auto watcher = g_watcher.load(std::memory_order_acquire)) watcher(what);
}

}  // namespace qvx::base
