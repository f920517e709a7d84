#pragma once
// SIGINT and SIGTERM, from before start-up to the end of the process. The watcher takes them
// once BlockQuitSignals (status_menu.hpp) has kept them from every other thread. A signal
// runs `on_signal` (the program's end of work: network calls end at once, so a step waiting
// on a peer gives up), then clicks "Quit" in the menu until the menu takes the click. Either
// way the process is gone within `budget` of the signal: what has not ended by then (work
// deaf to its stop, a step that never touches the network) is cut off where it stands, as
// "Quit" always allowed.
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace qvx::platform {

class QuitSignals {
 public:
  QuitSignals(std::chrono::milliseconds budget, std::function<void()> on_signal);
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  bool Requested() const { return requested_.load(); }
  // What is left of the budget (zero when no signal came).
  std::chrono::milliseconds Left() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Watch(std::stop_token stop);

  const std::chrono::milliseconds budget_;
  const std::function<void()> on_signal_;
  std::atomic<bool> requested_{false};
  std::atomic<Clock::time_point> deadline_{};
  std::jthread thread_;  // last: it ends before the members it reads go away
};

}  // namespace qvx::platform
