#include "platform/status_menu.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>

namespace qvx::platform {
namespace {

using namespace std::chrono_literals;

// A menu running on a thread of its own, as the main thread would run it.
class RunningMenu {
 public:
  explicit RunningMenu(bool signed_in, bool handle_signals = false) {
    MenuOptions options;
    options.signed_in = [signed_in] { return signed_in; };
    options.build_mode = "LinuxApp";
    options.handle_signals = handle_signals;
    options.open = [this](const std::string& address) {
      std::lock_guard lock(mu_);
      opened_.push_back(address);
    };
    thread_ = std::thread([this, options] { menu.Run(options); });
    EXPECT_TRUE(menu.WaitUntilWaiting(5s));
  }
  ~RunningMenu() {
    menu.Quit();
    thread_.join();
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  void Join() { thread_.join(); thread_ = std::thread([] {}); }

  StatusMenu menu;

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::thread thread_;
};

const std::vector<std::string> kSignedOut{"Open Quorvex", "Support", "About", "Quit"};
const std::vector<std::string> kSignedIn{"Open Quorvex", "Profile", "Email Settings", "Support", "About", "Quit"};

TEST(StatusMenu, ProfileItemsAreVisibleExactlyWhileSignedIn) {
  RunningMenu running(false);
  auto& menu = running.menu;
  EXPECT_EQ(menu.VisibleTitles(), kSignedOut);
  menu.DisplayMenuItems();  // sign-in
  EXPECT_EQ(menu.VisibleTitles(), kSignedIn);
  menu.HideMenuItems();  // sign-out, or a failed token grant
  EXPECT_EQ(menu.VisibleTitles(), kSignedOut);

  const auto items = menu.Items();
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[2].tooltip, "Open Profile");
  EXPECT_EQ(items[3].path, "/#/settings/email-settings");
  EXPECT_EQ(items[8].tooltip, "Quit QVX");
  EXPECT_TRUE(items[1].key.empty() && items[4].key.empty() && items[7].key.empty());  // separators
}

TEST(StatusMenu, AStoredSignInShowsTheItemsAtLaunch) {
  RunningMenu running(true);
  EXPECT_EQ(running.menu.VisibleTitles(), kSignedIn);
}

TEST(StatusMenu, ShowingOrHidingBeforeTheMenuIsBuiltDoesNothing) {
  StatusMenu menu;
  menu.DisplayMenuItems();
  menu.HideMenuItems();
  EXPECT_FALSE(menu.Built());
  EXPECT_TRUE(menu.VisibleTitles().empty());
  EXPECT_FALSE(menu.Quit());  // not started: nothing to end
}

TEST(StatusMenu, EveryClickOpensItsPage) {
  RunningMenu running(false);
  auto& menu = running.menu;
  ASSERT_TRUE(menu.Click("about"));
  ASSERT_TRUE(menu.WaitUntilWaiting(5s));
  ASSERT_TRUE(menu.Click("about"));
  ASSERT_TRUE(menu.WaitUntilWaiting(5s));
  ASSERT_TRUE(menu.Click("open"));
  ASSERT_TRUE(menu.WaitUntilWaiting(5s));
  // Wait for the last open to be recorded.
  for (int i = 0; i < 100 && running.Opened().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running.Opened(), (std::vector<std::string>{"http://localhost:59269/#/settings/about",
                                                        "http://localhost:59269/#/settings/about",
                                                        "http://localhost:59269/"}));
}

TEST(StatusMenu, QuitTwiceEndsTheLoopOnce) {
  RunningMenu running(false);
  auto& menu = running.menu;
  ASSERT_TRUE(menu.Click("quit"));
  running.Join();  // the loop ended
  EXPECT_FALSE(menu.Quit());
  EXPECT_FALSE(menu.Click("quit"));
  EXPECT_EQ(menu.ExitCount(), 1);
}

TEST(StatusMenu, ConcurrentQuitsSetTheFlagOnce) {
  RunningMenu running(false);
  std::atomic<int> won{0};
  std::vector<std::thread> quitters;
  for (int i = 0; i < 8; ++i) quitters.emplace_back([&] { won += running.menu.Quit() ? 1 : 0; });
  for (auto& t : quitters) t.join();
  running.Join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(running.menu.ExitCount(), 1);
}

TEST(StatusMenu, SigtermActsAsQuit) {
  RunningMenu running(false, /*handle_signals=*/true);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  running.Join();
  EXPECT_EQ(running.menu.ExitCount(), 1);
  EXPECT_FALSE(running.menu.Quit());
}

TEST(StatusMenu, SignalsBlockedByTheProcessStillActAsQuit) {
  // The main routine may block SIGINT and SIGTERM in every thread before it starts any; the
  // menu then takes them synchronously.
  sigset_t quit, old;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &quit, &old), 0);
  {
    RunningMenu running(false, /*handle_signals=*/true);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    running.Join();
    EXPECT_EQ(running.menu.ExitCount(), 1);
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

TEST(StatusMenu, ASignalPendingBeforeTheLoopStartsStillQuits) {
  // A signal sent while the program is still starting waits, blocked, for the menu; the watcher
  // takes it at once, and its "Quit" must not be lost.
  sigset_t quit, old;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &quit, &old), 0);
  for (int i = 0; i < 20; ++i) {  // the race needs no timing: the blocked signal waits
    StatusMenu menu;
    MenuOptions options;
    options.build_mode = "LinuxApp";
    options.handle_signals = true;
    options.open = [](const std::string&) {};
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    std::thread run([&] { menu.Run(options); });
    for (int wait = 0; wait < 100 && menu.ExitCount() == 0; ++wait) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(menu.ExitCount(), 1) << "the pending signal's Quit was lost";
    menu.Quit();  // frees the loop when it was
    run.join();
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

}  // namespace
}  // namespace qvx::platform
