#include "store/threading.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "store/conversation.hpp"
#include "store/recipient.hpp"
#include "store/sql_functions.hpp"

namespace qvx::store {
namespace {

std::mutex g_helpers_mu;  // guards g_helpers
ThreadingHelpers g_helpers;

std::string DefaultBareAddress(std::string_view text) {
  auto open = text.rfind('<');
  if (open != std::string_view::npos) {
    auto close = text.find('>', open);
    if (close != std::string_view::npos) return std::string(base::TrimSpace(text.substr(open + 1, close - open - 1)));
  }
  return std::string(base::TrimSpace(text));
}

ThreadingHelpers Helpers() {
  ThreadingHelpers h;
  {
    std::lock_guard lock(g_helpers_mu);
    h = g_helpers;
  }
  if (!h.decode_header) h.decode_header = [](std::string_view s) { return std::string(s); };
  if (!h.bare_address) h.bare_address = DefaultBareAddress;
  if (!h.time_sent) {
    h.time_sent = [](std::string_view date, std::string_view) { return base::ParseRfc5322(date).value_or(0); };
  }
  return h;
}

std::string Header(const MailHeaders& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

void SetThreadingHelpers(ThreadingHelpers helpers) {
  std::lock_guard lock(g_helpers_mu);
  g_helpers = std::move(helpers);
}

namespace {

// The folder record's failure is not the caller's: the message has its conversation.
void RecordFolder(const std::string& prefix, const QvxEmailConversationFolder& record) {
  if (auto s = CreateOrUpdateQvxEmailConversationFolder(record); !s) {
    base::log::Error(prefix, "CreateOrUpdateQvxEmailConversationFolder error", s.error().message);
  }
}

Result<std::int64_t> ThreadMessage(std::int64_t account_id, std::int64_t folder_id, const MailHeaders& headers,
                                   const std::string& subject) {
  const auto h = Helpers();
  const std::string prefix =
      "getConversationID[" + std::to_string(account_id) + "] messageId[" + Header(headers, "Message-ID") + "]";
  const std::string in_reply_to = base::CleanMessageId(Header(headers, "In-Reply-To"));
  std::vector<std::string> references;
  if (auto text = Header(headers, "References"); !text.empty()) references = base::ReferenceMessageIds(text);
  const std::string own = base::CleanMessageId(Header(headers, "Message-ID"));
  const std::int64_t t = h.time_sent(Header(headers, "Date"), Header(headers, "Received"));

  QvxEmailConversationFolder record;
  record.EmailAccountId = account_id;
  record.FolderId = folder_id;
  record.LatestTimeSent = t;

  if (!in_reply_to.empty()) references.push_back(in_reply_to);

  // References step.
  auto c = GetConversationIdByMessageIdsOrReferences(account_id, references, own);
  if (c && *c) {
    // The conversation's count is raised in place: one statement, and no other column of the
    // row is written back.
    const std::int64_t id = *c;
    auto raised = RaiseQvxEmailConversationCount(id);
    if (!raised) base::log::Error(prefix, "UpdateQvxEmailConversationById error", raised.error().message);
    if (!raised || *raised) {
      record.ConversationID = id;
      RecordFolder(prefix, record);
      return id;
    }
  } else if (!c) {
    base::log::Error(prefix + " GetQvxEmailByMessageIdsOrReferences error", c.error().message);
  }

  // Subject step.
  auto s = GetQvxEmailBySubject(account_id, subject);
  if (s && s->ConversationID > 0) {
    const std::string from = h.bare_address(h.decode_header(Header(headers, "From")));
    if (!from.empty()) {
      bool accept = true;
      const std::string to_header = Header(headers, "To");
      if (!to_header.empty()) {
        auto to_parts = base::Split(to_header, ",");
        auto reply_parts = base::Split(Header(headers, "Reply-To"), ",");
        if (to_parts.size() == 1) {
          std::string to = h.bare_address(to_parts[0]);
          std::string reply_to = reply_parts.size() == 1 ? h.bare_address(reply_parts[0]) : std::string();
          accept = !CheckHasSameRecipients(s->MessageId, from, to, reply_to) || t == s->TimeSent;
        }
      }
      if (accept && CheckEmailRecipientExistsForConversation(s->ConversationID, from)) {
        record.ConversationID = s->ConversationID;
        RecordFolder(prefix, record);
        return s->ConversationID;
      }
    }
  } else if (!s && !s.error().IsNotFound()) {
    base::log::Error(prefix + " GetQvxEmailBySubject error", s.error().message);
  }

  // A new conversation.
  QvxEmailConversation conv;
  conv.EmailAccountId = account_id;
  conv.ConversationID = NewConversationKey();
  conv.NumMessages = 1;
  conv.Subject = base::GetCleanConversationSubject(subject);
  if (auto id = AddQvxEmailConversation(conv); !id) {
    base::log::Error(prefix, "AddQvxEmailConversation error", id.error().message);
    return id.error();
  }
  // A conversation this new has no folder row yet (row ids are never reused).
  record.ConversationID = conv.Id;
  if (auto f = AddQvxEmailConversationFolder(record); !f) {
    base::log::Error(prefix, "CreateOrUpdateQvxEmailConversationFolder error", f.error().message);
  }
  return conv.Id;
}

}  // namespace

Result<std::int64_t> getConversationID(std::int64_t account_id, std::int64_t folder_id, const MailHeaders& headers,
                                       const std::string& subject) {
  // One transaction (or part of the caller's): the message count of a conversation is read
  // and raised without another thread's raise in between, and a new conversation comes with
  // its folder row. The only failure returned is the insert of a new conversation, before
  // which nothing was written.
  Result<std::int64_t> out = static_cast<std::int64_t>(0);
  auto s = JoinOrBeginTransaction([&]() -> Status {
    out = ThreadMessage(account_id, folder_id, headers, subject);
    return out ? Status{} : Status(out.error());
  });
  if (!s && out) return s.error();  // the commit failed
  return out;
}

bool CheckHasSameRecipients(const std::string& message_id, const std::string& from, const std::string& to,
                            const std::string& reply_to) {
  std::vector<std::string> tos, froms, reply_tos;
  for (const auto& r : GetEmailRecipientsByMessageId(message_id)) {
    if (r.RecipientType == "To") tos.push_back(r.EmailAddress);
    if (r.RecipientType == "From") froms.push_back(r.EmailAddress);
    if (r.RecipientType == "Reply-To") reply_tos.push_back(r.EmailAddress);
  }
  return tos.size() == 1 && tos[0] == to && froms.size() == 1 && froms[0] == from &&
         (reply_tos.size() != 1 || reply_tos[0] == reply_to);
}

Result<QvxEmail> GetQvxEmailBySubject(std::int64_t account_id, const std::string& subject) {
  std::string s = base::ToLower(subject);
  for (std::string_view p : {"fwd: ", "r: ", "re: "}) {
    if (s.size() >= p.size() && s.compare(0, p.size(), p) == 0) {
      s = s.substr(p.size());
      break;
    }
  }
  // Letters of every script fold alike on both sides: the stored subject_folded is the
  // copy's subject folded the same way. Folding maps each character on its own, so the
  // prefixed forms are the folded subject behind the (already folded) prefixes. The forms are
  // tried in ascending byte order, so the first row of the first form that has one comes back.
  const std::string folded = FoldCase(s);
  std::array<std::string, 4> forms = {folded, "fwd: " + folded, "r: " + folded, "re: " + folded};
  std::sort(forms.begin(), forms.end());
  const auto end = std::unique(forms.begin(), forms.end());
  for (auto form = forms.begin(); form != end; ++form) {
    // One equality each, answered from the subject index alone (it holds the row id); a list
    // of forms would have the engine build a temporary table of them for every message.
    auto hit = Query("SELECT id FROM email WHERE email_account_id = ? AND subject_folded = ? LIMIT 1",
                     {account_id, std::move(*form)});
    if (!hit) return hit.error();
    if (!hit->rows.empty()) return GetQvxEmailById(hit->rows.front()[0].AsInt());
  }
  return base::Error::NotFound();
}

Result<QvxEmail> GetQvxEmailByUidOrQvxMessageId(std::int64_t account_id, const std::string& uid,
                                                const std::string& qvx_message_id, const std::string& message_id,
                                                std::int64_t folder_id) {
  if (!qvx_message_id.empty()) {
    return GetBy<QvxEmail>({{"EmailAccountId", account_id}, {"FolderId", folder_id}, {"QvxMessageId", qvx_message_id}});
  }
  if (!message_id.empty()) {
    return GetBy<QvxEmail>({{"EmailAccountId", account_id}, {"FolderId", folder_id}, {"MessageId", message_id}});
  }
  return GetBy<QvxEmail>({{"EmailAccountId", account_id}, {"FolderId", folder_id}, {"UniqueIdentifier", uid}});
}

}  // namespace qvx::store
