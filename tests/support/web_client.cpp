/*
 * Blocking HTTP/1.1 and websocket clients over loopback TCP. A call builds the request text, sends
 * it whole and parses the reply out of a string buffer that is topped up from the socket as
 * needed. Bytes received beyond one reply stay in that buffer, so the two connection classes keep
 * it between calls: the start of the next reply, or frames sent right behind a 101, may already be
 * in it. Socket failures come back as an empty or partial reply, false or nullopt.
 */
#include "web_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace qvx::test {

namespace {

// The caller owns the returned descriptor; -1 means no connection, and a socket that failed to
// connect is closed here.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
    // test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more bytes into buf; false on close, error or time-out.
bool ReadMore(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  // The deadline is absolute, so repeated calls for one reply share a single time budget. Less
  // than a millisecond left rounds to 0 and counts as a time-out; a negative value must not reach
  // poll, which would wait without limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string BuildRequest(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                         const std::string& body, bool close) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers)
    if (base::EqualsFold(k, "Host")) has_host = true;
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST or PUT with an empty body still sends "Content-Length: 0", which tells the server that
  // no body follows.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) req += "Connection: close\r\n";
  req += "\r\n";
  req += body;
  return req;
}

// Reads one reply from buf/fd; the head only for HEAD requests.
HttpReply ReadReply(int fd, std::string& buf, bool head_only) {
  HttpReply reply;
  // The limit is for the whole reply, not for each read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t end;
  // Each search covers the whole buffer, so a blank line split between two reads is still found.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!ReadMore(fd, buf, deadline)) return reply;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  auto lines = base::Split(head, "\r\n");
  // "HTTP/1.1 200" is 12 characters with the code at offset 9. A shorter status line leaves the
  // status at 0.
  if (lines.empty() || lines[0].size() < 12) return reply;
  reply.status = std::atoi(lines[0].substr(9, 3).c_str());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // Only the first colon splits: "Host: a:80" gives "Host" and "a:80".
    reply.headers.emplace_back(lines[i].substr(0, colon), std::string(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }
  // These replies have no body, even if a HEAD reply names a length. Without this return a 101
  // would reach the read-until-close branch, which would take the websocket frames as a body.
  if (head_only || reply.status == 101 || reply.status == 204 || reply.status == 304) return reply;
  if (base::EqualsFold(reply.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t le;
      while ((le = buf.find("\r\n")) == std::string::npos)
        if (!ReadMore(fd, buf, deadline)) return reply;
      // strtoul stops at the first non-hex character, so a chunk extension is ignored: "1a;x=1"
      // gives 26.
      std::size_t size = std::strtoul(buf.substr(0, le).c_str(), nullptr, 16);
      // A chunk is its size line, the data and a closing line break. For "5\r\nhello\r\n" le is 1,
      // and 1 + 2 + 5 + 2 = 10 bytes must be there.
      while (buf.size() < le + 2 + size + 2)
        if (!ReadMore(fd, buf, deadline)) return reply;
      reply.body += buf.substr(le + 2, size);
      buf.erase(0, le + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (reply.HasHeader("Content-Length")) {
    std::size_t size = std::strtoull(reply.Header("Content-Length").c_str(), nullptr, 10);
    // If the bytes don't all arrive, the reply has its status and headers but an empty body.
    while (buf.size() < size)
      if (!ReadMore(fd, buf, deadline)) return reply;
    reply.body = buf.substr(0, size);
    buf.erase(0, size);
  } else {
    // With no length given, the body is whatever arrives until the server closes or the deadline
    // passes.
    while (ReadMore(fd, buf, deadline)) {
    }
    reply.body = std::move(buf);
    buf.clear();
  }
  return reply;
}

}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualsFold(k, name)) return v;
  return {};
}

std::vector<std::string> HttpReply::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (base::EqualsFold(k, name)) out.push_back(v);
  return out;
}

// Tells an absent header from one with an empty value; Header() returns an empty string for both.
bool HttpReply::HasHeader(const std::string& name) const { return !HeaderValues(name).empty(); }

HttpReply HttpCall(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                   const std::string& body) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  HttpReply reply;
  std::string buf;
  if (SendAll(fd, BuildRequest(port, method, target, headers, body, true))) reply = ReadReply(fd, buf, method == "HEAD");
  ::close(fd);
  return reply;
}

