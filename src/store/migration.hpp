#pragma once
// The one-off data migration to conversations: stores older than 2.1.1 lose their local
// copy of the mail (and the sign-in), which is fetched again organised in conversations.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qvx::store {

// A parsed application version: numeric segments and an optional pre-release suffix.
struct AppVersion {
  std::vector<long long> segments;
  std::string prerelease;
};
// "2.1.1", "v2.0", "2.1.1-beta"; an error for anything else.
base::Result<AppVersion> ParseAppVersion(const std::string& text);
// Segment by segment as numbers (a missing segment is 0); a pre-release sorts before the
// same version without one. Negative, zero or positive.
int CompareAppVersions(const AppVersion& a, const AppVersion& b);

// Deletes every sign-in row and clears the current sign-in; the session code provides it.
using ClearSignInsFn = std::function<void()>;

// Runs WipeOutEmailAccountData when the stored version (first row of table version) is
// older than 2.1.1. Nothing to do when there is no row; an error for an unreadable version.
base::Status migrateToEmailConversation(const ClearSignInsFn& clear_sign_ins);

// Removes the local copy of all mail: copies, participants, attachments, content and send
// state, conversations, folders, delivery task rows, the mail folder's files (the signature
// images and their folder stay) and the accounts' authentication state. Every step logs its
// own outcome and the next one runs.
void WipeOutEmailAccountData(const ClearSignInsFn& clear_sign_ins);

}  // namespace qvx::store
