#pragma once
// A bounded pool of logged-in connections for one mail account. Borrowers take a
// connection with Get() and give it back by Close() of the borrowed handle (or by dropping
// the handle): exactly once on every path. The pool sends no command itself except LOGOUT
// of a connection that may not be kept; otherwise it only closes connections.
//
// Client must offer Close() (drop the connection without LOGOUT) and Logout().
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"
#include "net/imap_client.hpp"
#include "net/network_stop.hpp"

namespace qvx::net {

// The error of a borrow that found the pool at its limit, without waiting.
inline base::Error ErrPoolExhausted() { return base::MakeError("imapPool: connection pool exhausted", base::ErrorKind::kPoolExhausted); }

template <class Client>
class Pool;

// A borrowed connection. Move-only; returns its client to the pool on Close() or, at the
// latest, when destroyed.
template <class Client>
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<Pool<Client>> pool, std::unique_ptr<Client> client)
      : P_(std::move(pool)), C_(std::move(client)) {}
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
      (void)Close();
      P_ = std::move(other.P_);
      C_ = std::move(other.C_);
    }
    return *this;
  }
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() { (void)Close(); }

  // Returns the connection to its pool. Later calls do nothing; the client must not be
  // used afterwards. The error is always empty.
  base::Status Close() {
    if (P_ && C_) P_->Return(std::move(C_));
    P_.reset();
    C_.reset();
    return {};
  }

  Client* C() const { return C_.get(); }
  Client* operator->() const { return C_.get(); }
  Client& operator*() const { return *C_; }
  const std::shared_ptr<Pool<Client>>& P() const { return P_; }
  explicit operator bool() const { return C_ != nullptr; }

 private:
  std::shared_ptr<Pool<Client>> P_;
  std::unique_ptr<Client> C_;
};

template <class Client>
class Pool : public std::enable_shared_from_this<Pool<Client>> {
 public:
  using Clock = std::chrono::system_clock;
  using DialFunc = std::function<base::Result<std::unique_ptr<Client>>()>;
  using TestOnBorrowFunc = std::function<base::Status(Client&, Clock::time_point)>;
  using TestStateFunc = std::function<base::Status(Client&)>;

  // Pools live in shared pointers: a borrowed connection keeps its pool alive.
  static std::shared_ptr<Pool> Make() { return std::shared_ptr<Pool>(new Pool()); }

  // Configuration: set before the first Get().
  DialFunc Dial;                  // opens a new connection and logs it in
  TestOnBorrowFunc TestOnBorrow;  // vets an idle connection before it is handed out; empty: accept
  TestStateFunc TestState;        // decides at return whether it is kept; empty: keep
  int MaxIdle = 0;                // most idle connections kept
  int MaxActive = 0;              // most open connections, borrowed and idle; 0: no limit
  std::chrono::seconds IdleTimeout{0};  // idle longer than this: closed before a borrow; 0: never
  bool Wait = false;              // at MaxActive, wait for a return instead of failing
  // The longest wait for a return; afterwards the borrow fails with kind "timeout".
  std::chrono::milliseconds WaitTimeout{std::chrono::minutes(5)};
  std::string EmailAddress;       // leads every log line
  std::function<Clock::time_point()> nowFunc = [] { return Clock::now(); };

  base::Result<PooledConnection<Client>> Get() {
    auto client = get();
    if (!client) return client.error();
    return PooledConnection<Client>(this->shared_from_this(), std::move(*client));
  }

  int ActiveCount() const {
    std::lock_guard lock(mu_);
    return active_;
  }
  int IdleCount() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(idle_.size());
  }

 private:
  friend class PooledConnection<Client>;
  struct idleConn {
    std::unique_ptr<Client> c;
    Clock::time_point t;
  };

  Pool() = default;

  std::string Prefix() const { return EmailAddress + "::"; }

  // Called with mu_ held.
  void Release() {
    if (active_ > 0) --active_;
    cond_.notify_one();
  }

  base::Result<std::unique_ptr<Client>> get() {
    // Wakes a wait for a free connection when the borrower's work is stopped. Made before the
    // lock is taken: it runs at once when the stop came already.
    StopWaker waker([this] {
      std::lock_guard wake(mu_);
      cond_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (IdleTimeout.count() > 0) {
      for (std::size_t n = idle_.size(); n > 0 && !idle_.empty(); --n) {
        if (idle_.back().t + IdleTimeout > nowFunc()) break;
        std::unique_ptr<Client> stale = std::move(idle_.back().c);
        idle_.pop_back();
        Release();
        lock.unlock();
        stale->Close();
        lock.lock();
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + WaitTimeout;
    for (;;) {
      for (std::size_t n = idle_.size(); n > 0 && !idle_.empty(); --n) {
        idleConn entry = std::move(idle_.front());
        idle_.pop_front();
        lock.unlock();
        base::Status ok;
        if (TestOnBorrow) ok = TestOnBorrow(*entry.c, entry.t);
        if (ok) {
          base::log::Error(Prefix(), "Reusing idle connection");
          return std::move(entry.c);
        }
        entry.c->Close();
        lock.lock();
        Release();
      }
      if (MaxActive == 0 || active_ < MaxActive) {
        ++active_;
        lock.unlock();
        auto client = Dial();
        if (client) return client;
        base::log::Error(Prefix(), "Dial failed.", client.error().message);
        lock.lock();
        Release();
        return client.error();
      }
      if (!Wait) {
        lock.unlock();
        base::log::Error(Prefix(), "imapPool is exhausted");
        return ErrPoolExhausted();
      }
      // Bounded: one silent server must not pin every borrowing thread for ever. A stop of the
      // borrower's work (or of all network calls) ends the wait at once.
      if (NetworkCallStopped()) {
        lock.unlock();
        base::log::Error(Prefix(), "imapPool wait stopped");
        return base::MakeError("imapPool: waiting for a free connection stopped", base::ErrorKind::kInterrupted);
      }
      if (cond_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          !(MaxActive == 0 || active_ < MaxActive)) {
        lock.unlock();
        base::log::Error(Prefix(), "imapPool is exhausted");
        return base::MakeError("imapPool: timed out waiting for a free connection", base::ErrorKind::kTimeout);
      }
    }
  }

  // Return of a borrowed client (Close of the borrowed connection).
  void Return(std::unique_ptr<Client> client) {
    base::Status keep;
    if (TestState) keep = TestState(*client);
    if (keep) {
      base::log::Info(Prefix(), "storing imap connection in the pool on close.");
      put(std::move(client));
      return;
    }
    (void)client->Logout();  // its outcome does not matter: the client goes
    client.reset();
    std::lock_guard lock(mu_);
    Release();
  }

  void put(std::unique_ptr<Client> client) {
    base::log::Error(Prefix(), "reuse the client?", true);
    std::unique_lock lock(mu_);
    idle_.push_front({std::move(client), nowFunc()});
    std::unique_ptr<Client> overflow;
    if (static_cast<int>(idle_.size()) > MaxIdle) {
      overflow = std::move(idle_.back().c);
      idle_.pop_back();
      Release();
    } else {
      cond_.notify_one();
    }
    lock.unlock();
    if (overflow) overflow->Close();
  }

  mutable std::mutex mu_;  // guards active_, idle_ and the waits on cond_
  std::condition_variable cond_;
  int active_ = 0;
  std::list<idleConn> idle_;  // newest at the front
};

using ImapPool = Pool<imap::ImapClient>;
using ImapPooledConnection = PooledConnection<imap::ImapClient>;

}  // namespace qvx::net
