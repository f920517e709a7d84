#pragma once
// Records what the process's event hub sends to the interface, for tests that check the events
// a step raised. Each look first sends a mark of its own through the hub and waits for it: the
// hub keeps the order of what is published, so every event published before the look is in.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/event_hub_runner.hpp"
#include "support/recording_socket.hpp"
#include "web/hub.hpp"

namespace qvx::test {

class HubEvents {
 public:
  static constexpr const char* kMark = "TEST_MARK";

  HubEvents() : name_("hub-events-" + std::to_string(NextNumber())) {
    KeepEventHubRunning();
    web::EventHub().Subscribe({name_, socket_});
    Settle();
  }
  ~HubEvents() { web::EventHub().Leave(name_); }
  HubEvents(const HubEvents&) = delete;
  HubEvents& operator=(const HubEvents&) = delete;

  // The "data" of every event of `type` received so far, in order.
  std::vector<nlohmann::json> Data(const std::string& type) {
    Settle();
    std::vector<nlohmann::json> out;
    for (const auto& text : socket_->Messages()) {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j["data"]);
    }
    return out;
  }
  std::size_t Count(const std::string& type) { return Data(type).size(); }

 private:
  static int NextNumber() {
    static std::atomic<int> next{0};
    return ++next;
  }

  bool Seen(const std::string& mark) {
    for (const auto& text : socket_->Messages()) {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_object() && j.value("type", "") == kMark && j.value("data", "") == mark) return true;
    }
    return false;
  }

  // Publishes a mark and waits until it came back (once more while the subscription is not
  // in yet: a mark published before it is not delivered here).
  void Settle() {
    const std::string mark = name_ + "-" + std::to_string(++marks_);
    for (int round = 0; round < 100; ++round) {
      web::Event e;
      e.Content = {{"type", kMark}, {"data", mark}};
      web::Publish(std::move(e));
      for (int i = 0; i < 50; ++i) {
        if (Seen(mark)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  const std::string name_;
  std::shared_ptr<RecordingSocket> socket_ = std::make_shared<RecordingSocket>();
  int marks_ = 0;
};

}  // namespace qvx::test
