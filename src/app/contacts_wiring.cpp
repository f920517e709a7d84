#include "app/contacts_wiring.hpp"

#include "app/request_queues.hpp"
#include "contacts/contacts.hpp"

namespace qvx::app {

void WireContacts() {
  Services().ImportAllContacts = [](int first_page) { (void)contacts::ImportAllContacts(first_page); };
  Services().FetchSingleContact = [](std::int64_t contact) { (void)contacts::FetchSingleContact(contact); };
}

}  // namespace qvx::app
