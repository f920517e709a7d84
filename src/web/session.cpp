#include "web/session.hpp"

#include <condition_variable>

#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "web/http.hpp"

namespace qvx::web {

void Session::Set(const std::string& key, std::any value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
}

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

std::shared_ptr<Session> SessionStore::Start(const Request& request, Response& response) {
  const std::string id = request.Cookie(settings_.cookie_name);
  std::lock_guard lock(mu_);
  if (!id.empty()) {
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      it->second.last_access = Clock::now();
      return it->second.session;
    }
  }
  // A new id even when the browser named one: ids are never chosen by the client.
  std::string new_id = base::HexEncode(base::SecureRandomBytes(16));
  auto session = std::make_shared<Session>(new_id);
  sessions_[new_id] = Entry{session, Clock::now()};
  if (settings_.set_cookie)
    response.headers.Add("Set-Cookie", settings_.cookie_name + "=" + new_id + "; Path=/; HttpOnly");
  return session;
}

std::shared_ptr<Session> SessionStore::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.session;
}

std::vector<std::shared_ptr<Session>> SessionStore::All() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (auto& [id, e] : sessions_) out.push_back(e.session);
  return out;
}

std::size_t SessionStore::CollectIdle(Clock::time_point now) {
  std::lock_guard lock(mu_);
  return std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.last_access > settings_.max_idle; });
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
      cv.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) break;
      CollectIdle();
    }
  });
}

}  // namespace qvx::web
