#pragma once
// An interface socket that records what the hub sends it, for tests that check events without
// a real websocket client.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/hub.hpp"

namespace qvx::test {

class RecordingSocket : public web::WebSocketConnection {
 public:
  bool Send(std::shared_ptr<const std::string> text, const web::OutboxLimit&) override {
    std::lock_guard lock(mu_);
    texts_.push_back(*text);
    return true;
  }
  void Close() override {}
  void ReadUntilClosed() override {}

  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return texts_;
  }

  // The next event object after `seen` messages (joins and leaves are bare strings and are
  // skipped), waiting up to 5 s; null when none came.
  nlohmann::json Next(std::size_t& seen) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        while (seen < texts_.size()) {
          auto j = nlohmann::json::parse(texts_[seen++], nullptr, false);
          if (j.is_object()) return j;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

 private:
  std::mutex mu_;  // guards texts_
  std::vector<std::string> texts_;
};

}  // namespace qvx::test
