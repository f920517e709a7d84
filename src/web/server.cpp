// The only file that speaks HTTP and websocket on the wire (Boost.Beast). Each connection
// gets a thread of its own with a private io_context; operations are asynchronous only so
// that every read and write has a deadline.
#include "web/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "web/form.hpp"
#include "web/hub.hpp"
#include "web/ws_stream.hpp"

namespace qvx::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace log = base::log;

namespace {

// Starts one asynchronous operation and runs the connection's io_context until it is done.
template <class Initiate>
beast::error_code RunIo(asio::io_context& ioc, Initiate&& initiate) {
  beast::error_code result;
  bool done = false;
  initiate([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  ioc.poll();  // the cancelled deadline timer's handler
  return done ? result : beast::error_code(asio::error::operation_aborted);
}

// The request body: in memory up to the budget, then in a private temporary file.
class BodySink {
 public:
  explicit BodySink(std::uint64_t budget) : budget_(budget) {}
  ~BodySink() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Status Append(const char* data, std::size_t n) {
    if (!file_ && memory_.size() + n <= budget_) {
      memory_.append(data, n);
      return {};
    }
    if (!file_) {
      auto dir = base::PrivateTempDir();
      if (!dir) return dir.error();
      std::string path = base::JoinPath(*dir, "body-" + base::HexEncode(base::SecureRandomBytes(12)));
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ < 0) return base::MakeError("cannot create a temporary file for the request body");
      file_ = std::make_shared<TempFile>(path);
      if (auto st = WriteAll(memory_.data(), memory_.size()); !st) return st;
      memory_.clear();
      memory_.shrink_to_fit();
    }
    return WriteAll(data, n);
  }
  void MoveInto(Request& request) {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    request.body = std::move(memory_);
    request.body_file = std::move(file_);
  }

 private:
  base::Status WriteAll(const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::MakeError("cannot write the request body to a temporary file");
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }
  std::uint64_t budget_;
  std::string memory_;
  std::shared_ptr<TempFile> file_;
  int fd_ = -1;
};

// The socket's outgoing messages wait in its own queue and are written one after another on
// the connection's thread, beside the read loop; callers only queue and never wait.
class WsConnection final : public WebSocketConnection, public std::enable_shared_from_this<WsConnection> {
 public:
  // `server_name` goes in the handshake answer's "Server" field; empty leaves the field out.
  WsConnection(std::shared_ptr<asio::io_context> ioc, beast::tcp_stream&& stream, std::string server_name)
      : ioc_(std::move(ioc)), ws_(std::move(stream), server_name.empty()), server_name_(std::move(server_name)) {}

  template <class Req>
  beast::error_code Accept(const Req& request) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = std::chrono::seconds(300);
    t.keep_alive_pings = true;
    ws_.set_option(t);
    if (!server_name_.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [name = server_name_](websocket::response_type& answer) { answer.set(http::field::server, name); }));
    }
    ws_.read_message_max(64 * 1024);
    ws_.write_buffer_bytes(1024);
    return RunIo(*ioc_, [&](auto handler) { ws_.async_accept(request, std::move(handler)); });
  }

  bool Send(std::shared_ptr<const std::string> text, const OutboxLimit& limit) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (!outbox_.empty() &&
        (outbox_.size() >= limit.messages || outbox_bytes_ + text->size() > limit.bytes))
      return false;
    outbox_bytes_ += text->size();
    outbox_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      // Handlers left in the io_context hold no strong reference: the connection owns the
      // io_context, and a cycle would keep both alive after the socket ended.
      asio::post(*ioc_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->WriteNext();
      });
    }
    return true;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    asio::post(*ioc_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->ShutdownSocket();
    });
  }

  void ReadUntilClosed() override {
    ReadNext();
    ioc_->restart();
    // A handler that throws ends this socket, never the process; the remaining handlers then
    // finish on the closed socket.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (base::Guarded("websocket connection", [&] { ioc_->run(); })) break;
      MarkClosed();
      ShutdownSocket();
      ioc_->restart();
    }
  }

 private:
  // The writer: the queue's head goes out, then the next one, until the queue is empty.
  void WriteNext() {
    std::shared_ptr<const std::string> message;
    {
      std::lock_guard lock(mu_);
      if (closed_ || outbox_.empty()) {
        writing_ = false;
        return;
      }
      message = outbox_.front();
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(*message), [weak = weak_from_this(), message](beast::error_code ec, std::size_t) {
      auto self = weak.lock();
      if (!self) return;
      if (ec) {
        self->MarkClosed();
        self->ShutdownSocket();
        return;
      }
      {
        std::lock_guard lock(self->mu_);
        if (!self->outbox_.empty()) {
          self->outbox_bytes_ -= self->outbox_.front()->size();
          self->outbox_.pop_front();
        }
      }
      self->WriteNext();
    });
  }
  void ReadNext() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->MarkClosed();
        self->ShutdownSocket();
        // The stream's own timers may still be armed: nothing more runs on this socket.
        self->ioc_->stop();
        return;
      }
      self->buffer_.consume(self->buffer_.size());  // messages from the interface are ignored
      self->ReadNext();
    });
  }
  // No message is taken or written any more; what waits is dropped.
  void MarkClosed() {
    std::lock_guard lock(mu_);
    closed_ = true;
    outbox_.clear();
    outbox_bytes_ = 0;
  }
  void ShutdownSocket() {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.cancel(ec);
  }

  std::shared_ptr<asio::io_context> ioc_;  // declared first: outlives the stream
  websocket::stream<detail::HandshakeFilter> ws_;
  const std::string server_name_;
  beast::flat_buffer buffer_;
  std::mutex mu_;  // guards the members below
  bool closed_ = false;
  bool writing_ = false;  // a write is in flight or posted
  std::deque<std::shared_ptr<const std::string>> outbox_;  // the head is being written
  std::size_t outbox_bytes_ = 0;
};

