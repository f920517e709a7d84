#pragma once
// Private to the server: the layer between the websocket and the TCP stream. The websocket
// library always names itself in the handshake answer's "Server" field, even when told to
// leave it out; this layer takes that line out of the answer on its way to the socket and
// passes every other byte through untouched.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace qvx::web::detail {

// The answer head without its "Server" lines; what follows the head stays as it is.
inline std::string WithoutServerField(const std::string& answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  std::string out;
  out.reserve(answer.size());
  std::size_t at = 0;
  while (at < head_end + 2) {  // each line with its CRLF; the status line is never "Server:"
    std::size_t eol = answer.find("\r\n", at) + 2;
    std::string_view line(answer.data() + at, eol - at);
    if (!(at > 0 && line.size() >= 7 && boost::beast::iequals(line.substr(0, 7), "Server:"))) out.append(line);
    at = eol;
  }
  out.append(answer, at, std::string::npos);
  return out;
}

class HandshakeFilter {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  // `strip`: take the "Server" field out of the first answer head written.
  HandshakeFilter(boost::beast::tcp_stream&& next, bool strip) : next_(std::move(next)), strip_(strip) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return next_; }
  const boost::beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) { WriteSome(data, std::move(handler)); }, token, buffers);
  }

 private:
  template <class Buffers, class Handler>
  void WriteSome(const Buffers& data, Handler handler) {
    if (!strip_) {
      next_.async_write_some(data, std::move(handler));
      return;
    }
    // The head is held back until it is complete, then written without the field; the
    // caller is told its bytes were taken either way.
    const std::size_t taken = boost::asio::buffer_size(data);
    head_ += boost::beast::buffers_to_string(data);
    if (head_.find("\r\n\r\n") == std::string::npos) {
      boost::asio::post(next_.get_executor(),
                        boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}, taken));
      return;
    }
    strip_ = false;
    auto out = std::make_shared<std::string>(WithoutServerField(head_));
    head_.clear();
    boost::asio::async_write(next_, boost::asio::buffer(*out),
                             [out, taken, handler = std::move(handler)](boost::beast::error_code ec, std::size_t) mutable {
                               std::move(handler)(ec, ec ? std::size_t{0} : taken);
                             });
  }

  boost::beast::tcp_stream next_;
  bool strip_;
  std::string head_;
};

// Closing the websocket closes the TCP stream under the filter.
inline void teardown(boost::beast::role_type role, HandshakeFilter& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer().socket(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, HandshakeFilter& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer().socket(), std::forward<Handler>(handler));
}

}  // namespace qvx::web::detail
