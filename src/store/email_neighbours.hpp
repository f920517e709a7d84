#pragma once
// The neighbours of an opened list item: the identifier of the nearest newer ("previous",
// earliest first) and nearest older ("next", latest first) item of the same list under the
// same search term (matched literally). Items of exactly the same time qualify both ways.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace qvx::store {

struct NeighbourIdentifiers {
  std::optional<std::string> previous, next;
  std::optional<base::Error> previous_error, next_error;  // a direction whose query failed
};

// A copy of an ordinary folder (the subject searched).
struct FolderCopyPlace {
  std::int64_t copy_id = 0;
  std::int64_t folder_id = 0;
  std::int64_t user_id = 0;
  std::int64_t time_sent = 0;
};
NeighbourIdentifiers GetFolderCopyNeighbours(const FolderCopyPlace& place, const std::string& search);

// A message of the account's encrypted virtual folder; its other copies never qualify.
struct EncryptedCopyPlace {
  std::int64_t account_id = 0;
  std::int64_t user_id = 0;
  std::int64_t copy_id = 0;
  std::string message_id;
  std::int64_t time_sent = 0;
};
NeighbourIdentifiers GetEncryptedCopyNeighbours(const EncryptedCopyPlace& place, const std::string& search);

// A thread of an ordinary folder (subject and sender searched).
struct FolderThreadPlace {
  std::int64_t account_id = 0;
  std::int64_t thread_id = 0;
  std::int64_t folder_id = 0;
  std::int64_t latest_time_sent = 0;
};
NeighbourIdentifiers GetFolderThreadNeighbours(const FolderThreadPlace& place, const std::string& search);

// A thread of the account's encrypted virtual folder, of the user's own copies.
struct EncryptedThreadPlace {
  std::int64_t account_id = 0;
  std::int64_t thread_id = 0;
  std::int64_t user_id = 0;
  std::int64_t latest_time_sent = 0;
};
NeighbourIdentifiers GetEncryptedThreadNeighbours(const EncryptedThreadPlace& place, const std::string& search);

}  // namespace qvx::store
