#pragma once
// The event socket hub: one thread owns the connected sockets and writes every published
// event's content to each of them. Producers on any thread put events on Publish.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/blocking_queue.hpp"

namespace qvx::web {

struct Request;
struct Response;

// One accepted websocket. Every socket operation runs on the connection's own thread; these
// calls hand work to it and are safe from any thread.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Writes one text message; false when it failed or did not finish within the time limit.
  virtual bool Write(const std::string& text, std::chrono::milliseconds limit) = 0;
  // Closes the socket; the connection's read loop then ends.
  virtual void Close() = 0;
  // Reads and discards messages until a read fails. Runs on the connection's thread.
  virtual void ReadUntilClosed() = 0;
};

using EventType = int;
inline constexpr EventType kEventJoin = 0;
inline constexpr EventType kEventLeave = 1;

struct Event {
  EventType Type = 0;
  std::string User;
  std::int64_t Timestamp = 0;
  nlohmann::json Content;
};

Event NewEvent(EventType type, std::string user, nlohmann::json content);

struct Subscriber {
  std::string Name;
  std::shared_ptr<WebSocketConnection> Conn;
};

// 33 characters of the 58-symbol alphabet.
std::string CreateRandSocketUser();

class Hub {
 public:
  static constexpr std::size_t kQueueCapacity = 10;
  // A socket that does not take a message within the write limit is dropped, so a stuck
  // client never stalls the hub (and, through the full Publish queue, every producer).
  explicit Hub(std::chrono::milliseconds write_limit = std::chrono::seconds(5));

  void Subscribe(Subscriber subscriber);  // waits while the queue is full
  void Leave(const std::string& name);    // waits while the queue is full
  void Publish(Event event);              // waits while the queue is full

  // The hub loop; returns only when stop is requested.
  void Run(std::stop_token stop);
  // Writes the event's content to every subscriber in list order; returns the names whose
  // write failed. Hub thread only.
  std::vector<std::string> BroadcastWebSocket(const Event& event);

  std::size_t SubscriberCount() const;

 private:
  void Signal();
  void HandleSubscribe(Subscriber subscriber);
  void HandleUnsubscribe(const std::string& name);
  void Deliver(const Event& event);
  void Remove(const std::string& name);

  const std::chrono::milliseconds write_limit_;
  base::BlockingQueue<Subscriber> subscribe_{kQueueCapacity};
  base::BlockingQueue<std::string> unsubscribe_{kQueueCapacity};
  base::BlockingQueue<Event> publish_{kQueueCapacity};
  std::mutex wake_mu_;  // pairs with wake_ so a push is never missed by the waiting hub
  std::condition_variable_any wake_;
  std::mt19937_64 rng_{std::random_device{}()};
  mutable std::mutex list_mu_;  // guards subscribers_ for SubscriberCount (hub writes only)
  std::vector<Subscriber> subscribers_;
};

// The process-wide hub.
Hub& EventHub();
// Puts an event on the process-wide hub's Publish queue.
void Publish(Event event);

// The endpoint: upgrades the request, subscribes the socket, reads until it closes and leaves.
// Answers 400 "Not a websocket handshake" when the request is no websocket handshake.
void ServeEventSocket(Request& request, Response& response, Hub& hub);

}  // namespace qvx::web
