/*
 * Accepts connections on one thread and answers each on a thread of its own, which reads a single
 * request, passes it to the handler and closes the socket. Start must store the handler and open
 * the socket before the accepting thread exists, since the threads then read both without a lock.
 * A shared stop flag ends the accept loop and cuts short silent holds, while the list of workers
 * has its own mutex. Stop joins the acceptor first and the workers after it, so no thread outlives
 * the server.
 */
#include "mini_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace qvx::test {
namespace {

// Tested before each further read, so the buffered head can pass the limit by up to one 16384-byte
// read.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
// Applies to each wait for bytes, not to the request as a whole.
constexpr int kReadTimeoutMs = 15000;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Also true when the peer has hung up or the socket failed; the recv or accept that follows then
// reports it. A timeout and a poll error both give false.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// send may take only part of the data, so the loop drops what went out and goes on. MSG_NOSIGNAL
// turns a closed peer into an error return; otherwise SIGPIPE could end the whole test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The first match wins when a header is repeated.
std::optional<std::string> HttpExchange::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualsFold(key, name)) return value;
  }
  return std::nullopt;
}

MiniHttpServer::~MiniHttpServer() { Stop(); }

base::Status MiniHttpServer::Start(const std::string& host, int port, Handler handler) {
  handler_ = std::move(handler);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return base::MakeError(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return base::MakeError("bad listen address " + host);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    // Saved before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return base::MakeError("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  // With port 0 the system picks the port, so the real number has to be read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Reset so that a server can be started again after Stop.
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void MiniHttpServer::Stop() {
  // Makes a second Stop harmless, such as the destructor's after an explicit one.
  if (listen_fd_ < 0) return;
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mu_);
    // Taken out under the lock but joined outside it. The acceptor is gone by now, so no worker
    // can be added after the swap.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

void MiniHttpServer::AcceptLoop() {
  while (!stopping_) {
    // The short wait lets the loop notice stopping_ within about 50 ms when nobody connects.
    if (!WaitReadable(listen_fd_, 50)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(workers_mu_);
    // Finished connections are joined here, so a long-running fake does not pile them up.
    std::erase_if(workers_, [](Worker& w) {
      // done is set as the thread's last step, so joining here hardly holds up the acceptor.
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // Worker entries move when the vector grows or shrinks, so the flag lives on the heap and the
    // thread keeps its own share of it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          Serve(fd);
                          done->store(true);
                        }),
                        done});
  }
}

// Owns fd and closes it on each way out. A peer that stalls or leaves before the request is
// complete gets no answer.
void MiniHttpServer::Serve(int fd) {
  std::string data;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  auto read_more = [&]() -> bool {
    if (!WaitReadable(fd, kReadTimeoutMs)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  // A read may bring part of the head, or the head together with the start of the body; data keeps
  // it all.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead || !read_more()) {
      ::close(fd);
      return;
    }
  }
  HttpExchange ex;
  const std::string head = data.substr(0, head_end);
  auto lines = base::Split(head, "\r\n");
  auto request_line = base::Split(lines.empty() ? "" : lines[0], " ");
  HttpAnswer answer;
  bool bad = request_line.size() != 3;
  if (!bad) {
    ex.method = request_line[0];
    ex.target = request_line[1];
    const auto q = ex.target.find('?');
    // Without "?" q is npos and substr takes the whole target. "/a?b=1" gives path "/a" and query
    // "b=1".
    ex.path = ex.target.substr(0, q);
    ex.query = q == std::string::npos ? "" : ex.target.substr(q + 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // Only the first colon separates, so "Host: localhost:8787" keeps its port in the value.
      const auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      ex.headers.emplace_back(std::string(base::TrimSpace(std::string_view(lines[i]).substr(0, colon))),
                              std::string(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
    }
    std::size_t length = 0;
    if (auto cl = ex.Header("Content-Length")) {
      try {
        // Throws on text that is no number or too large, which becomes a 400.
        length = std::stoull(*cl);
      } catch (...) {
        bad = true;
      }
    } else if (ex.Header("Transfer-Encoding")) {
      answer = {411, "text/plain", "chunked bodies are not supported\n"};
    }
    if (length > kMaxBody) bad = true;
    // What remains after the blank line is the start of the body, so only the missing bytes are
    // read below.
    data.erase(0, head_end + 4);
    while (!bad && data.size() < length) {
      if (!read_more()) {
        ::close(fd);
        return;
      }
    }
    if (!bad) ex.body = data.substr(0, length);
  }
  // 200 is HttpAnswer's default, so any other status here means the request was already refused
  // and the handler must not run.
  const bool refused = answer.status != 200;  // 411 set above
  if (bad) answer = {400, "text/plain", "bad request\n"};
  else if (!refused) answer = handler_(ex);

  // A hang takes precedence over no_answer and status. Sleeping in 20 ms steps keeps Stop from
  // waiting out a long one.
  if (answer.hang.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + answer.hang;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    return;
  }
  if (answer.no_answer) {
    ::close(fd);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
  // These two statuses never carry a body, so one set by the handler is dropped along with its
  // headers.
  const bool bodiless = answer.status == 204 || answer.status == 304;
  if (!bodiless) {
    if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!bodiless) out += answer.body;
  SendAll(fd, out);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace qvx::test
