#pragma once
// The status-bar menu, headless on Linux: the documented items and their visibility kept in
// memory, the click loop, the quit flag, and SIGINT/SIGTERM acting as a click on "Quit", which
// is the only way the process ends.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvx::platform {

struct MenuItem {
  std::string key;      // "open", "profile", "email_settings", "support", "about", "quit"; empty for a separator
  std::string title;
  std::string tooltip;
  std::string path;     // the interface path it opens; empty for "Quit"
  bool visible = true;
};

struct MenuOptions {
  // Whether a user is signed in when the menu is built.
  std::function<bool()> signed_in;
  // The run-time key BuildMode: "MacApp" and "WinApp" open the interface by themselves.
  std::string build_mode;
  // The interface's port.
  int port = 59269;
  // Opens an address (platform::OpenAddress by default).
  std::function<void(const std::string&)> open;
  // Treat SIGINT and SIGTERM as "Quit" while the menu runs.
  bool handle_signals = true;
};

class StatusMenu {
 public:
  StatusMenu() = default;
  ~StatusMenu();
  StatusMenu(const StatusMenu&) = delete;
  StatusMenu& operator=(const StatusMenu&) = delete;

  // The main routine's last step: builds the menu (onReady, on a thread of its own), runs
  // until "Quit", then calls onExit ("Quitting...") and returns.
  void Run(MenuOptions options);

  // A click on an item. It is delivered only while the click loop waits for one; a click
  // that comes while the loop is still opening the previous page is dropped (false).
  bool Click(std::string_view key);
  // Ends the loop once: true for the call that set the quit flag, false for any later one
  // and before the menu has started.
  bool Quit();

  // Show or hide "Profile" and "Email Settings"; nothing before the menu is built.
  void DisplayMenuItems();
  void HideMenuItems();

  // Titles of the visible items, top to bottom, separators left out.
  std::vector<std::string> VisibleTitles() const;
  std::vector<MenuItem> Items() const;
  bool Built() const;
  // Waits (at most `limit`) until the menu is built and the click loop waits for a click.
  bool WaitUntilWaiting(std::chrono::milliseconds limit) const;
  // How many times the loop has ended: stays 1 however often "Quit" is clicked.
  int ExitCount() const { return exits_.load(); }

 private:
  void OnReady();
  void ClickLoop(std::stop_token stop);
  void OnExit();
  void SetSignedInItemsVisible(bool visible);

  MenuOptions options_;

  // mu_ guards items_, profile_index_, built_, waiting_, pending_click_ and quit_requested_.
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<MenuItem> items_;
  // The item references: index of "Profile" ("Email Settings" follows it); unset until built.
  std::optional<std::size_t> profile_index_;
  bool built_ = false;
  bool waiting_ = false;
  std::optional<std::string> pending_click_;
  bool quit_requested_ = false;

  std::atomic<bool> started_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int> exits_{0};

  std::jthread click_thread_;
  std::jthread opener_thread_;
};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts from then on,
// so that the menu takes them as "Quit": called first, before any thread exists.
void BlockQuitSignals();

// The process's menu.
StatusMenu& Menu();
void DisplayMenuItems();
void HideMenuItems();

}  // namespace qvx::platform
