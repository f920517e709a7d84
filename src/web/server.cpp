// The only file that speaks HTTP and websocket on the wire (Boost.Beast). Connections are
// served asynchronously by a few threads, each running an io_context of its own, with a
// deadline on every read and write; filters and handlers run on a fixed worker pool. One
// descriptor per connection, and accepting pauses (closing the longest-idle connections)
// when descriptors or places run short, so no number of clients ends the process. An
// event socket leaves this machinery for a thread and io_context of its own.
#include "web/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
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

// Body bytes held in memory by all the server's requests together.
class BodyMemory {
 public:
  explicit BodyMemory(std::uint64_t total) : total_(total) {}
  bool Take(std::uint64_t n) {
    std::uint64_t used = used_.load();
    do {
      if (used + n > total_) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void Give(std::uint64_t n) { used_ -= n; }

 private:
  const std::uint64_t total_;
  std::atomic<std::uint64_t> used_{0};
};

// The request body: in memory up to the request's budget and while the server's memory for
// bodies lasts, then in a private temporary file. A body whose handler reads it only from
// memory may not go to a file early: when memory is short it is refused as busy.
class BodySink {
 public:
  BodySink(std::uint64_t budget, BodyMemory& shared, bool may_spill)
      : budget_(budget), shared_(shared), may_spill_(may_spill) {}
  ~BodySink() {
    if (fd_ >= 0) ::close(fd_);
    shared_.Give(taken_);
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  base::Status Append(const char* data, std::size_t n) {
    if (!file_ && memory_.size() + n <= budget_) {
      if (shared_.Take(n)) {
        taken_ += n;
        memory_.append(data, n);
        return {};
      }
      if (!may_spill_) {
        busy_ = true;
        return base::MakeError("no memory left for request bodies");
      }
    }
    if (!file_) {
      auto dir = RequestFilesDir();
      if (!dir) return dir.error();
      std::string path = base::JoinPath(*dir, "body-" + base::HexEncode(base::SecureRandomBytes(12)));
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ < 0) return base::MakeError("cannot create a temporary file for the request body");
      file_ = std::make_shared<TempFile>(path);
      if (auto st = WriteAll(memory_.data(), memory_.size()); !st) return st;
      memory_.clear();
      memory_.shrink_to_fit();
      shared_.Give(taken_);
      taken_ = 0;
    }
    return WriteAll(data, n);
  }
  bool Busy() const { return busy_; }
  // Moves the body into the request. Returns the bytes of the server's memory it holds: the
  // caller gives them back when the request ends.
  std::uint64_t MoveInto(Request& request) {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    request.body = std::move(memory_);
    request.body_file = std::move(file_);
    return std::exchange(taken_, 0);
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
  BodyMemory& shared_;
  const bool may_spill_;
  std::uint64_t taken_ = 0;  // of shared_
  bool busy_ = false;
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

template <class Body>
void FillAnswer(http::response<Body>& answer, const Response& response, unsigned version, bool keep_alive) {
  answer.result(static_cast<unsigned>(response.status));
  if (auto reason = StatusText(response.status); !reason.empty()) answer.reason(reason);
  answer.version(version);
  CopyHeaders(response, answer);
  answer.keep_alive(keep_alive);
  answer.prepare_payload();
}

// The request as filters and handlers see it, from a parsed head.
template <class Head>
void FillRequest(Request& request, const Head& head, const std::string& remote) {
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
}

// Fields the wire must not repeat or bend: two Host fields could be read differently by two
// readers, and a Transfer-Encoding other than plain chunked has no agreed length.
template <class Head>
bool HeadIsSound(const Head& head) {
  int hosts = 0;
  int encodings = 0;
  for (const auto& field : head) {
    if (field.name() == http::field::host) ++hosts;
    if (field.name() == http::field::transfer_encoding) {
      ++encodings;
      if (!beast::iequals(base::TrimSpace(std::string_view(field.value().data(), field.value().size())), "chunked"))
        return false;
    }
  }
  return hosts <= 1 && encodings <= 1;
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

class Connection;

}  // namespace

struct Server::Impl {
  Impl(ServerOptions options, Router& router, FilterChain& filters)
      : dispatcher(std::move(options), router, filters), body_memory(Options().body_memory_total) {}

  const ServerOptions& Options() const { return dispatcher.Options(); }
  void DoAccept();
  void PauseAccept();
  void StartConnection(tcp::socket socket);
  // Closes up to n of the connections that wait longest for a request head.
  void DrainIdle(std::size_t n);
  void ConnectionEnded(std::uint64_t id);
  std::uint64_t MarkIdle(const std::shared_ptr<Connection>& connection);
  void MarkBusy(std::uint64_t idle_key);
  // An upgrade request, on a thread of its own: the event socket holds it while it is open.
  void ServeUpgrade(int fd, Request request, std::shared_ptr<http::request<http::buffer_body>> head);
  void RemoveStaleBodyFiles();
  // A request with a large body has ended: when it was the last one, the memory its handler
  // freed goes back to the system.
  void LargeRequestEnded();
  template <class F>
  void ForEachConnection(F&& f);

  Dispatcher dispatcher;
  BodyMemory body_memory;
  std::atomic<int> large_requests{0};
  int port = 0;
  bool running = false;
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  base::TaskGroup io_loops{"web connections"};  // one loop per io_context
  std::unique_ptr<tcp::acceptor> acceptor;        // on contexts[0]
  std::unique_ptr<asio::steady_timer> accept_retry;  // on contexts[0]
  std::atomic<bool> accept_paused{false};
  std::size_t next_context = 0;                   // contexts[0]'s thread only
  std::size_t max_connections = 0;
  std::unique_ptr<base::WorkerPool> workers;  // handlers run here; made by Start

  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::map<std::uint64_t, std::weak_ptr<Connection>> idle;  // by the order they began waiting
  std::uint64_t next_id = 0;
  std::uint64_t next_idle_key = 0;
  std::set<int> websocket_fds;
  int websockets = 0;

  // Event sockets, each on a thread of its own while it is open (the group has its own lock).
  // Last: the threads end before anything they use goes away.
  base::TaskGroup event_sockets{"web event socket"};
};

namespace {

// One connection, served on the thread of its io_context; filters and handlers run on the
// worker pool while the connection waits.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Most bytes read at once while a body comes in.
  static constexpr std::size_t kBodyPiece = 64 * 1024;
  // A request with at least this much body may leave much freed memory behind.
  static constexpr std::uint64_t kLargeBody = 256 * 1024;

  Connection(Server::Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server), options_(server.Options()), stream_(std::move(socket)), id_(id) {
    beast::error_code ec;
    if (auto ep = stream_.socket().remote_endpoint(ec); !ec)
      remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  ~Connection() {
    if (idle_key_) server_.MarkBusy(idle_key_);
    sink_.reset();
    request_ = Request{};
    ReleaseBody();
    server_.ConnectionEnded(id_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::any_io_executor Executor() { return stream_.get_executor(); }
  void Start() { ReadHead(); }
  // Closes the connection while it waits for a request head or for more of a body (room for
  // others, or a stop).
  void CloseIfIdle() {
    if ((state_ == State::kHead || state_ == State::kBody) && idle_key_ != 0) Close();
  }
  // At a stop: closes at once unless a handler runs; then after its answer.
  void CloseUnlessBusy() {
    keep_alive_ = false;
    if (state_ == State::kHead || state_ == State::kBody || state_ == State::kLinger) Close();
  }
  void Close() {
    state_ = State::kClosed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  enum class State { kHead, kBody, kHandler, kWrite, kLinger, kClosed };

  void ReadHead() {
    state_ = State::kHead;
    if (server_.stopping) {
      Close();
      return;
    }
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(boost::none);  // the route's limit applies once the head is judged
    idle_key_ = server_.MarkIdle(shared_from_this());
    stream_.expires_after(first_ ? options_.header_timeout : options_.idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    server_.MarkBusy(idle_key_);
    idle_key_ = 0;
    if (state_ != State::kHead) return;  // closed meanwhile
    if (ec) {
      if (IsParseError(ec)) {
        Refuse(400);
      } else {
        Close();
      }
      return;
    }
    first_ = false;
    auto& head = parser_->get();
    if (!HeadIsSound(head)) {
      Refuse(400);
      return;
    }
    FillRequest(request_, head, remote_);
    keep_alive_ = head.keep_alive();
    version_ = head.version();
    has_body_ = !parser_->is_done();
    if (websocket::is_upgrade(head)) {
      Upgrade();
      return;
    }
    request_.upgrade = [] {
      UpgradeResult result;
      result.not_a_handshake = true;
      return result;
    };
    state_ = State::kHandler;
    if (!server_.workers->Submit("web request", [self = shared_from_this()](std::stop_token) { self->RunHead(); }))
      Close();
  }

  // Worker thread: the head, and for a request without a body the whole request.
  void RunHead() {
    std::optional<std::uint64_t> declared;
    if (auto length = parser_->content_length()) declared = *length;
    plan_ = server_.dispatcher.ServeHead(request_, response_, has_body_, declared);
    if (plan_.answered) {
      asio::post(Executor(), [self = shared_from_this()] { self->Write(); });
      return;
    }
    if (!has_body_ || plan_.skip_body) {
      server_.dispatcher.ServeBody(request_, response_, plan_);
      asio::post(Executor(), [self = shared_from_this()] { self->Write(); });
      return;
    }
    asio::post(Executor(), [self = shared_from_this()] { self->ReadBody(); });
  }

  void RunBody() {
    server_.dispatcher.ServeBody(request_, response_, plan_);
    asio::post(Executor(), [self = shared_from_this()] { self->Write(); });
  }

  void ReadBody() {
    if (state_ == State::kClosed) return;
    state_ = State::kBody;
    parser_->body_limit(plan_.body_limit);
    sink_.emplace(options_.memory_budget, server_.body_memory, plan_.form_body);
    sink_status_ = {};
    body_started_ = std::chrono::steady_clock::now();
    body_received_ = 0;
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(options_.write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec || self->state_ != State::kBody) {
                            self->Close();
                            return;
                          }
                          self->WaitBody(self->buffer_.size() > 0);
                        });
      return;
    }
    WaitBody(buffer_.size() > 0);
  }

  // The latest time the next bytes of the body may come: within the read time-out, and in
  // pace with the least rate once the grace time has passed.
  std::chrono::steady_clock::time_point BodyDeadline() const {
    auto deadline = std::chrono::steady_clock::now() + options_.read_timeout;
    if (options_.body_min_rate > 0) {
      const auto paced = body_started_ + options_.body_grace +
                         std::chrono::milliseconds(body_received_ * 1000 / options_.body_min_rate);
      deadline = std::min(deadline, paced);
    }
    return deadline;
  }

  // Waits for more of the body (parse_buffered: bytes that came with the head are parsed
  // first). While it waits the connection holds one byte of buffer, counts as idle and may
  // be closed to make room; buffers are made when bytes have come.
  void WaitBody(bool parse_buffered) {
    if (parse_buffered) {
      ParseBody();
      return;
    }
    const auto deadline = BodyDeadline();
    if (deadline <= std::chrono::steady_clock::now()) {
      Close();  // too slow
      return;
    }
    buffer_.shrink_to_fit();
    idle_key_ = server_.MarkIdle(shared_from_this());
    stream_.expires_at(deadline);
    stream_.async_read_some(asio::buffer(&next_byte_, 1), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->OnBodyBytes(ec, n);
    });
  }

  void OnBodyBytes(beast::error_code ec, std::size_t n) {
    server_.MarkBusy(idle_key_);
    idle_key_ = 0;
    if (state_ != State::kBody) return;
    if (ec || n == 0) {
      Close();  // gone, too slow, or closed to make room
      return;
    }
    buffer_.commit(asio::buffer_copy(buffer_.prepare(1), asio::buffer(&next_byte_, 1)));
    // What else has come is taken at once, up to a piece.
    beast::error_code aec;
    std::size_t ready = stream_.socket().available(aec);
    if (!aec && ready > 0) {
      ready = std::min<std::size_t>(ready, kBodyPiece - 1);
      const std::size_t got = stream_.socket().read_some(buffer_.prepare(ready), aec);
      if (!aec) buffer_.commit(got);
    }
    ParseBody();
  }

  // Takes the body bytes out of what was read; waits for more until the body is complete.
  void ParseBody() {
    // A byte of input gives at most one byte of body.
    std::vector<char> piece(buffer_.size());
    auto& body = parser_->get().body();
    while (buffer_.size() > 0 && !parser_->is_done()) {
      body.data = piece.data();
      body.size = piece.size();
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_buffer) ec = {};
      const bool need_more = ec == http::error::need_more;
      if (ec && !need_more) {
        if (ec == http::error::body_limit) {
          Refuse(413);
        } else if (IsParseError(ec)) {
          Refuse(400);
        } else {
          Close();
        }
        return;
      }
      const std::size_t got = piece.size() - body.size;
      body_received_ += got;
      if (got > 0 && sink_status_) {
        sink_status_ = sink_->Append(piece.data(), got);
        if (sink_->Busy()) {
          Refuse(503);
          return;
        }
      }
      if (need_more || (used == 0 && got == 0)) break;
    }
    if (!parser_->is_done()) {
      WaitBody(false);
      return;
    }
    body_read_ = true;
    if (!sink_status_) {
      log::Error("Request body:", sink_status_.error().message);
      Refuse(500);
      return;
    }
    body_lease_ = sink_->MoveInto(request_);
    sink_.reset();
    if (body_received_ >= kLargeBody) {
      large_ = true;
      ++server_.large_requests;
    }
    state_ = State::kHandler;
    if (!server_.workers->Submit("web request", [self = shared_from_this()](std::stop_token) { self->RunBody(); }))
      Close();
  }

  // The request has ended: its share of the body memory goes back.
  void ReleaseBody() {
    server_.body_memory.Give(std::exchange(body_lease_, 0));
    if (std::exchange(large_, false)) server_.LargeRequestEnded();
  }

  // A plain answer of the server's own; the connection closes after it.
  void Refuse(int status) {
    response_ = Response{};
    response_.SendText(status, std::string(StatusText(status)));
    keep_alive_ = false;
    Write();
  }

  void Write() {
    if (state_ == State::kClosed) return;
    state_ = State::kWrite;
    if (server_.stopping || (has_body_ && !body_read_)) keep_alive_ = false;  // an unread body ends the connection
    if (!response_.file_path.empty()) {
      auto answer = std::make_shared<http::response<http::file_body>>();
      beast::error_code ec;
      answer->body().open(response_.file_path.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        Send(std::move(answer));
        return;
      }
      response_.status = 404;
      response_.body = "Not Found";
    }
    auto answer = std::make_shared<http::response<http::string_body>>();
    answer->body() = std::move(response_.body);
    Send(std::move(answer));
  }

  template <class Body>
  void Send(std::shared_ptr<http::response<Body>> answer) {
    FillAnswer(*answer, response_, version_, keep_alive_);
    stream_.expires_after(options_.write_timeout);
    if (request_.method == "HEAD") {
      auto serializer = std::make_shared<http::response_serializer<Body>>(*answer);
      http::async_write_header(stream_, *serializer,
                               [self = shared_from_this(), answer, serializer](beast::error_code ec, std::size_t) {
                                 self->OnWritten(ec);
                               });
      return;
    }
    http::async_write(stream_, *answer, [self = shared_from_this(), answer](beast::error_code ec, std::size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(beast::error_code ec) {
    if (state_ != State::kWrite) return;
    if (ec) {
      Close();
      return;
    }
    if (!keep_alive_) {
      Linger();
      return;
    }
    request_ = Request{};
    ReleaseBody();
    response_ = Response{};
    plan_ = RequestPlan{};
    body_read_ = false;
    ReadHead();
  }

  // Closing with unread input makes the peer's stack drop our answer: stop sending, read
  // and drop a little of what still comes, then close.
  void Linger() {
    state_ = State::kLinger;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_left_ = 1 << 20;
    chunk_.resize(16 * 1024);
    stream_.expires_after(std::chrono::seconds(2));
    DiscardInput();
  }

  void DiscardInput() {
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->state_ != State::kLinger) return;
      if (ec || n >= self->linger_left_) {
        self->Close();
        return;
      }
      self->linger_left_ -= n;
      self->DiscardInput();
    });
  }

  void Upgrade() {
    bool full = false;
    {
      std::lock_guard lock(server_.mu);
      full = server_.stopping || server_.websockets >= options_.max_websockets;
      if (!full) ++server_.websockets;
    }
    if (full) {
      Refuse(503);
      return;
    }
    state_ = State::kClosed;
    stream_.expires_never();
    beast::error_code ec;
    const int fd = stream_.socket().release(ec);
    auto head = std::make_shared<http::request<http::buffer_body>>(parser_->release());
    auto forget = [&] {
      std::lock_guard lock(server_.mu);
      --server_.websockets;
      server_.websocket_fds.erase(fd);
      server_.changed.notify_all();
    };
    if (ec) {
      forget();
      return;
    }
    {
      std::lock_guard lock(server_.mu);
      server_.websocket_fds.insert(fd);
    }
    try {
      server_.event_sockets.Run([server = &server_, fd, request = std::move(request_), head]() mutable {
        server->ServeUpgrade(fd, std::move(request), std::move(head));
      });
    } catch (const std::exception& e) {
      log::Error("Cannot serve an event socket:", e.what());
      forget();
      ::close(fd);
    }
  }

  Server::Impl& server_;
  const ServerOptions& options_;
  beast::tcp_stream stream_;
  const std::uint64_t id_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::vector<char> chunk_;  // what a lingering connection drops
  std::optional<BodySink> sink_;
  base::Status sink_status_;
  char next_byte_ = 0;  // the first byte of the body's next piece
  std::chrono::steady_clock::time_point body_started_;
  std::uint64_t body_received_ = 0;
  std::uint64_t body_lease_ = 0;  // of the server's body memory, held by request_.body
  bool large_ = false;            // counted in the server's large requests
  Request request_;
  Response response_;
  RequestPlan plan_;
  State state_ = State::kHead;
  bool first_ = true;
  bool keep_alive_ = false;
  bool has_body_ = false;
  bool body_read_ = false;
  unsigned version_ = 11;
  std::uint64_t idle_key_ = 0;
  std::size_t linger_left_ = 0;
};

}  // namespace

std::uint64_t Server::Impl::MarkIdle(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu);
  const std::uint64_t key = ++next_idle_key;
  idle.emplace(key, connection);
  return key;
}

void Server::Impl::MarkBusy(std::uint64_t idle_key) {
  if (idle_key == 0) return;
  std::lock_guard lock(mu);
  idle.erase(idle_key);
}

void Server::Impl::ConnectionEnded(std::uint64_t id) {
  {
    std::lock_guard lock(mu);
    connections.erase(id);
    changed.notify_all();
  }
  // A paused acceptor takes the freed place at once.
  if (accept_paused.exchange(false) && accept_retry)
    asio::post(*contexts[0], [this] { accept_retry->cancel(); });
}

template <class F>
void Server::Impl::ForEachConnection(F&& f) {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu);
    for (auto& [id, weak] : connections)
      if (auto c = weak.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) asio::post(c->Executor(), [c, f] { f(*c); });
}

void Server::Impl::DrainIdle(std::size_t n) {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard lock(mu);
    for (auto it = idle.begin(); it != idle.end() && victims.size() < n; ++it)
      if (auto c = it->second.lock()) victims.push_back(std::move(c));
  }
  for (auto& c : victims) asio::post(c->Executor(), [c] { c->CloseIfIdle(); });
}

