/*
 * Replaces three contact placeholders in the shared service table with the real functions, and
 * gives the contact API a way back to the app's task scheduling.
 */
#include "app/contacts_wiring.hpp"

#include "app/request_queues.hpp"
#include "app/task_types.hpp"
#include "contacts/address_book.hpp"
#include "contacts/contacts.hpp"
#include "contacts/routes.hpp"

namespace qvx::app {

void WireContacts() {
  // The table entry returns nothing, so the import's result is dropped on purpose here and in the
  // next line.
  Services().ImportAllContacts = [](int first_page) { (void)contacts::ImportAllContacts(first_page); };
  Services().FetchSingleContact = [](std::int64_t contact) { (void)contacts::FetchSingleContact(contact); };
  Services().TriggerContactPermission = [](bool force) { return contacts::TriggerContactPermission(force); };
  contacts::ContactApiHooks().ScheduleCheckContactsTask = [](std::int64_t user) {
    return ScheduleCheckContactsTask(user);
  };
}

}  // namespace qvx::app
