#pragma once
// The stop of the work the current thread does. The runtime that starts a job attempt, a
// background run or a request consumer installs that work's stop token here for as long as
// the work runs; blocking calls far below (network reads, writes and waits) consult it, so a
// time-out or the end of the process ends them without every caller on the way passing the
// token along.
#include <stop_token>

namespace qvx::base {

// The token of the innermost StopScope of this thread, or one that never stops.
std::stop_token ThreadStop();

// Installs `stop` as the thread's stop until destroyed, then restores the one before.
class StopScope {
 public:
  explicit StopScope(std::stop_token stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace qvx::base
