#pragma once
// The event socket hub: one thread owns the connected sockets and hands every published
// event's content to each of them. Producers on any thread put events on Publish. The hub
// never waits on a socket: each socket writes its own queue on its connection's thread, so a
// slow or vanished client cannot hold the hub or, through a full Publish, any producer.
#include <condition_variable>
#include <cstddef>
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

// How far a socket may fall behind: its unwritten messages (the one being written included)
// and their bytes. A message larger than the byte bound still goes to a socket with nothing
// waiting, so one big event never costs every socket.
struct OutboxLimit {
  std::size_t messages = 1024;
  std::size_t bytes = std::size_t{32} << 20;
};

// One accepted websocket. Every socket operation runs on the connection's own thread; Send
// and Close hand work to it, never wait, and are safe from any thread.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Queues one text message behind those queued before. False, queuing nothing, when the
  // socket is closed, a write to it failed, or it already holds all that `limit` allows.
  virtual bool Send(std::shared_ptr<const std::string> text, const OutboxLimit& limit) = 0;
  // Closes the socket and drops what is unwritten; the connection's read loop then ends.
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
  // Sent as written: keys keep the order their builder gave them.
  nlohmann::ordered_json Content;
};

Event NewEvent(EventType type, std::string user, nlohmann::ordered_json content);

struct Subscriber {
  std::string Name;
  std::shared_ptr<WebSocketConnection> Conn;
};

// 33 characters of the 58-symbol alphabet.
std::string CreateRandSocketUser();

class Hub {
 public:
  static constexpr std::size_t kQueueCapacity = 10;
  // A socket that falls behind by more than `outbox` is dropped like one whose write failed.
  explicit Hub(OutboxLimit outbox = {});

  // Each waits while its queue is full, which is only as long as the hub takes to hand the
  // events ahead to the sockets' queues. Once the hub has stopped they return at once,
  // Subscribe with false (the socket was not taken) and Publish dropping the event.
  bool Subscribe(Subscriber subscriber);
  void Leave(const std::string& name);
  void Publish(Event event);

  // The hub loop; returns only when stop is requested. It then closes its three queues and
  // every subscribed socket.
  void Run(std::stop_token stop);
  // Queues the event's content on every subscriber in list order; returns the names whose
  // socket refused it (closed, failed or too far behind). Hub thread only.
  std::vector<std::string> BroadcastWebSocket(const Event& event);

  std::size_t SubscriberCount() const;

 private:
  void Signal();
  void HandleNext();
  void Shutdown();
  void HandleSubscribe(Subscriber subscriber);
  void HandleUnsubscribe(const std::string& name);
  void Deliver(const Event& event);
  void Remove(const std::string& name);

  const OutboxLimit outbox_;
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
