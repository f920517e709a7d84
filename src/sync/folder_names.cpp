// Folder names and roles: the display name of a mailbox, its role with sort position and
// visibility, and the name lists that recognise role folders of servers that do not mark
// them. Pure functions.
#include <array>
#include <string_view>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace {

// Case-sensitive, and replaces just the matched part wherever it stands: "Junk" to "Spam" turns
// "Junk Email" into "Spam Email". A string without a match comes back unchanged.
std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

bool IsYahoo(const std::string& provider) { return provider == store::Providers().YahooProviderName; }
bool IsOutlook(const std::string& provider) { return provider == store::Providers().OutlookProviderName; }

// Compares whole names without regard to case. N must equal the number of names listed: a smaller
// N does not compile, and a larger one pads the array with empty names, which would match an empty
// full_name.
template <std::size_t N>
bool NameIn(const std::string& full_name, const std::array<std::string_view, N>& names) {
  const std::string lower = base::ToLower(full_name);
  for (auto n : names) {
    if (base::EqualsFold(lower, n)) return true;
  }
  return false;
}

struct RoleOrdering {
  std::string_view role;
  std::int64_t ordering;
};
// "archive" (RFC 6154 \Archive) sorts with the user's folders, as when found by name.
constexpr std::array<RoleOrdering, 8> kRoles{{{"inbox", 0},
                                              {"sent", 1},
                                              {"drafts", 2},
                                              {"all", 3},
                                              {"junk", 4},
                                              {"trash", 5},
                                              {"archive", 6},
                                              {"unknown", 6}}};

}  // namespace

// Takes the last piece of the path and then unifies the wording: "[Gmail]/Sent Mail" gives "Sent
// Mail" and then "Sent". The result is for display; rows are matched to mailboxes by full name.
std::string GetNormalizedFolderName(const std::string& provider, const net::imap::MailboxInfo& mailbox) {
  const std::string delimiter = mailbox.Delimiter.empty() ? "/" : mailbox.Delimiter;
  auto pieces = base::Split(mailbox.Name, delimiter);
  std::string name(base::TrimSpace(pieces.empty() ? std::string() : pieces.back()));
  name = ReplaceFirst(name, "Sent Mail", "Sent");
  if (IsYahoo(provider)) return ReplaceFirst(name, "Bulk Mail", "Spam");
  if (IsOutlook(provider)) {
    name = ReplaceFirst(name, "Junk", "Spam");
    name = ReplaceFirst(name, "Deleted", "Trash");
  }
  return name;
}

// Attributes come before the name, and the first one that matches a role decides: "\Sent" is
// stripped to "sent" and gives ordering 1. Folders with a role get Visible 0, the others 1.
FolderRole GetFolderTypeAndOrderingVisibility(const net::imap::MailboxInfo& mailbox) {
  for (const auto& attribute : mailbox.Attributes) {
    std::string_view a = attribute;
    while (!a.empty() && a.front() == '\\') a.remove_prefix(1);
    while (!a.empty() && a.back() == '\\') a.remove_suffix(1);
    const std::string lower = base::ToLower(a);
    for (const auto& r : kRoles) {
      // "unknown" is skipped so that an attribute spelled that way cannot pass for a role and get
      // Visible 0. Attributes such as "\HasNoChildren" match nothing, and the loop moves on.
      if (r.role != "unknown" && lower == r.role) return {std::string(r.role), r.ordering, 0};
    }
  }
  // Tests the whole name, so "INBOX" qualifies but "INBOX.Sent" does not.
  if (base::ToLower(base::TrimSpace(mailbox.Name)) == "inbox") return {"inbox", 0, 0};
  return {"unknown", 6, 1};
}

// Gives the sort position from the name alone, on the same scale as kRoles. The lighter folder run
// uses it for rows it adds, without looking at attributes.
std::int64_t GetFolderOrdering(const std::string& provider, const std::string& full_name) {
  auto is = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (base::EqualsFold(full_name, n)) return true;
    }
    return false;
  };
  if (is({"inbox"})) return 0;
  if (is({"sent", "inbox.sent", "[Gmail]/Sent Mail"})) return 1;
  if (is({"drafts", "inbox.drafts", "[Gmail]/Drafts"})) return 2;
  if (is({"[Gmail]/All Mail"})) return 3;
  // Provider names count just for their provider: "Junk" gives 4 on Outlook but 6 elsewhere.
  if (is({"spam", "[Gmail]/Spam"}) || (IsYahoo(provider) && is({"Bulk Mail"})) ||
      (IsOutlook(provider) && is({"Junk"}))) {
    return 4;
  }
  if (is({"trash", "inbox.trash", "[Gmail]/Trash"})) return 5;
  return 6;
}

// The four Probably tests serve kRoleFills, for roles that no attribute gave. Their lists go
// further than GetFolderOrdering: "deleted messages" is a trash folder here but sorts at 6 there.
bool ProbablyDraftsFolder(const std::string& full_name) {
  return NameIn<3>(full_name, {"drafts", "inbox.drafts", "[Gmail]/Drafts"});
}
bool ProbablySentFolder(const std::string& full_name) {
  return NameIn<4>(full_name, {"sent", "inbox.sent", "[Gmail]/Sent Mail", "sent messages"});
}
bool ProbablySpamFolder(const std::string& full_name) {
  return NameIn<7>(full_name, {"spam", "#spam", "inbox.spam", "junk", "inbox.junk", "[Gmail]/Spam", "Bulk Mail"});
}
bool ProbablyTrashFolder(const std::string& full_name) {
  return NameIn<5>(full_name, {"trash", "deleted messages", "deleted", "inbox.trash", "[Gmail]/Trash"});
}

// Computed from the exact text, so "Sent" and "sent" give different identifiers, and a renamed
// folder gets a new one.
std::string FolderIdentifier(const std::string& full_name) { return base::Md5Hex(full_name); }

}  // namespace qvx::sync
