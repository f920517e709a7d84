#pragma once
// A one-connection SMTP server that follows a script, for the replies a real server will not
// give on demand (a refused EHLO, odd challenges, RCPT 251, silence).
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvx::test {

struct ScriptStep {
  // What the client must send before the reply: a line prefix; "" for the greeting; "<DATA>"
  // for the message lines up to the "." line.
  std::string expect;
  // Sent as it stands (with its CR LF); "<SILENCE>" stops answering until the client leaves;
  // "<CLOSE>" closes the connection. "<ENDLESS>" followed by a line sends that line over and
  // over (64 MB at most) until the client stops reading; "<DRIP>" followed by text sends it
  // one byte every 200 ms.
  std::string reply;
};

// A loopback port nobody listens on (bound, then released).
int UnusedPort();

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<ScriptStep> script);
  ~ScriptedServer();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every line the client sent, without CR LF (waits for the connection to end).
  std::vector<std::string> Received();
  // Whether the client sent the step's expected line where the script wanted it.
  bool Followed();
  // Bytes written for "<ENDLESS>" steps before the client hung up (waits for the end).
  std::size_t EndlessBytes();

 private:
  void Serve();
  std::vector<ScriptStep> script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
  bool followed_ = true;
  std::size_t endless_bytes_ = 0;
};

}  // namespace qvx::test