template <class Message>
void CopyHeaders(const Response& response, Message& message) {
  for (const auto& [name, value] : response.headers.All()) message.insert(name, value);
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions options, Router& router, FilterChain& filters)
      : dispatcher(std::move(options), router, filters) {}

  Dispatcher dispatcher;
  int listen_fd = -1;
  int port = 0;
  std::jthread acceptor;
  std::mutex mu_;  // guards open_ and stopping_
  std::condition_variable idle_;
  std::set<int> open_;
  bool stopping_ = false;

  void AcceptLoop(std::stop_token stop);
  void ServeConnection(int fd);
  void Forget(int fd) {
    std::lock_guard lock(mu_);
    open_.erase(fd);
    idle_.notify_all();
  }
};

void Server::Impl::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      open_.insert(fd);
    }
    std::thread([this, fd] { ServeConnection(fd); }).detach();
  }
}

void Server::Impl::ServeConnection(int fd) {
  const ServerOptions& options = dispatcher.Options();
  auto ioc = std::make_shared<asio::io_context>(1);
  beast::error_code ec;
  tcp::socket socket(*ioc);
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    Forget(fd);
    ::close(fd);
    return;
  }
  std::string remote;
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  auto stream = std::make_unique<beast::tcp_stream>(std::move(socket));
  struct ForgetOnExit {
    Impl* impl;
    int fd;
    ~ForgetOnExit() { impl->Forget(fd); }
  };
  beast::flat_buffer buffer;
  std::vector<char> chunk(64 * 1024);
  bool first = true;
  bool upgraded = false;
  {
    ForgetOnExit forget{this, fd};  // before the stream closes the descriptor
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(options.body_limit);
      parser.header_limit(64 * 1024);
      stream->expires_after(first ? options.read_timeout : options.idle_timeout);
      first = false;
      ec = RunIo(*ioc, [&](auto handler) { http::async_read_header(*stream, buffer, parser, std::move(handler)); });
      auto refuse = [&](http::status status) {
        http::response<http::string_body> answer{status, 11};
        answer.set(http::field::content_type, "text/plain; charset=utf-8");
        answer.body() = std::string(answer.reason());
        answer.keep_alive(false);
        answer.prepare_payload();
        stream->expires_after(options.write_timeout);
        RunIo(*ioc, [&](auto handler) { http::async_write(*stream, answer, std::move(handler)); });
      };
      if (ec) {
        if (ec == http::error::body_limit) refuse(http::status::payload_too_large);
        else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message)
          refuse(http::status::bad_request);
        break;
      }
      auto& head = parser.get();
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream->expires_after(options.write_timeout);
        ec = RunIo(*ioc, [&](auto handler) {
          asio::async_write(*stream, asio::buffer(kContinue.data(), kContinue.size()), std::move(handler));
        });
        if (ec) break;
      }
      BodySink sink(options.memory_budget);
      base::Status sink_status;
      while (!parser.is_done()) {
        head.body().data = chunk.data();
        head.body().size = chunk.size();
        stream->expires_after(options.read_timeout);
        ec = RunIo(*ioc, [&](auto handler) { http::async_read(*stream, buffer, parser, std::move(handler)); });
        if (ec == http::error::need_buffer) ec = {};
        if (ec) break;
        if (sink_status) sink_status = sink.Append(chunk.data(), chunk.size() - head.body().size);
      }
      if (ec) {
        if (ec == http::error::body_limit) refuse(http::status::payload_too_large);
        break;
      }
      if (!sink_status) {
        log::Error("Request body:", sink_status.error().message);
        refuse(http::status::internal_server_error);
        break;
      }

      Request request;
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      std::string_view target = request.target;
      std::size_t q = target.find('?');
      std::string_view raw_path = target.substr(0, q);
      if (q != std::string_view::npos) request.raw_query = std::string(target.substr(q + 1));
      request.path = base::UrlUnescape(raw_path, false).value_or(std::string(raw_path));
      request.query = ParseQueryString(request.raw_query);
      for (const auto& field : head) request.headers.Add(std::string(field.name_string()), std::string(field.value()));
      request.remote_address = remote;
      sink.MoveInto(request);
      const bool keep_alive = head.keep_alive();
      const unsigned version = head.version();

      bool upgrade_tried = false;
      request.upgrade = [&]() -> UpgradeResult {
        UpgradeResult result;
        if (upgrade_tried) {
          result.error = "the connection was already upgraded";
          return result;
        }
        if (!websocket::is_upgrade(head) || head[http::field::sec_websocket_key].empty() ||
            head[http::field::sec_websocket_version] != "13") {
          result.not_a_handshake = true;
          return result;
        }
        upgrade_tried = true;
        auto connection = std::make_shared<WsConnection>(ioc, std::move(*stream),
                                                         options.dev_mode ? options.server_name : std::string());
        if (auto aec = connection->Accept(head)) {
          result.error = aec.message();
          return result;
        }
        result.connection = std::move(connection);
        return result;
      };

      Response response;
      dispatcher.Serve(request, response);
      request.upgrade = nullptr;
      if (upgrade_tried || response.hijacked) {
        upgraded = true;
        break;
      }

      const bool head_only = request.method == "HEAD";
      auto finish = [&](auto& answer) {
        answer.result(static_cast<unsigned>(response.status));
        if (auto reason = StatusText(response.status); !reason.empty()) answer.reason(reason);
        answer.version(version);
        CopyHeaders(response, answer);
        answer.keep_alive(keep_alive);
        answer.prepare_payload();
        stream->expires_after(options.write_timeout);
        if (head_only) {
          http::response_serializer<typename std::decay_t<decltype(answer)>::body_type> sr{answer};
          return RunIo(*ioc, [&](auto handler) { http::async_write_header(*stream, sr, std::move(handler)); });
        }
        return RunIo(*ioc, [&](auto handler) { http::async_write(*stream, answer, std::move(handler)); });
      };
      if (!response.file_path.empty()) {
        http::response<http::file_body> answer;
        beast::error_code fec;
        answer.body().open(response.file_path.c_str(), beast::file_mode::scan, fec);
        if (fec) {
          http::response<http::string_body> missing;
          response.status = 404;
          response.body = "Not Found";
          missing.body() = response.body;
          ec = finish(missing);
        } else {
          ec = finish(answer);
        }
      } else {
        http::response<http::string_body> answer;
        answer.body() = std::move(response.body);
        ec = finish(answer);
      }
      if (ec || !keep_alive) break;
    }
    if (!upgraded && stream) {
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  // The stream (moved-from after an upgrade) closes here, after the descriptor left open_.
}

Server::Server(ServerOptions options, Router& router, FilterChain& filters)
    : impl_(std::make_unique<Impl>(std::move(options), router, filters)) {}

Server::~Server() { Stop(); }

base::Result<int> Server::Start(int port) {
  if (impl_->listen_fd >= 0) return base::MakeError("the server is already running");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::MakeError(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::string err = std::string("listen tcp 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return base::MakeError(err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->dispatcher.SetPort(impl_->port);
  impl_->dispatcher.Sessions().StartCleanup();
  impl_->acceptor = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->AcceptLoop(stop); });
  return impl_->port;
}

void Server::Stop() {
  if (!impl_ || impl_->listen_fd < 0) return;
  impl_->acceptor.request_stop();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  std::unique_lock lock(impl_->mu_);
  impl_->stopping_ = true;
  for (int fd : impl_->open_) ::shutdown(fd, SHUT_RDWR);
  impl_->idle_.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->open_.empty(); });
}

int Server::Port() const { return impl_->port; }

Dispatcher& Server::GetDispatcher() { return impl_->dispatcher; }

}  // namespace qvx::web
