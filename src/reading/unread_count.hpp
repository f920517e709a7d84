#pragma once
// Unread counts per mail account of the signed-in user.
#include <cstdint>
#include <vector>

#include "session/services.hpp"

namespace qvx::reading {

// The account pages' and the key API's form: the account and its unread total.
using EmailCount = session::AccountUnread;

// One entry per account of the signed-in user, primary first: its unread, not deleted
// messages outside trash and junk whose To addresses include the account's own address (in
// any case), each message once however many folders hold it; 0 for a disabled account. Empty
// when the user has no account or nobody is signed in; a failing statement counts 0 for its
// account. The store keeps the counts up to date with every write that changes them, so this
// reads them without counting.
std::vector<EmailCount> GetUnreadEmailCount();

}  // namespace qvx::reading
