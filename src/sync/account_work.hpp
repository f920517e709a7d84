#pragma once
// What synchronisation keeps for one account while the process runs, in one place: its pool
// of logged-in IMAP connections with the pause after a refused login, the lock of its folder
// runs, its background folder runs (a few at once), and its IDLE watches with their restart
// pauses and the threads they run on. Not for other rooms.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/task_group.hpp"
#include "sync/sync.hpp"

namespace qvx::sync::internal {

// What the pool's own functions know of the account (defined with the pool).
struct PoolContext;

// The pool and what it was made with; empty when the account has none.
struct PoolSlot {
  std::shared_ptr<ImapPool> pool;
  std::shared_ptr<PoolContext> context;
};

// The pause after the server refused the account's stored credentials (the rules live with
// the connections).
struct LoginRefusal {
  std::size_t credentials = 0;  // digest of the settings refused
  std::chrono::steady_clock::time_point next_try;
  std::chrono::steady_clock::duration pause{};
  std::uint64_t round = 0;  // raised for every try let through after a pause
  bool trying = false;      // that try has not been refused yet
};

class AccountWork {
 public:
  // Background folder runs of one account that may run at once: bounded so that an IDLE
  // watch and a user action always find a free pool slot.
  static constexpr std::size_t kBackgroundRuns = 3;

  explicit AccountWork(std::int64_t account_id);
  AccountWork(const AccountWork&) = delete;
  AccountWork& operator=(const AccountWork&) = delete;

  std::int64_t Id() const { return id_; }

  // ---- Connections ----
  // The account's pool; made by `make` when there is none, under the account's lock, so two
  // callers always share one. `made` tells which of the two happened.
  std::shared_ptr<ImapPool> Pool(const std::function<PoolSlot()>& make, bool* made);
  // Takes the pool away (empty when there was none); the next caller makes a new one.
  PoolSlot TakePool();
  bool HasPool() const;
  // Runs fn with the account's login refusal (empty while there is none) under the account's
  // lock, so a check and its change are one step.
  template <class F>
  auto WithLoginRefusal(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(refusal_);
  }

  // ---- Folder runs ----
  // Serialises the account's folder runs (a second one waits). Recursive: a run's closing
  // counter refresh may hand over to the lighter run on the same thread.
  std::shared_ptr<std::recursive_mutex> SyncLock() const { return sync_lock_; }
  // Background folder runs, at most kBackgroundRuns at once, the rest in arrival order.
  base::TaskGroup& Background() { return background_; }

  // ---- IDLE watches ----
  // Registers the folder's watch; false when the folder is watched already.
  bool AddWatch(const std::string& full_name, std::shared_ptr<std::stop_source> stop);
  // Stops the folder's watch and forgets it, when it is still the one `stop` belongs to.
  void StopWatch(const std::string& full_name, const std::shared_ptr<std::stop_source>& stop);
  void StopAllWatches();
  bool Watching(const std::string& full_name) const;
  // The names the watches are known by: "<account id>_<folder full name>".
  std::vector<std::string> WatchKeys() const;
  // The pause before the folder's watch starts again after it ended having run for `ran`:
  // `first` after a steady run (or the first time), doubling with each quick end up to `most`.
  using Duration = std::chrono::steady_clock::duration;
  using Millis = std::chrono::milliseconds;
  Millis NextRestartPause(const std::string& full_name, Duration ran, Millis first, Duration steady, Millis most);
  void ForgetRestartPauses();
  // The threads watches and their restarts run on.
  base::TaskGroup& WatchThreads() { return watch_threads_; }

 private:
  std::string Key(const std::string& full_name) const;
  // Stops and removes a watch; caller holds mu_.
  void StopWatchLocked(std::map<std::string, std::shared_ptr<std::stop_source>>::iterator it);

  const std::int64_t id_;
  const std::shared_ptr<std::recursive_mutex> sync_lock_;
  mutable std::mutex mu_;  // guards pool_, refusal_, watches_ and pauses_
  PoolSlot pool_;
  std::optional<LoginRefusal> refusal_;
  std::map<std::string, std::shared_ptr<std::stop_source>> watches_;  // by folder full name
  std::map<std::string, std::chrono::milliseconds> pauses_;           // by folder full name
  base::TaskGroup background_;
  base::TaskGroup watch_threads_;
};

// The account's owner, made on first use. Owners live as long as the process, so the
// reference stays valid (an account removed keeps an empty one).
AccountWork& WorkOf(std::int64_t account_id);
// Every owner made so far, in account order; `fn` runs outside the registry's lock.
void ForEachAccountWork(const std::function<void(AccountWork&)>& fn);
// Waits until the named group of every account is idle at once (work of one account may start
// work of another).
void WaitForEveryAccount(const std::function<base::TaskGroup&(AccountWork&)>& group);

}  // namespace qvx::sync::internal
