#pragma once
// A small HTTP/1.1 server on plain sockets for the fake service: one request per connection
// ("Connection: close"), bodies by Content-Length, one thread per connection.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace qvx::test {

struct HttpExchange {
  std::string method;
  std::string target;  // as sent: path and query, still escaped
  std::string path;    // target before "?"
  std::string query;   // target after "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::optional<std::string> Header(std::string_view name) const;  // name compared without case
};

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool no_answer = false;                 // close the connection without a word
  std::chrono::milliseconds hang{0};      // wait this long (or until Stop), then close silently
};

class MiniHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpExchange&)>;
  MiniHttpServer() = default;
  ~MiniHttpServer();
  MiniHttpServer(const MiniHttpServer&) = delete;
  MiniHttpServer& operator=(const MiniHttpServer&) = delete;

  // Listens on host:port (0 picks a free port) and serves until Stop().
  base::Status Start(const std::string& host, int port, Handler handler);
  void Stop();
  int port() const { return port_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu_;  // guards workers_
  std::vector<Worker> workers_;
};

}  // namespace qvx::test
