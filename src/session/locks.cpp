#include "session/locks.hpp"

namespace qvx::session {

// Function-local statics: usable from any thread without an initialisation order.
std::mutex& SigninLock() {
  static std::mutex mu;
  return mu;
}
std::recursive_mutex& UserSyncLock() {
  static std::recursive_mutex mu;
  return mu;
}
std::recursive_mutex& KeyRewriteLock() {
  static std::recursive_mutex mu;
  return mu;
}
std::mutex& PassphraseLock() {
  static std::mutex mu;
  return mu;
}
std::mutex& DeviceRegistrationLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace qvx::session
