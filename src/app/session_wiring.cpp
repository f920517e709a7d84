/*
 * Builds the set of services through which the session room reaches keys, setup, contacts, reading
 * and synchronisation. Session changes arrive as one variant and OnSessionChange passes each kind
 * to the room that acts on it, while account facts are fetched on request. WireSession only checks
 * such a set and keeps nothing, so code that needs the services builds them with
 * SessionServicesOfApp.
 */
#include "app/wiring.hpp"

#include <map>
#include <string>
#include <variant>

#include "contacts/contacts.hpp"
#include "contacts/trusted_contacts.hpp"
#include "keys/key_store.hpp"
#include "keys/key_sync.hpp"
#include "keys/passphrase.hpp"
#include "reading/events.hpp"
#include "reading/unread_count.hpp"
#include "setup/catalogue.hpp"
#include "setup/session_work.hpp"
#include "store/qvx_user.hpp"
#include "sync/messages.hpp"

namespace qvx::app {

namespace {

// Inherits the call operators of several lambdas as one overload set, so std::visit picks the
// lambda by the type of the change. A kind of change that no lambda accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Each change of the session, handed to the room whose work it is.
void OnSessionChange(const sync::SyncServices& sync_services, const session::SessionChange& change) {
  std::visit(Overloaded{
                 [](const session::SignedIn& c) {
                   SweepRelayOutboxAtSignin();
                   // At once: adding the first mail account must not wait for the pair that
                   // seals its password.
                   keys::PreparePasswordPair(c.user);
                 },
                 [&sync_services](const session::MailFetchStarted& c) { sync::StartImapIdle(sync_services, c.user); },
                 [](const session::CatalogueDue&) { setup::SyncPopularEmailProviders(); },
                 [](const session::KeyChecksDue& c) {
                   // A user without a stored row skips the uid check, and its result is dropped,
                   // so the private key check runs in either case.
                   if (auto row = store::GetQvxUserByQvxId(c.user)) (void)keys::CheckUidsNeedSync(*row);
                   keys::RunPrivateKeyCheck();
                 },
                 [](const session::NewPrivateKeyNoticed& c) { keys::NotifyNewPrivateKey(c.user); },
                 [](const session::IdleStopping& c) { setup::EndOfSessionInSync(c); },
                 [](const session::SignedOut& c) { setup::EndOfSessionInSync(c); },
             },
             change);
}

// Computes only the facts that were asked for; the others keep their defaults and cost no query.
session::AccountFacts AccountFactsOfApp(const session::AccountFactsAsked& asked) {
  session::AccountFacts facts;
  if (asked.unread) facts.unread = reading::GetUnreadEmailCount();
  if (const auto& contact_filter = asked.contact_filter) {
    // Each total works on its own copy of the filter, so nothing one call does to it reaches the
    // other.
    auto full = *contact_filter;
    facts.fully_trusted = contacts::GetTrustedContactsTotal(full, "full");
    auto partial = *contact_filter;
    facts.mostly_trusted = contacts::GetTrustedContactsTotal(partial, "partial");
  }
  return facts;
}

}  // namespace

session::Services SessionServicesOfApp(const sync::SyncServices& sync_services) {
  session::Services services;
  services.seal = keys::PassphraseSeal();
  services.user_sync = setup::UserSyncOfSetup();
  services.contacts.FetchSingleContact = [](std::int64_t contact) -> base::Status {
    // The contacts room reports failure as text: an empty text becomes success, any other text the
    // error message.
    const contacts::FetchResult fetched = contacts::FetchSingleContact(contact);
    if (!fetched.error.empty()) return base::MakeError(fetched.error);
    return {};
  };
  services.contacts.ImportAllContactsByType = [](const std::string& relation) {
    return contacts::ImportAllContactsByType(relation).status;
  };
  services.facts = AccountFactsOfApp;
  services.on_change = [sync_services](const session::SessionChange& change) {
    OnSessionChange(sync_services, change);
  };
  services.update.announce = reading::BroadcastVersionUpdateNotification;
  return services;
}

base::Status WireSession(const sync::SyncServices& sync_services) {
  return SessionServicesOfApp(sync_services).Check();
}

}  // namespace qvx::app
