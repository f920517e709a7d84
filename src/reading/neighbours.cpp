/*
 * Turns an opened message or thread into a store query for its neighbours and hands back the two
 * identifiers found. Each lookup packs the item's place in its list (row, scope and sent time) and
 * passes the search term on as it came, so ordering and matching are left to the store. A query
 * error does not travel further: the caller sees an empty optional, just as at the end of the
 * list.
 */
#include "reading/neighbours.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "store/email_neighbours.hpp"

namespace qvx::reading {

namespace log = base::log;

namespace {

void Trace() { std::fputs("GetNextPreviousId\n", stderr); }

}  // namespace

// Puts a backslash before each special character, so "5%_a" becomes "5\%\_a". The backslash is
// escaped too, since one typed by the user would otherwise take the next character as its escape.
// No wildcards are added around the term.
std::string LikeLiteral(const std::string& term) {
  std::string out;
  out.reserve(term.size());
  for (char c : term) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

NeighbourIds GetNextPreviousId(const store::QvxEmail& copy, const std::string& search,
                               const store::QvxEmailData& content) {
  Trace();
  auto p = store::GetFolderCopyNeighbours({copy.Id, copy.FolderId, copy.QvxUserId, content.TimeSent}, search);
  return {p.previous, p.next};
}

NeighbourIds GetNextPreviousIdForEncryptedFolder(const store::QvxEmail& copy, const std::string& search,
                                                 std::int64_t email_account_id, const store::QvxEmailData& content) {
  log::Info("GetNextPreviousIdForEncryptedFolder");
  // MessageId goes along with the copy's own Id because sibling copies share the message and have
  // to be ruled out.
  auto p = store::GetEncryptedCopyNeighbours(
      {email_account_id, copy.QvxUserId, copy.Id, copy.MessageId, content.TimeSent}, search);
  if (p.previous) log::Info("previous email", *p.previous);
  if (p.next_error) log::Error("Fetching next encrypted email identifier error ", *p.next_error);
  return {p.previous, p.next};
}

NeighbourIds GetNextPreviousConversationId(const store::QvxEmailConversation& thread, const std::string& search,
                                           const store::QvxEmailConversationFolder& folder_row) {
  Trace();
  // The time comes from the folder row, not the thread, so one thread can hold a different place
  // in each folder.
  auto p = store::GetFolderThreadNeighbours(
      {thread.EmailAccountId, thread.Id, folder_row.FolderId, folder_row.LatestTimeSent}, search);
  if (p.previous_error) log::Error("GetPreviousConversationId error", *p.previous_error);
  if (p.next_error) log::Error("GetNextConversationId error", *p.next_error);
  return {p.previous, p.next};
}

NeighbourIds GetNextPreviousIdForEncryptedFolderConversation(const store::QvxEmailConversation& thread,
                                                             const std::string& search, std::int64_t latest_time,
                                                             std::int64_t qvx_user_id) {
  Trace();
  // The user id stands where the ordinary lookup passes a folder id.
  auto p = store::GetEncryptedThreadNeighbours({thread.EmailAccountId, thread.Id, qvx_user_id, latest_time}, search);
  if (p.previous_error) log::Error("GetPreviousEncryptedConversationId error", *p.previous_error);
  if (p.next_error) log::Error("GetNextConversationId error", *p.next_error);
  return {p.previous, p.next};
}

}  // namespace qvx::reading