void Server::Impl::PauseAccept() {
  accept_paused = true;
  accept_retry->expires_after(std::chrono::milliseconds(50));
  accept_retry->async_wait([this](beast::error_code) {
    accept_paused = false;
    if (!stopping) DoAccept();
  });
}

void Server::Impl::DoAccept() {
  if (stopping) return;
  std::size_t open;
  {
    std::lock_guard lock(mu);
    open = connections.size();
  }
  if (open >= max_connections) {
    // Full: the longest-idle connections make room, and accepting waits for a free place.
    DrainIdle(std::max<std::size_t>(1, max_connections / 64));
    PauseAccept();
    return;
  }
  auto& context = *contexts[next_context++ % contexts.size()];
  acceptor->async_accept(context, [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec && OutOfDescriptors(ec)) {
      // The pending connection stays queued in the kernel until a descriptor is free.
      DrainIdle(std::max<std::size_t>(1, max_connections / 64));
      PauseAccept();
      return;
    }
    if (!ec) (void)base::Guarded("web accept", [&] { StartConnection(std::move(socket)); });
    DoAccept();
  });
}

void Server::Impl::StartConnection(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu);
    const std::uint64_t id = ++next_id;
    connection = std::make_shared<Connection>(*this, std::move(socket), id);
    connections.emplace(id, connection);
  }
  asio::post(connection->Executor(), [connection] { connection->Start(); });
}

