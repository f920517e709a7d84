#pragma once
// Unread counts per mail account of the signed-in user.
#include <cstdint>
#include <vector>

namespace qvx::reading {

struct EmailCount {
  std::int64_t EmailAccountId = 0;
  std::int64_t Total = 0;
};

// One entry per account of the signed-in user, primary first: its unread, not deleted
// messages outside trash and junk whose To addresses include the account's own address (in
// any case), each message once however many folders hold it; 0 for a disabled account. Empty
// when the user has no account or nobody is signed in; a failing statement counts 0 for its
// account. The store keeps the counts up to date with every write that changes them, so this
// reads them without counting.
std::vector<EmailCount> GetUnreadEmailCount();

}  // namespace qvx::reading
