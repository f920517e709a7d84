#pragma once
// A TCP proxy on 127.0.0.1 that forwards to a local port and can cut every connection after
// a number of bytes from the server, to show what a client does with an answer that breaks
// off. Counting starts at the connection's start, or once the client has sent a given text
// (such as "LIST"), so a test need not know how long the greeting and login are. It can
// also hold the server's bytes back, to stop a client at a chosen step, and tells the longest
// line a client sent.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvx::test {

class CutProxy {
 public:
  explicit CutProxy(int target_port);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  int port() const { return port_; }
  // Connections accepted from now on are cut after `bytes` bytes from the server, counted
  // from the client's first sending of `after` (from the start when empty).
  void CutAfter(std::size_t bytes, std::string after = "");
  // Connections accepted from now on are not cut.
  void NoCut();
  // While held, nothing from the server reaches any client; it waits in the proxy.
  void Hold(bool held) { held_ = held; }
  // Holds as Hold(true) does from the moment a client sends `text` (before it reaches the
  // server), so a test can act while the client waits for that command's answer.
  void HoldAfter(std::string text);
  bool held() const { return held_; }
  // Connections that were cut so far.
  int cuts() const { return cuts_; }
  // The longest line any client sent so far, in bytes without its CRLF.
  std::size_t longest_client_line() const { return longest_; }

 private:
  void AcceptLoop();
  void Pump(int client, std::size_t limit, std::string after);
  void NoteClientLine(std::size_t length);

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  std::atomic<int> cuts_{0};
  std::atomic<std::size_t> longest_{0};
  std::mutex mu_;  // guards limit_, after_, hold_after_, pumps_
  std::size_t limit_ = 0;  // 0: no cut
  std::string after_;
  std::string hold_after_;  // empty: no hold armed
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace qvx::test