void Server::Impl::ServeUpgrade(int fd, Request request, std::shared_ptr<http::request<http::buffer_body>> head) {
  const ServerOptions& options = Options();
  auto ioc = std::make_shared<asio::io_context>(1);
  std::unique_ptr<beast::tcp_stream> stream;
  struct ForgetOnExit {
    Impl* impl;
    int fd;
    ~ForgetOnExit() {
      std::lock_guard lock(impl->mu);
      impl->websocket_fds.erase(fd);
      --impl->websockets;
      impl->changed.notify_all();
    }
  } forget{this, fd};  // declared after the stream: runs before it closes the descriptor
  (void)base::Guarded("web event socket", [&] {
    beast::error_code ec;
    tcp::socket socket(*ioc);
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    stream = std::make_unique<beast::tcp_stream>(std::move(socket));
    bool upgrade_tried = false;
    request.upgrade = [&]() -> UpgradeResult {
      UpgradeResult result;
      if (upgrade_tried) {
        result.error = "the connection was already upgraded";
        return result;
      }
      if (!websocket::is_upgrade(*head) || (*head)[http::field::sec_websocket_key].empty() ||
          (*head)[http::field::sec_websocket_version] != "13") {
        result.not_a_handshake = true;
        return result;
      }
      upgrade_tried = true;
      auto connection = std::make_shared<WsConnection>(ioc, std::move(*stream),
                                                       options.dev_mode ? options.server_name : std::string());
      if (auto aec = connection->Accept(*head)) {
        result.error = aec.message();
        return result;
      }
      result.connection = std::move(connection);
      return result;
    };
    Response response;
    RequestPlan plan = dispatcher.ServeHead(request, response, false, 0);
    if (!plan.answered) dispatcher.ServeBody(request, response, plan);
    request.upgrade = nullptr;
    if (upgrade_tried || response.hijacked) return;
    http::response<http::string_body> answer;
    answer.body() = std::move(response.body);
    response.file_path.clear();
    FillAnswer(answer, response, head->version(), false);
    stream->expires_after(options.write_timeout);
    RunIo(*ioc, [&](auto handler) { http::async_write(*stream, answer, std::move(handler)); });
    stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  });
}

