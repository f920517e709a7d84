/*
 * Keeps one stop token per thread and lets nested scopes swap theirs in and put the previous back.
 */
#include "base/stop.hpp"

#include <utility>

namespace qvx::base {

namespace {
thread_local std::stop_token t_stop;
}  // namespace

std::stop_token ThreadStop() { return t_stop; }

StopScope::StopScope(std::stop_token stop) : previous_(std::exchange(t_stop, std::move(stop))) {}

StopScope::~StopScope() { t_stop = std::move(previous_); }

}  // namespace qvx::base
