/*
 * Carries events to websockets through one hub loop. Other threads only push onto three bounded
 * queues and signal; Run takes one element at a time and alone changes the subscriber list, so
 * joins, leaves and deliveries never overlap. A socket that refuses a message is removed, which
 * sends out a leave event in turn. The endpoint ties a connection to this: upgrade, subscribe,
 * block reading, leave.
 */
#include "web/hub.hpp"

#include <algorithm>

#include "base/guard.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "web/http.hpp"

namespace qvx::web {

namespace log = base::log;

Event NewEvent(EventType type, std::string user, nlohmann::ordered_json content) {
  return Event{type, std::move(user), base::NowUnix(), std::move(content)};
}

std::string CreateRandSocketUser() { return base::GetRandomString(33); }

Hub::Hub(OutboxLimit outbox) : outbox_(outbox) {}

// The push happens outside wake_mu_, so the empty locked block matters: without it the notify
// could fall between the hub's test of the queues and its sleep, and be lost.
void Hub::Signal() {
  { std::lock_guard lock(wake_mu_); }
  wake_.notify_one();
}

bool Hub::Subscribe(Subscriber subscriber) {
  if (!subscribe_.Push(std::move(subscriber))) return false;
  Signal();
  return true;
}

void Hub::Leave(const std::string& name) {
  unsubscribe_.Push(name);
  Signal();
}

void Hub::Publish(Event event) {
  publish_.Push(std::move(event));
  Signal();
}

std::size_t Hub::SubscriberCount() const {
  std::lock_guard lock(list_mu_);
  return subscribers_.size();
}

void Hub::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wake_mu_);
      wake_.wait(lock, stop, [&] { return subscribe_.Size() + unsubscribe_.Size() + publish_.Size() > 0; });
    }
    if (stop.stop_requested()) break;
    // A failure while handling one element costs that element only; the hub goes on.
    (void)base::Guarded("event hub", [&] { HandleNext(); });
  }
  (void)base::Guarded("event hub", [&] { Shutdown(); });
}

// Order holds within a queue, not between queues: a Leave may be taken before the Subscribe of the
// same name. It then finds nothing to remove, and the late subscriber goes once its socket refuses
// a message.
void Hub::HandleNext() {
  // No queue has priority: take from a random non-empty one.
  int ready[3];
  int n = 0;
  if (subscribe_.Size()) ready[n++] = 0;
  if (unsubscribe_.Size()) ready[n++] = 1;
  if (publish_.Size()) ready[n++] = 2;
  if (n == 0) return;
  switch (ready[rng_() % static_cast<unsigned>(n)]) {
    case 0:
      if (auto s = subscribe_.TryPop()) HandleSubscribe(std::move(*s));
      break;
    case 1:
      if (auto name = unsubscribe_.TryPop()) HandleUnsubscribe(*name);
      break;
    default:
      if (auto e = publish_.TryPop()) Deliver(*e);
      break;
  }
}

void Hub::Shutdown() {
  // Producers and endpoints waiting on a full queue return, and none waits again.
  subscribe_.Close();
  unsubscribe_.Close();
  publish_.Close();
  // Gathers listed and still queued sockets. The queues are closed first, so none can arrive
  // behind the drain.
  std::vector<Subscriber> gone;
  {
    std::lock_guard lock(list_mu_);
    gone.swap(subscribers_);
  }
  while (auto s = subscribe_.TryPop()) gone.push_back(std::move(*s));
  for (auto& s : gone)
    if (s.Conn) s.Conn->Close();
}

void Hub::HandleSubscribe(Subscriber subscriber) {
  const bool known = std::any_of(subscribers_.begin(), subscribers_.end(),
                                 [&](const Subscriber& s) { return s.Name == subscriber.Name; });
  if (known) {
    log::Info("Old user rejoined websocket");
    return;
  }
  // Copied before the move below. The join event follows the insertion, so the newcomer is sent it
  // too.
  std::string name = subscriber.Name;
  {
    std::lock_guard lock(list_mu_);
    subscribers_.push_back(std::move(subscriber));
  }
  Deliver(NewEvent(kEventJoin, name, ""));
  log::Debug("New Client joined  Websocket.");  // every page visit: not worth more than debug
}

void Hub::HandleUnsubscribe(const std::string& name) { Remove(name); }

void Hub::Deliver(const Event& event) {
  for (const auto& name : BroadcastWebSocket(event)) Remove(name);
}

// Erasing before the leave event ends the recursion through Deliver, as each nested round has one
// socket fewer. If A and B both refuse, the leave for A is refused by B, which goes in the nested
// call; the outer Remove(B) then finds nothing and sends no second leave.
void Hub::Remove(const std::string& name) {
  Subscriber gone;
  {
    std::lock_guard lock(list_mu_);
    auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& s) { return s.Name == name; });
    if (it == subscribers_.end()) return;
    gone = std::move(*it);
    subscribers_.erase(it);
  }
  if (gone.Conn) {
    gone.Conn->Close();
    log::Debug("WebSocket closed:", name);  // the ordinary end of a page visit
  }
  // Runs after the lock is released, since the broadcast takes list_mu_ again. Going through
  // Publish instead could leave the hub waiting on a full queue that only it empties.
  Deliver(NewEvent(kEventLeave, name, ""));
}

std::vector<std::string> Hub::BroadcastWebSocket(const Event& event) {
  // One copy of the text, shared by every socket's queue.
  const auto text = std::make_shared<const std::string>(
      event.Content.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  std::vector<Subscriber> targets;
  {
    std::lock_guard lock(list_mu_);
    // The copies share ownership of the connections, so sending needs no lock.
    targets = subscribers_;
  }
  std::vector<std::string> failed;
  for (const auto& s : targets) {
    if (!s.Conn) continue;
    if (!s.Conn->Send(text, outbox_)) failed.push_back(s.Name);
  }
  return failed;
}

Hub& EventHub() {
  static Hub* hub = new Hub();  // never destroyed: its thread may outlive static destruction
  return *hub;
}

void Publish(Event event) { EventHub().Publish(std::move(event)); }

void ServeEventSocket(Request& request, Response& response, Hub& hub) {
  const std::string name = CreateRandSocketUser();
  if (!request.upgrade) {
    response.SendText(400, "Not a websocket handshake");
    return;
  }
  UpgradeResult up = request.upgrade();
  if (!up.connection) {
    if (up.not_a_handshake) {
      response.SendText(400, "Not a websocket handshake");
    } else {
      log::Error("Cannot setup WebSocket connection:", up.error);
      response.hijacked = true;
    }
    return;
  }
  response.hijacked = true;
  // Set up before Subscribe so that every way out leaves the hub, an exception included; leaving
  // under a name that was never listed changes nothing.
  struct LeaveOnExit {
    Hub& hub;
    const std::string& name;
    ~LeaveOnExit() { hub.Leave(name); }
  } leave{hub, name};
  // A hub that has stopped takes no socket: close it, so the read below ends at once.
  if (!hub.Subscribe(Subscriber{name, up.connection})) up.connection->Close();
  up.connection->ReadUntilClosed();
}

}  // namespace qvx::web
