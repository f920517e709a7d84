#pragma once
// In-memory web sessions: one per browser, found by the session cookie, dropped by a
// clean-up pass once idle for longer than the configured lifetime. A request without a live
// session gets a fresh one that enters the store (and sets the cookie) only when something
// is stored in it or the entry page is served, so cookie-less requests cost nothing here;
// the store holds a bounded number and pushes out the least recently used beyond it.
#include <any>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qvx::web {

struct Request;
struct Response;

class Session {
 public:
  explicit Session(std::string id) : id_(std::move(id)) {}
  const std::string& Id() const { return id_; }

  void Set(const std::string& key, std::any value);
  std::any Get(const std::string& key) const;
  template <class T>
  std::optional<T> GetAs(const std::string& key) const {
    std::any v = Get(key);
    if (const T* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
  }
  void Delete(const std::string& key);
  void Clear();
  bool Empty() const;

 private:
  const std::string id_;
  mutable std::mutex mu_;  // guards values_
  std::map<std::string, std::any> values_;
};

struct SessionSettings {
  bool enabled = true;
  bool set_cookie = true;
  std::string cookie_name = "qvxsessionid";
  std::chrono::seconds max_idle{3600};
  // How often the clean-up pass runs; the idle limit when zero.
  std::chrono::milliseconds gc_period{0};
  // Most sessions held at once (about 330 bytes each).
  std::size_t max_sessions = 10000;
  // Paths whose successful answer begins a session even with nothing stored in it yet: the
  // entry page, so that the interface's later requests share one session.
  std::vector<std::string> start_paths = {"/"};
};

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SessionStore(SessionSettings settings);
  ~SessionStore();

  // Finds the request's session by its cookie or starts a new one (and sets the cookie on
  // the answer). A cookie naming no live session starts a new session with a new id.
  std::shared_ptr<Session> Start(const Request& request, Response& response);
  // The session the request's cookie names, or a new one that is not stored yet (is_new).
  std::shared_ptr<Session> Resume(const Request& request, bool& is_new);
  // Stores a session that Resume made and sets its cookie on the answer.
  void Keep(const std::shared_ptr<Session>& session, Response& response);
  std::shared_ptr<Session> Find(const std::string& id);
  // Every live session (logout and account deletion clear keys in all of them).
  std::vector<std::shared_ptr<Session>> All();
  // Drops the sessions idle for longer than the limit; returns how many.
  std::size_t CollectIdle(Clock::time_point now = Clock::now());
  std::size_t Size();
  // Runs the clean-up pass on a thread of its own until the store is destroyed.
  void StartCleanup();
  const SessionSettings& Settings() const { return settings_; }

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    Clock::time_point last_access;
  };
  using Order = std::list<Entry>;  // most recently used first
  void MakeRoom();                 // mu_ held
  SessionSettings settings_;
  std::mutex mu_;  // guards order_ and sessions_
  Order order_;
  std::unordered_map<std::string, Order::iterator> sessions_;
  std::jthread cleanup_;
};

}  // namespace qvx::web
