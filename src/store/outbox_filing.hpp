#pragma once
// The outbox's writes once the server holds a sent or saved message: the local copy moves
// into the server folder, its send record goes and the thread's row for that folder follows,
// together.
#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "store/email.hpp"
#include "store/email_data.hpp"

namespace qvx::store {

// The copy (with the folder and marks the caller gave it) saved, the send record `meta_id`
// deleted and, for a threaded copy, the thread's row for the copy's folder created or moved
// on to the copy's time and the thread's emptied folder rows removed; in one transaction.
Status FileLocalCopy(const QvxEmail& copy, std::int64_t meta_id, std::int64_t account_id);
// The send record saved and, when given, a copy filed as by FileLocalCopy; in one transaction.
Status SaveFiledSendRecord(const QvxEmailMeta& meta, const std::optional<QvxEmail>& filed, std::int64_t account_id);

}  // namespace qvx::store
