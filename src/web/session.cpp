/*
 * Keeps sessions in a list ordered by last use, with a map from id to list position so that a
 * cookie lookup needs no scan. A request goes through Resume, which finds its session or makes one
 * outside the store; Keep then inserts a new one, evicting first if the store is full. Both
 * structures change together under the store's lock. That lock may be held while a session's own
 * lock is taken, never the reverse.
 */
#include "web/session.hpp"

#include <condition_variable>
#include <iterator>

#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "web/http.hpp"

namespace qvx::web {

void Session::Set(const std::string& key, std::any value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
}

// Returns a copy made under the lock, so a later Set or Delete doesn't affect it; a missing key
// gives an empty any.
std::any Session::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? std::any{} : it->second;
}

void Session::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  values_.erase(key);
}

void Session::Clear() {
  std::lock_guard lock(mu_);
  values_.clear();
}

SessionStore::SessionStore(SessionSettings settings) : settings_(std::move(settings)) {}

SessionStore::~SessionStore() {
  if (cleanup_.joinable()) {
    cleanup_.request_stop();
    cleanup_.join();
  }
}

bool Session::Empty() const {
  std::lock_guard lock(mu_);
  return values_.empty();
}

std::shared_ptr<Session> SessionStore::Start(const Request& request, Response& response) {
  bool is_new = false;
  auto session = Resume(request, is_new);
  if (is_new) Keep(session, response);
  return session;
}

std::shared_ptr<Session> SessionStore::Resume(const Request& request, bool& is_new) {
  const std::string id = request.Cookie(settings_.cookie_name);
  if (!id.empty()) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      it->second->last_access = Clock::now();
      // Splicing moves the node without invalidating the iterator held in the map, and keeps the
      // list sorted by last_access, which CollectIdle relies on.
      order_.splice(order_.begin(), order_, it->second);
      is_new = false;
      return it->second->session;
    }
  }
  // A new id even when the browser named one: ids are never chosen by the client.
  is_new = true;
  return std::make_shared<Session>(base::HexEncode(base::SecureRandomBytes(16)));
}

void SessionStore::Keep(const std::shared_ptr<Session>& session, Response& response) {
  {
    std::lock_guard lock(mu_);
    // A session already stored gets no second entry and no second cookie.
    if (sessions_.contains(session->Id())) return;
    MakeRoom();
    order_.push_front(Entry{session, Clock::now()});
    sessions_[session->Id()] = order_.begin();
  }
  if (settings_.set_cookie)
    response.headers.Add("Set-Cookie", settings_.cookie_name + "=" + session->Id() + "; Path=/; HttpOnly; SameSite=Strict");
}

void SessionStore::MakeRoom() {
  if (settings_.max_sessions == 0) return;
  // Leaves a free place for the caller's insert: with a limit of 10000 and 10000 held, one goes.
  while (sessions_.size() >= settings_.max_sessions && !order_.empty()) {
    // Among the least recently used, one that holds nothing goes first: a page that makes
    // the browser start sessions by the thousand must not push out the user's sign-in.
    auto victim = std::prev(order_.end());
    auto probe = victim;
    // Looks at no more than 64 entries from the oldest end, which bounds the time under the lock;
    // if none is empty, the oldest goes.
    for (int i = 0; i < 64; ++i) {
      if (probe->session->Empty()) {
        victim = probe;
        break;
      }
      if (probe == order_.begin()) break;
      --probe;
    }
    // The map entry goes first, since its key is read from the list node.
    sessions_.erase(victim->session->Id());
    order_.erase(victim);
  }
}

// Doesn't count as a use: last_access and the order stay as they are.
std::shared_ptr<Session> SessionStore::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second->session;
}

std::vector<std::shared_ptr<Session>> SessionStore::All() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (auto& e : order_) out.push_back(e.session);
  return out;
}

std::size_t SessionStore::CollectIdle(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::size_t dropped = 0;
  // Oldest last: stop at the first one still in use.
  while (!order_.empty() && now - order_.back().last_access > settings_.max_idle) {
    sessions_.erase(order_.back().session->Id());
    order_.pop_back();
    ++dropped;
  }
  return dropped;
}

std::size_t SessionStore::Size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void SessionStore::StartCleanup() {
  if (cleanup_.joinable()) return;
  auto period = settings_.gc_period.count() > 0 ? settings_.gc_period
                                                : std::chrono::duration_cast<std::chrono::milliseconds>(settings_.max_idle);
  cleanup_ = std::jthread([this, period](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      // The predicate is always false, so the wait ends only after a full period or at once on a
      // stop request.
      cv.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) break;
      CollectIdle();
    }
  });
}

}  // namespace qvx::web
