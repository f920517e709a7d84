/*
 * Keeps a menu in memory and runs it on several threads. Run stores the options, starts a signal
 * watcher and has OnReady build the items, start the click loop and, in two build modes, the
 * interface opener. Click hands one key to ClickLoop through pending_click_, guarded by mu_ and
 * announced on cv_. Quit sets the flag that releases both Run and the click loop, after which Run
 * joins its threads and logs the exit.
 */
#include "platform/status_menu.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "platform/opener.hpp"

namespace qvx::platform {

namespace {

// The signal handler may only write to a pipe; a watcher thread turns that into "Quit".
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it sticks to write, which is async-signal-safe, and restores errno
// for the code it interrupted. The result of write can be ignored: the pipe does not block, and a
// full pipe already holds bytes that wake the watcher.
extern "C" void OnQuitSignal(int) {
  const int saved = errno;
  if (g_signal_pipe[1] >= 0) {
    const char byte = 'q';
    [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &byte, 1);
  }
  errno = saved;
}

bool InstallQuitSignals() {
  // The pipe is created once and reused by a later call. O_NONBLOCK also lets the watcher's
  // draining loop end once the pipe is empty.
  if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return true;
}

// The order is part of the contract: OnReady addresses "Profile" as index 2 and "Email Settings"
// as index 3, counting the separator at index 1. An entry added above them must move those numbers
// too.
std::vector<MenuItem> BuildItems() {
  return {
      {"open", "Open Quorvex", "Open Quorvex", "/", true},
      {"", "", "", "", true},
      {"profile", "Profile", "Open Profile", "/#/settings/profile", true},
      {"email_settings", "Email Settings", "Open Email Settings", "/#/settings/email-settings", true},
      {"", "", "", "", true},
      {"support", "Support", "Open Support", "/#/settings/support", true},
      {"about", "About", "Open About", "/#/settings/about", true},
      {"", "", "", "", true},
      {"quit", "Quit", "Quit QVX", "", true},
  };
}

}  // namespace

void BlockQuitSignals() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
}

StatusMenu::~StatusMenu() {
  Quit();
  // Assigning an empty jthread asks the old thread to stop and joins it, so neither thread can
  // outlive the mutex and items it uses.
  click_thread_ = {};
  opener_thread_ = {};
}

void StatusMenu::Run(MenuOptions options) {
  // The threads started below read options_ without the mutex, so it has to be complete before the
  // first of them runs.
  options_ = std::move(options);
  if (!options_.open) options_.open = OpenAddress;
  // Started before the signal watcher: a signal already pending is taken at once, and its
  // "Quit" must not be dropped as if the loop had not begun.
  started_ = true;

  std::jthread signal_watcher;
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  sigset_t blocked;
  // With a null set this only reads the current mask. sigtimedwait is meant for blocked signals,
  // so unless both are blocked the handler and its pipe are used instead.
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  if (options_.handle_signals && sigismember(&blocked, SIGINT) == 1 && sigismember(&blocked, SIGTERM) == 1) {
    // The process blocked the two signals in every thread: take them here synchronously.
    signal_watcher = std::jthread([this, quit_signals](std::stop_token stop) {
      // The timeout bounds how long the watcher takes to notice a stop, and so how long Run may
      // wait for it at the end.
      const timespec wait{0, 200 * 1000 * 1000};
      while (!stop.stop_requested()) {
        if (sigtimedwait(&quit_signals, nullptr, &wait) > 0) Quit();
      }
    });
  } else if (options_.handle_signals && InstallQuitSignals()) {
    signal_watcher = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{g_signal_pipe[0], POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
          char buf[16];
          // Empties the pipe, so that a burst of signals causes one wake-up rather than several.
          while (read(g_signal_pipe[0], buf, sizeof buf) > 0) {
          }
          Quit();
        }
      }
    });
  }

  std::jthread ready([this] { OnReady(); });

  // The native loop: runs until "Quit".
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_requested_; });
  }
  // "Quit" may arrive while OnReady is still at work. OnReady assigns click_thread_ and
  // opener_thread_, so it must be finished before they are touched here.
  ready.join();
  // Both threads are asked to stop before either is joined, so they can wind down at the same
  // time.
  click_thread_.request_stop();
  opener_thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  click_thread_ = {};
  opener_thread_ = {};
  signal_watcher = {};
  OnExit();
}

