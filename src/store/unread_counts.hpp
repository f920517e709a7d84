#pragma once
// Unread counts kept by the database itself. Triggers on the copies, content records, folders
// and accounts keep, per account, the number of distinct messages that have an unread, not
// deleted copy outside trash and junk and whose content's To addresses include the account's
// own address (in any case). Every write that changes a count, from any code, changes it in
// the same statement (a new content record in the same transaction, see
// NoteAddedContentRecord), so reading a count is one look-up.
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace qvx::store {

// Makes sure the counter tables and their triggers exist as this version defines them; when
// they are missing or differ, fills the counters from the rows already stored and installs
// the triggers, in one transaction. Nothing to do (and no error) while one of the counted
// tables is missing. Schema sync calls it; readers call it before reading.
base::Status EnsureUnreadCounters();

// Drops the triggers and counter tables (before the counted tables are dropped or emptied
// wholesale); the next EnsureUnreadCounters builds them again.
base::Status DropUnreadCounters();

// Takes a content record just added into the counts: its message becomes addressed to the
// account when the record's To text holds the account's address. AddQvxEmailData calls it in
// the insert's transaction, so content records are added through AddQvxEmailData alone (their
// changes and removals are followed by triggers). Matching here rather than in a trigger of
// the insert spares that statement a statement journal.
base::Status NoteAddedContentRecord(std::int64_t account_id, const std::string& message_id,
                                    const std::string& to_text);

// The kept count of the account: 0 for an account that is disabled, that belongs to another
// user or that does not exist.
base::Result<std::int64_t> GetUnreadMessageTotal(std::int64_t account_id, std::int64_t qvx_user_id);

}  // namespace qvx::store
