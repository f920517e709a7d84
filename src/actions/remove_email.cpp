#include "actions/remove_email.hpp"

#include <mutex>

#include "base/log.hpp"
#include "session/events.hpp"

namespace qvx::actions {

namespace {
std::mutex g_mu;  // guards g_server_remove
ServerRemoveFn g_server_remove;
}  // namespace

void SetServerRemove(ServerRemoveFn fn) {
  std::lock_guard lock(g_mu);
  g_server_remove = std::move(fn);
}

base::Status RemoveEmail(const store::EmailAccount& account, const store::QvxEmail& copy) {
  const std::string prefix = "RemoveEmail.Execute[" + account.EmailAccountEmail + "]";
  base::log::Info(prefix, copy.Id);
  if (!copy.UniqueIdentifier.empty()) {
    ServerRemoveFn server;
    {
      std::lock_guard lock(g_mu);
      server = g_server_remove;
    }
    if (!server) return base::MakeError("removing a message from the server is not available", base::ErrorKind::kFailure);
    if (auto st = server(account, copy); !st) return st;
  }
  if (auto st = store::DeleteQvxEmail(copy); !st) return st;
  session::PublishEvent("EMAIL_REMOVE", copy.Identifier);
  return {};
}

}  // namespace qvx::actions
