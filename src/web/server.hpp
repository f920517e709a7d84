#pragma once
// The local HTTP server: loopback only, HTTP/1.1 with keep-alive. A few threads wait on every
// connection at once; a fixed set of worker threads runs the filters and handlers. A request
// head is judged (Host, filters, route) before its body is read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  // Paths (route patterns) whose requests are refused when they carry an Origin other than
  // the server's own: the download and preview routes, like the event socket.
  std::vector<std::string> same_origin_paths;
  std::chrono::seconds header_timeout{30};  // a new connection's first request head
  std::chrono::seconds idle_timeout{75};    // keep-alive wait for the next request, head included
  std::chrono::seconds read_timeout{60};    // each piece of a body
  // A body keeps coming at body_min_rate bytes a second on average once body_grace has
  // passed; a slower one ends its connection.
  std::chrono::seconds body_grace{10};
  std::uint64_t body_min_rate = 8 * 1024;
  std::chrono::seconds write_timeout{120};
  std::uint64_t memory_budget = 64ull << 20;  // body bytes and file parts one request keeps in memory
  // Body bytes kept in memory by all requests together; beyond it bodies go to files.
  std::uint64_t body_memory_total = 128ull << 20;
  int io_threads = 2;               // threads that wait on the sockets
  int handler_threads = 32;         // threads that run filters and handlers
  int max_websockets = 32;          // upgraded connections at once (each holds a thread)
  // Connections served at once; 0 sizes it from the descriptor limit. When it is reached the
  // connections that have waited longest for a request head or for more of a body are closed
  // to make room for new ones.
  std::size_t max_connections = 0;
};

// What the head of a request led to: an answer already, or the body to read for its route.
struct RequestPlan {
  bool answered = false;           // the answer is made; the body is not read
  std::uint64_t body_limit = 0;    // otherwise: the most body bytes the route takes
  const Route* route = nullptr;
  Params route_params;
  bool session_is_new = false;
  // The filters before routing refused a form request looking for a credential that its body
  // may carry: they run again once the body is read, on the answer as it stood before them.
  bool recheck_filters = false;
  // The route takes no body: the handler answers from the head and a body is never read.
  bool skip_body = false;
  // The body is a form: its parser reads it from a file as well as from memory.
  bool form_body = false;
  Response before_filters;
};

// What the server does with one parsed request, apart from the socket: the Host check, the
// filters, static files, the session, form parsing, routing and the failure handler.
class Dispatcher {
 public:
  Dispatcher(ServerOptions options, Router& router, FilterChain& filters);
  // The head: everything up to the route's body limit. has_body: a body follows;
  // declared_length: its Content-Length (none when chunked).
  RequestPlan ServeHead(Request& request, Response& response, bool has_body,
                        std::optional<std::uint64_t> declared_length);
  // The rest, once the body is in request.body or request.body_file.
  void ServeBody(Request& request, Response& response, RequestPlan& plan);
  // Both, for a request whose body is in place already.
  void Serve(Request& request, Response& response);
  void SetFailureHandler(FailureHandler handler);
  void SetPort(int port) { port_ = port; }
  int Port() const { return port_; }
  SessionStore& Sessions() { return sessions_; }
  const ServerOptions& Options() const { return options_; }
  // Whether the Origin header value is the server's own page.
  bool OriginAllowed(std::string_view origin) const;

 private:
  bool HostAllowed(std::string_view host) const;
  RequestPlan Head(Request& request, Response& response, bool has_body, std::optional<std::uint64_t> declared_length);
  void Body(Request& request, Response& response, RequestPlan& plan);
  void KeepNewSession(const Request& request, Response& response, const RequestPlan& plan);
  // Files of `dir` under the path prefix; in dev mode a folder answers with a listing.
  void ServeStatic(const Request& request, Response& response, std::string_view prefix, const std::string& dir);
  // Runs one step of a request; a failure is reported and answered 500.
  template <class Step>
  bool Guard(Request& request, Response& response, Step&& step);

  ServerOptions options_;
  Router& router_;
  FilterChain& filters_;
  std::vector<PathPattern> same_origin_;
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
  // Stops accepting, closes the connections, waits for running handlers (and event
  // sockets, which it closes) and then for the threads.
  void Stop();
  int Port() const;
  Dispatcher& GetDispatcher();
  SessionStore& Sessions() { return GetDispatcher().Sessions(); }

  struct Impl;  // opaque: the connections of server.cpp reach it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvx::web
