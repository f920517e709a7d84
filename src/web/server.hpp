#pragma once
// The local HTTP server: loopback only, HTTP/1.1 with keep-alive, one thread per connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "web/http.hpp"
#include "web/router.hpp"
#include "web/session.hpp"

namespace qvx::web {

// Called once for a handler that failed: the failure text and the call stack (one
// "file:line" per frame).
using FailureHandler =
    std::function<void(const Request&, const std::string& failure, const std::vector<std::string>& stack)>;

struct ServerOptions {
  std::string static_dir;          // served under "/static/"
  std::string swagger_dir;         // served under "/swagger/", dev mode only
  SessionSettings sessions;
  bool dev_mode = false;
  std::string server_name;         // "Server" header, dev mode only
  std::chrono::seconds idle_timeout{75};    // keep-alive wait for the next request
  std::chrono::seconds read_timeout{60};    // for a request head and each piece of a body
  std::chrono::seconds write_timeout{120};
  std::uint64_t body_limit = 1ull << 30;    // larger bodies are refused with 413
  std::uint64_t memory_budget = 64ull << 20;  // body bytes and file parts kept in memory
};

// What the server does with one parsed request, apart from the socket: the Host check, the
// filters, static files, the session, form parsing, routing and the failure handler.
class Dispatcher {
 public:
  Dispatcher(ServerOptions options, Router& router, FilterChain& filters);
  void Serve(Request& request, Response& response);
  void SetFailureHandler(FailureHandler handler);
  void SetPort(int port) { port_ = port; }
  int Port() const { return port_; }
  SessionStore& Sessions() { return sessions_; }
  const ServerOptions& Options() const { return options_; }

 private:
  bool HostAllowed(std::string_view host) const;
  // Files of `dir` under the path prefix; in dev mode a folder answers with a listing.
  void ServeStatic(const Request& request, Response& response, std::string_view prefix, const std::string& dir);
  void RunHandler(const Handler& handler, Request& request, Response& response);

  ServerOptions options_;
  Router& router_;
  FilterChain& filters_;
  SessionStore sessions_;
  std::mutex failure_mu_;  // guards on_failure_
  FailureHandler on_failure_;
  int port_ = 0;
};

class Server {
 public:
  Server(ServerOptions options, Router& router, FilterChain& filters);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and serves on a thread of its own. Returns
  // the bound port.
  base::Result<int> Start(int port);
  // Stops accepting; connections in progress end on their own.
  void Stop();
  int Port() const;
  Dispatcher& GetDispatcher();
  SessionStore& Sessions() { return GetDispatcher().Sessions(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvx::web
