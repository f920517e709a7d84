#pragma once
// Small real clients for the local server's tests: HTTP/1.1 over a raw socket and a
// websocket client (RFC 6455, client frames masked).
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvx::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;          // 0 when no answer could be read
  HeaderList headers;
  std::string body;
  std::string Header(const std::string& name) const;  // first value, case-insensitive
  std::vector<std::string> HeaderValues(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// One request on a fresh connection ("Connection: close"). A Host header of
// "127.0.0.1:<port>" is added unless the caller gives one.
HttpReply HttpCall(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
                   const std::string& body = {});

// Several requests on one kept-alive connection; each reply in order.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  HttpReply Call(const std::string& method, const std::string& target, const HeaderList& headers = {},
                 const std::string& body = {});

 private:
  int fd_ = -1;
  int port_;
  std::string pending_;
};

class WsClient {
 public:
  WsClient() = default;
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends the handshake; true when the server answered 101. The refusal is in Refusal().
  bool Connect(int port, const std::string& target = "/websocket", const HeaderList& headers = {});
  const HttpReply& Refusal() const { return refusal_; }
  // The next text message, or nullopt on time-out, close or error.
  std::optional<std::string> Read(std::chrono::milliseconds wait = std::chrono::seconds(5));
  bool SendText(const std::string& text);
  // Whether the server closed the connection within the time (reads and drops messages).
  bool WaitClosed(std::chrono::milliseconds wait);
  void Close();

 private:
  bool ReadExact(std::string& out, std::size_t n, std::chrono::steady_clock::time_point deadline);
  bool SendFrame(int opcode, const std::string& payload);
  int fd_ = -1;
  std::string pending_;
  HttpReply refusal_;
};

}  // namespace qvx::test
