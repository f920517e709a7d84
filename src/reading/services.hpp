#pragma once
// What the reading room asks of the rooms above it: the mailbox actions' read mark of an
// opened thread and the service's state of a relayed copy. Start-up builds the set once
// (app/reading_wiring.cpp) and passes it to the room's route registration, which hands it
// down to the views; tests build their own.
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "sync/services.hpp"

namespace qvx::reading {

struct ReadingServices {
  // The relayed copy's state from the service.
  std::function<base::Status(store::QvxEmail& copy)> SyncWithAPI;
  // Marks copies read on the server and in the store.
  std::function<base::Status(const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                             const std::string& action)>
      ReadUnreadEmails;
  // Synchronisation's services, for the pages and whole messages fetched while reading.
  sync::SyncServices sync_services;

  // Names every empty entry; start-up fails with it.
  base::Status Check() const;
};

}  // namespace qvx::reading
