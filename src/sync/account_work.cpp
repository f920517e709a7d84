/*
 * Keeps one AccountWork per account id in a process-wide registry and implements the state each
 * one guards: its pool slot, its IDLE watches and their restart pauses. WorkOf makes or finds an
 * owner under the registry's lock, and each owner then uses its own mu_, so accounts don't block
 * one another. Watches go in through AddWatch and leave through StopWatchLocked, which signals the
 * stop source before dropping it.
 */
#include "sync/account_work.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace qvx::sync::internal {

namespace log = base::log;

AccountWork::AccountWork(std::int64_t account_id)
    : id_(account_id),
      sync_lock_(std::make_shared<std::recursive_mutex>()),
      background_("background folder sync", kBackgroundRuns),
      watch_threads_("imap idle watch") {}

std::shared_ptr<ImapPool> AccountWork::Pool(const std::function<PoolSlot()>& make, bool* made) {
  std::lock_guard lock(mu_);
  *made = !pool_.pool;
  // Runs with mu_ held, and mu_ is not recursive, so make must not call back into a locking method
  // of this object.
  if (*made) pool_ = make();
  return pool_.pool;
}

PoolSlot AccountWork::TakePool() {
  std::lock_guard lock(mu_);
  // Leaves an empty slot behind and hands the old references to the caller, so a pool that dies
  // with them is closed outside mu_.
  return std::exchange(pool_, PoolSlot{});
}

bool AccountWork::HasPool() const {
  std::lock_guard lock(mu_);
  return pool_.pool != nullptr;
}

std::string AccountWork::Key(const std::string& full_name) const { return std::to_string(id_) + "_" + full_name; }

bool AccountWork::AddWatch(const std::string& full_name, std::shared_ptr<std::stop_source> stop) {
  std::lock_guard lock(mu_);
  if (watches_.count(full_name)) return false;
  log::Info("InsertEmailAccountImapIdleConnection.Exec for ", Key(full_name));
  watches_.emplace(full_name, std::move(stop));
  return true;
}

void AccountWork::StopWatchLocked(std::map<std::string, std::shared_ptr<std::stop_source>>::iterator it) {
  log::Info("DeleteEmailAccountImapIdleConnection.Exec for ", Key(it->first));
  // Stop callbacks run on this thread inside request_stop, with mu_ still held, so they must not
  // call this object's locking methods.
  it->second->request_stop();
  watches_.erase(it);
}

void AccountWork::StopWatch(const std::string& full_name, const std::shared_ptr<std::stop_source>& stop) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(full_name);
  // Comparing the pointer keeps a late call for an ended watch from stopping a newer one on the
  // same folder.
  if (it != watches_.end() && it->second == stop) StopWatchLocked(it);
}

void AccountWork::StopAllWatches() {
  std::lock_guard lock(mu_);
  while (!watches_.empty()) StopWatchLocked(watches_.begin());
}

bool AccountWork::Watching(const std::string& full_name) const {
  std::lock_guard lock(mu_);
  return watches_.count(full_name) > 0;
}

std::vector<std::string> AccountWork::WatchKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [full_name, stop] : watches_) keys.push_back(Key(full_name));
  return keys;
}

AccountWork::Millis AccountWork::NextRestartPause(const std::string& full_name, Duration ran, Millis first,
                                                  Duration steady, Millis most) {
  std::lock_guard lock(mu_);
  auto& p = pauses_[full_name];
  // A zero count marks an entry just created by the lookup above. With first 5 s and most 60 s,
  // quick ends give 5, 10, 20, 40, 60, 60.
  if (p.count() == 0 || ran >= steady) p = first;
  const auto pause = p;
  p = std::min<std::chrono::milliseconds>(p * 2, most);
  return pause;
}

void AccountWork::ForgetRestartPauses() {
  std::lock_guard lock(mu_);
  pauses_.clear();
}

namespace {

std::mutex g_accounts_mu;  // guards g_accounts
// Owners are never removed: threads of theirs may still run after an account is gone.
std::map<std::int64_t, std::unique_ptr<AccountWork>>& g_accounts =
    *new std::map<std::int64_t, std::unique_ptr<AccountWork>>();

}  // namespace

AccountWork& WorkOf(std::int64_t account_id) {
  std::lock_guard lock(g_accounts_mu);
  auto& work = g_accounts[account_id];
  if (!work) work = std::make_unique<AccountWork>(account_id);
  return *work;
}

void ForEachAccountWork(const std::function<void(AccountWork&)>& fn) {
  // Copying the pointers lets fn call WorkOf without deadlock; owners made meanwhile are not
  // visited in this pass.
  std::vector<AccountWork*> all;
  {
    std::lock_guard lock(g_accounts_mu);
    for (auto& [id, work] : g_accounts) all.push_back(work.get());
  }
  for (AccountWork* work : all) fn(*work);
}

void WaitForEveryAccount(const std::function<base::TaskGroup&(AccountWork&)>& group) {
  // One pass is not enough: if B's task queues work for A after A was waited on, only another pass
  // sees it. The loop ends after a pass that found nothing pending.
  for (bool busy = true; busy;) {
    busy = false;
    ForEachAccountWork([&](AccountWork& work) {
      base::TaskGroup& g = group(work);
      if (g.Pending() > 0) busy = true;  // look at all of them again once this one is done
      g.Wait();
    });
  }
}

}  // namespace qvx::sync::internal