void StatusMenu::OnReady() {
  const bool signed_in = options_.signed_in && options_.signed_in();
  {
    std::lock_guard lock(mu_);
    items_ = BuildItems();
    if (!signed_in) {
      items_[2].visible = false;
      items_[3].visible = false;
    }
    profile_index_ = 2;
    built_ = true;
  }
  // Started once items_ is filled. Until this loop sets waiting_, Click refuses, so no click can
  // meet an unbuilt menu.
  click_thread_ = std::jthread([this](std::stop_token stop) { ClickLoop(stop); });
  if (options_.build_mode == "MacApp" || options_.build_mode == "WinApp") {
    const int port = options_.port;
    opener_thread_ = std::jthread([port](std::stop_token stop) { RunInterfaceOpener(stop, port); });
  }
}

void StatusMenu::ClickLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::string key;
    {
      std::unique_lock lock(mu_);
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return pending_click_.has_value() || quit_requested_; });
      waiting_ = false;
      // A quit or a stop can end the wait with no click pending, so this test must come before
      // pending_click_ is dereferenced.
      if (quit_requested_ || stop.stop_requested()) return;
      key = std::move(*pending_click_);
      pending_click_.reset();
    }
    if (key == "quit") {
      Quit();
      return;
    }
    std::string path;
    {
      std::lock_guard lock(mu_);
      for (const auto& item : items_) {
        if (item.key == key) path = item.path;
      }
    }
    // Called without mu_: the default opener waits for its program to end, and holding the lock
    // that long would stall Quit and the visibility changes. An unknown key leaves path empty and
    // opens nothing.
    if (!path.empty()) options_.open(InterfaceAddress(options_.port, path));
  }
}

bool StatusMenu::Click(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!waiting_ || pending_click_) return false;
  pending_click_ = std::string(key);
  // Cleared here and not left to the loop, so that WaitUntilWaiting cannot succeed again until
  // this click has been handled.
  waiting_ = false;
  cv_.notify_all();
  return true;
}

bool StatusMenu::Quit() {
  if (!started_) return false;
  bool expected = false;
  if (!quit_.compare_exchange_strong(expected, true)) return false;
  // The exchange above lets a single caller through. Setting the flag under the lock keeps Run
  // from missing the notification between testing its predicate and going to sleep.
  std::lock_guard lock(mu_);
  quit_requested_ = true;
  cv_.notify_all();
  return true;
}

void StatusMenu::OnExit() {
  ++exits_;
  base::log::Info("Quitting...");
}

void StatusMenu::SetSignedInItemsVisible(bool visible) {
  std::lock_guard lock(mu_);
  if (!profile_index_) return;
  items_[*profile_index_].visible = visible;
  items_[*profile_index_ + 1].visible = visible;
}

void StatusMenu::DisplayMenuItems() { SetSignedInItemsVisible(true); }
void StatusMenu::HideMenuItems() { SetSignedInItemsVisible(false); }

std::vector<std::string> StatusMenu::VisibleTitles() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> titles;
  for (const auto& item : items_) {
    if (!item.key.empty() && item.visible) titles.push_back(item.title);
  }
  return titles;
}

std::vector<MenuItem> StatusMenu::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

bool StatusMenu::Built() const {
  std::lock_guard lock(mu_);
  return built_;
}

bool StatusMenu::WaitUntilWaiting(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return built_ && waiting_; });
}

StatusMenu& Menu() {
  static StatusMenu* menu = new StatusMenu();  // lives for the whole process
  return *menu;
}

void DisplayMenuItems() { Menu().DisplayMenuItems(); }
void HideMenuItems() { Menu().HideMenuItems(); }

}  // namespace qvx::platform