HttpConnection::HttpConnection(int port) : fd_(ConnectLoopback(port)), port_(port) {}
HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

HttpReply HttpConnection::Call(const std::string& method, const std::string& target, const HeaderList& headers,
                               const std::string& body) {
  if (fd_ < 0 || !SendAll(fd_, BuildRequest(port_, method, target, headers, body, false))) return {};
  return ReadReply(fd_, pending_, method == "HEAD");
}

WsClient::~WsClient() { Close(); }

bool WsClient::Connect(int port, const std::string& target, const HeaderList& headers) {
  fd_ = ConnectLoopback(port);
  if (fd_ < 0) return false;
  // The key encodes 16 bytes, the length the websocket handshake requires.
  std::string key = base::Base64Encode("0123456789abcdef");
  HeaderList all = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", key},
                    {"Sec-WebSocket-Version", "13"}};
  for (const auto& h : headers) all.push_back(h);
  if (!SendAll(fd_, BuildRequest(port, "GET", target, all, {}, false))) return false;
  // Stored for an accepted handshake too, so Refusal() then holds the 101 reply.
  refusal_ = ReadReply(fd_, pending_, false);
  if (refusal_.status != 101) {
    Close();
    return false;
  }
  return true;
}

// Bytes leave pending_ only once all n are there; on failure out is unchanged.
bool WsClient::ReadExact(std::string& out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (pending_.size() < n)
    if (!ReadMore(fd_, pending_, deadline)) return false;
  out = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds wait) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string message;
  for (;;) {
    std::string h;
    if (!ReadExact(h, 2, deadline)) return std::nullopt;
    const bool fin = (h[0] & 0x80) != 0;
    const int opcode = h[0] & 0x0f;
    // The low seven bits are the length up to 125. 126 and 127 announce 2 or 8 further bytes, high
    // byte first: 0x01 0x2C gives 300.
    std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
    if (len == 126 || len == 127) {
      std::string ext;
      if (!ReadExact(ext, len == 126 ? 2 : 8, deadline)) return std::nullopt;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    std::string payload;
    if (!ReadExact(payload, len, deadline)) return std::nullopt;
    if (opcode == 0x8) {
      Close();
      return std::nullopt;
    }
    if (opcode == 0x9) {
      // The pong returns the ping's payload. A ping may come between the fragments of a message,
      // so the text gathered so far is kept.
      SendFrame(0xA, payload);
      continue;
    }
    if (opcode == 0xA) continue;
    message += payload;
    if (fin) return message;
  }
}

bool WsClient::SendFrame(int opcode, const std::string& payload) {
  if (fd_ < 0) return false;
  std::string frame;
  // The top bit marks a final frame: a message is sent as one frame, whatever its size.
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    // The top bit of the length byte says a mask follows. A 300-byte payload gives 0xFE 0x01 0x2C.
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  // One generator per thread, so clients on different threads share no random state.
  static thread_local std::mt19937 rng{std::random_device{}()};
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rng());
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return SendAll(fd_, frame);
}

bool WsClient::SendText(const std::string& text) { return SendFrame(0x1, text); }

bool WsClient::WaitClosed(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Short waits let the loop check the deadline again; an error from recv also counts as closed.
    if (::poll(&p, 1, 50) <= 0) continue;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
  return fd_ < 0;
}

// Can be called repeatedly: fd_ becomes -1, so the destructor does not close the descriptor twice.
void WsClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qvx::test
