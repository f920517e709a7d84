/*
 * Keeps the process's web server and hub thread in one mutex-guarded state that is never
 * destroyed. Starting builds the parts, stores the router and filters the server refers to, and
 * stores the server itself only once it listens. The lookups hand out borrowed pointers, which
 * stopping the server makes invalid.
 */
#include "web/process_server.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "web/hub.hpp"

namespace qvx::web {

namespace {

struct ProcessState {
  std::mutex mu;  // guards everything below
  std::unique_ptr<Router> router;
  std::unique_ptr<FilterChain> filters;
  std::unique_ptr<Server> server;
  std::jthread hub;
};

ProcessState& State() {
  static ProcessState* state = new ProcessState();  // lives as long as the process
  return *state;
}

}  // namespace

base::Result<int> StartWebServer(int port, const std::function<base::Result<ServerParts>()>& make) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (s.server) return s.server->Port();
  auto parts = make();
  if (!parts) return parts.error();
  s.router = std::make_unique<Router>(std::move(parts->router));
  s.filters = std::make_unique<FilterChain>(std::move(parts->filters));
  // Held locally until the bind succeeds: on failure it is destroyed here, s.server stays null and
  // a later call can try again.
  auto server = std::make_unique<Server>(std::move(parts->options), *s.router, *s.filters);
  server->GetDispatcher().SetFailureHandler(std::move(parts->on_failure));
  auto bound = server->Start(port);
  if (!bound) {
    base::log::Critical(bound.error().message);
    return bound.error();
  }
  s.server = std::move(server);
  base::log::Info("http server Running on http://127.0.0.1:" + std::to_string(*bound));
  return *bound;
}

void StopWebServer() {
  auto& s = State();
  // Moved out under the lock but destroyed after it, so a request still running can call
  // WebServer() meanwhile without a deadlock; it gets nullptr.
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(s.mu);
    server = std::move(s.server);
  }
  server.reset();
}

Server* WebServer() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.server.get();
}

SessionStore* WebSessions() {
  Server* server = WebServer();
  return server ? &server->Sessions() : nullptr;
}

void StartEventHub() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (s.hub.joinable()) return;
  s.hub = std::jthread([](std::stop_token stop) { EventHub().Run(stop); });
}

}  // namespace qvx::web