void Server::Impl::RemoveStaleBodyFiles() {
  // The folder holds nothing but the server's own request files.
  auto dir = RequestFilesDir();
  if (!dir) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec))
    if (entry.is_regular_file(ec)) std::filesystem::remove(entry.path(), ec);
}

void Server::Impl::LargeRequestEnded() {
  if (--large_requests == 0) ::malloc_trim(0);
}

Server::Server(ServerOptions options, Router& router, FilterChain& filters)
    : impl_(std::make_unique<Impl>(std::move(options), router, filters)) {}

Server::~Server() { Stop(); }

namespace {

std::size_t ConnectionsForDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 10000;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // The rest stays for the database, the log, mail connections, files and event sockets.
  const std::size_t reserve = std::max<std::size_t>(64, soft / 4);
  return soft > reserve + 16 ? std::min<std::size_t>(soft - reserve, 10000) : 16;
}

}  // namespace

base::Result<int> Server::Start(int port) {
  Impl& s = *impl_;
  if (s.running) return base::MakeError("the server is already running");
  const ServerOptions& options = s.Options();
  s.contexts.clear();
  s.contexts.push_back(std::make_unique<asio::io_context>(1));
  beast::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(*s.contexts[0]);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::MakeError("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  s.port = acceptor->local_endpoint(ec).port();
  s.acceptor = std::move(acceptor);
  s.accept_retry = std::make_unique<asio::steady_timer>(*s.contexts[0]);
  s.max_connections = options.max_connections ? options.max_connections : ConnectionsForDescriptorLimit();
  s.stopping = false;
  s.dispatcher.SetPort(s.port);
  s.dispatcher.Sessions().StartCleanup();
  s.RemoveStaleBodyFiles();

  for (int i = 1; i < std::max(1, options.io_threads); ++i) s.contexts.push_back(std::make_unique<asio::io_context>(1));
  for (auto& context : s.contexts) s.work.push_back(asio::make_work_guard(*context));
  s.workers = std::make_unique<base::WorkerPool>(static_cast<std::size_t>(std::max(1, options.handler_threads)));
  for (auto& context : s.contexts) {
    s.io_loops.Run([context = context.get()] {
      // A failing completion handler is reported and the loop goes on.
      for (;;) {
        if (base::Guarded("web connections", [&] { context->run(); })) return;
      }
    });
  }
  asio::post(*s.contexts[0], [impl = impl_.get()] { impl->DoAccept(); });
  s.running = true;
  return s.port;
}

void Server::Stop() {
  if (!impl_ || !impl_->running) return;
  Impl& s = *impl_;
  s.running = false;
  s.stopping = true;
  asio::post(*s.contexts[0], [impl = &s] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    impl->accept_retry->cancel();
  });
  s.ForEachConnection([](Connection& c) { c.CloseUnlessBusy(); });
  // Running handlers finish before anything they use goes away.
  s.workers->Close();
  {
    std::unique_lock lock(s.mu);
    for (int fd : s.websocket_fds) ::shutdown(fd, SHUT_RDWR);
    s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.websockets == 0; });
  }
  s.ForEachConnection([](Connection& c) { c.Close(); });
  {
    std::unique_lock lock(s.mu);
    s.changed.wait_for(lock, std::chrono::seconds(5), [&] { return s.connections.empty(); });
  }
  s.work.clear();
  for (auto& context : s.contexts) context->stop();
  s.io_loops.Wait();
  s.accept_retry.reset();
  s.acceptor.reset();
  s.contexts.clear();  // drops what was still queued, and with it the last connections
}

int Server::Port() const { return impl_->port; }

Dispatcher& Server::GetDispatcher() { return impl_->dispatcher; }

}  // namespace qvx::web
