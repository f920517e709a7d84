#include "platform/quit_signals.hpp"

#include <signal.h>

#include <cstdlib>
#include <utility>

#include "platform/status_menu.hpp"

namespace qvx::platform {

QuitSignals::QuitSignals(std::chrono::milliseconds budget, std::function<void()> on_signal)
    : budget_(budget), on_signal_(std::move(on_signal)) {
  thread_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
}

std::chrono::milliseconds QuitSignals::Left() const {
  if (!requested_) return std::chrono::milliseconds(0);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_.load() - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

void QuitSignals::Watch(std::stop_token stop) {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  const timespec wait{0, 50 * 1000 * 1000};
  while (!stop.stop_requested() && sigtimedwait(&quit, nullptr, &wait) <= 0) {
  }
  if (stop.stop_requested()) return;
  deadline_ = Clock::now() + budget_;
  requested_ = true;
  if (on_signal_) on_signal_();
  // The menu may not run yet, or may be just starting: click until it takes the click.
  bool clicked = false;
  while (Clock::now() < deadline_.load()) {
    if (!clicked) clicked = Menu().Quit();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::_Exit(0);  // the main routine did not finish in time
}

}  // namespace qvx::platform
