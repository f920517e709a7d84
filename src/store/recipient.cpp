/*
 * Keeps the people of each message: email_user holds addresses with names, and recipient_email
 * links them to a message id with a role and, where known, a public key. The find-or-create
 * functions run look-up and insert through Atomically, while StoreMessageParticipants handles a
 * whole message in one transaction with its own in-memory checks. The read functions join or
 * filter these tables by message or thread. Addresses saved per service user live apart in
 * saved_email_user.
 */
#include "store/recipient.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.hpp"

namespace qvx::store {

// Reads here start from a message id, which is what the index covers.
const Table<RecipientEmail>& RecipientEmail::Schema() {
  using R = RecipientEmail;
  static const Table<R> table("recipient_email", {
      QVX_FIELD(R, Id).Auto(),
      QVX_FIELD(R, EmailUserId),
      QVX_FIELD(R, MessageId).Size(128),
      QVX_FIELD(R, RecipientType),
      QVX_FIELD(R, PublicKeyContent),
  }, {Index({"message_id"})});
  return table;
}

const Table<EmailUser>& EmailUser::Schema() {
  using U = EmailUser;
  static const Table<U> table("email_user", {
      QVX_FIELD(U, Id).Auto(),
      QVX_FIELD(U, EmailUserEmailAddress).Size(128),
      QVX_FIELD(U, EmailUserPersonalString).Size(128),
  }, {Index({"email_user_email_address"})});
  return table;
}

// The index has the same two columns as GetSavedEmailUserByEmail's filter. An address belongs to
// one service user's list, so two users saving it have a row each.
const Table<SavedEmailUser>& SavedEmailUser::Schema() {
  using U = SavedEmailUser;
  static const Table<U> table("saved_email_user", {
      QVX_FIELD(U, Id).Auto(),
      QVX_FIELD(U, QvxUserId),
      QVX_FIELD(U, EmailAddress).Size(128),
  }, {Index({"qvx_user_id", "email_address"})});
  return table;
}

Result<std::int64_t> AddRecipientEmail(RecipientEmail& r) { return Add(r); }
Result<RecipientEmail> GetRecipientEmailById(std::int64_t id) { return GetById<RecipientEmail>(id); }
Status UpdateRecipientEmailById(const RecipientEmail& r) { return UpdateById(r); }

// The role is not part of the match. A user who holds two roles in the message has two rows, and
// either may come back.
Result<RecipientEmail> GetRecipientEmailByMessageIdForPublicKey(const std::string& message_id,
                                                                std::int64_t email_user_id) {
  return GetBy<RecipientEmail>({{"MessageId", message_id}, {"EmailUserId", email_user_id}});
}

namespace {

// The first row of a fixed look-up of every arriving message's participants: the statement
// text is written once, not put together for every call.
template <Entity E>
Result<E> FirstRow(std::string_view sql, const Values& args) {
  // The SQL is passed in as finished text, so the table it reads is made sure of here.
  if (auto s = EnsureTable(E::Schema().schema()); !s) return s.error();
  E out{};
  auto found = QueryRow(sql, args, out);
  if (!found) return found.error();
  // A missing row becomes an error value, so callers can test the result directly to choose
  // between found and create.
  if (!*found) return base::Error::NotFound();
  return out;
}

}  // namespace

Result<RecipientEmail> GetRecipientEmailByMessageIdEmailUserIdRecipientType(const std::string& message_id,
                                                                            std::int64_t email_user_id,
                                                                            const std::string& recipient_type) {
  return FirstRow<RecipientEmail>(
      "SELECT * FROM recipient_email WHERE message_id = ? AND email_user_id = ? AND recipient_type = ? LIMIT 1",
      {message_id, email_user_id, recipient_type});
}

namespace {

// Find-or-create as one transaction (or as part of the caller's): the look-up and the write
// hold the write lock together, so two threads storing the same row leave one. The body
// writes at most one statement, so a failure leaves nothing to undo.
template <class T, class F>
Result<T> Atomically(F&& body) {
  // Stays empty until the body has run, which is how the check below recognises a transaction that
  // never started.
  std::optional<Result<T>> out;
  auto s = JoinOrBeginTransaction([&]() -> Status {
    // The body's error has to be returned as the transaction's status too, or the transaction
    // would end as a success.
    out = body();
    return *out ? Status{} : Status(out->error());
  });
  // If the body itself failed, the status only repeats its error, so the stored result is returned
  // as it is. If the body succeeded but the commit failed, its row must not be reported as saved.
  if (!s && (!out || *out)) return s.error();  // no transaction, or the commit failed
  return std::move(*out);
}

}  // namespace

// Message, user and role together identify the row. An existing one is returned as stored, and the
// key content in r is not merged into it; CreateOrUpdateRecipientEmail does that.
Result<RecipientEmail> FirstOrCreateRecipientEmail(RecipientEmail r) {
  return Atomically<RecipientEmail>([&]() -> Result<RecipientEmail> {
    if (auto found =
            GetRecipientEmailByMessageIdEmailUserIdRecipientType(r.MessageId, r.EmailUserId, r.RecipientType)) {
      return found;
    }
    // Any id the caller left in the record is dropped so that it does not reach the insert.
    r.Id = 0;
    if (auto id = Add(r); !id) return id.error();
    return r;
  });
}

// Matches on message and user without the role, so a changed role rewrites the row. With a stored
// row for user 5 in role A, a call with role B turns it into B, where FirstOrCreateRecipientEmail
// would add a second row.
Result<RecipientEmail> CreateOrUpdateRecipientEmail(const RecipientEmail& r) {
  return Atomically<RecipientEmail>([&]() -> Result<RecipientEmail> {
    auto found = GetRecipientEmailByMessageIdForPublicKey(r.MessageId, r.EmailUserId);
    if (!found) {
      RecipientEmail copy = r;
      copy.Id = 0;
      auto id = Add(copy);
      return GetRecipientEmailById(id ? *id : 0);
    }
    // Both values are taken from r as they are, so empty key content clears a stored key. The row
    // keeps its id.
    found->PublicKeyContent = r.PublicKeyContent;
    found->RecipientType = r.RecipientType;
    if (auto s = UpdateRecipientEmailById(*found); !s) return s.error();
    return found;
  });
}

// A link whose email_user row is missing is left out by the join. The three selected columns fill
// EmailRecipient by position, so their order must match its fields. A failed query gives an empty
// list.
std::vector<EmailRecipient> GetEmailRecipientsByMessageId(const std::string& message_id) {
  std::vector<EmailRecipient> out;
  auto r = Query(
      "SELECT TRIM(u.email_user_email_address) AS email_address, u.email_user_personal_string, r.recipient_type "
      "FROM recipient_email r JOIN email_user u ON u.id = r.email_user_id WHERE r.message_id = ?",
      {message_id});
  if (!r) return out;
  for (const auto& row : r->rows) out.push_back({row[0].AsText(), row[1].AsText(), row[2].AsText()});
  return out;
}

std::vector<RecipientEmail> GetEmailRecipientsWithPublicKey(const std::string& message_id) {
  auto rows = QueryRows<RecipientEmail>(
      "SELECT * FROM recipient_email WHERE message_id = ? AND public_key_content IS NOT NULL AND "
      "public_key_content != ''",
      {message_id});
  // A failure is logged because the empty list returned for it looks the same as a message with no
  // keys.
  if (!rows) {
    base::log::Error("GetEmailRecipientsWithPublicKey error [" + message_id + "]", rows.error().message);
    return {};
  }
  return std::move(*rows);
}

// Only the stored address is trimmed, so the caller must pass one without surrounding spaces:
// stored " ann" matches "ann", but an argument "ann " does not. A failed query also answers false.
bool CheckEmailRecipientExistsForConversation(std::int64_t conversation_id, const std::string& address) {
  auto n = QueryCount(
      "SELECT count(*) AS total FROM recipient_email r JOIN email_user u ON u.id = r.email_user_id "
      "WHERE r.message_id IN (SELECT message_id FROM email WHERE conversation_id = ?) "
      "AND TRIM(u.email_user_email_address) = ?",
      {conversation_id, address});
  return n && *n > 0;
}

Result<std::int64_t> AddEmailUser(EmailUser& u) { return Add(u); }
Result<EmailUser> GetEmailUserByEmail(const std::string& address) {
  return FirstRow<EmailUser>("SELECT * FROM email_user WHERE email_user_email_address = ? LIMIT 1", {address});
}

// The address alone decides the match. The id and name serve a new row only, so a stored name is
// not updated by a later, different one.
Result<EmailUser> FirstOrCreateEmailUser(std::int64_t id, const std::string& address, const std::string& name) {
  return Atomically<EmailUser>([&]() -> Result<EmailUser> {
    if (auto found = GetEmailUserByEmail(address)) return found;
    EmailUser u{id, address, name};
    if (auto added = Add(u); !added) return added.error();
    return u;
  });
}

// Does the work of the two find-or-create functions for a whole message, with fewer queries: the
// message's links are read once and each distinct address is looked up once.
Status StoreMessageParticipants(const std::string& message_id, const std::vector<MessageParticipant>& participants) {
  if (participants.empty()) return {};
  // The queries inside the transaction are raw SQL and need both tables, even for the first
  // message ever stored.
  if (auto s = EnsureTable(EmailUser::Schema().schema()); !s) return s;
  if (auto s = EnsureTable(RecipientEmail::Schema().schema()); !s) return s;
  return JoinOrBeginTransaction([&]() -> Status {
    // The rows the message has, as (user, role).
    std::vector<std::pair<std::int64_t, std::string>> rows;
    auto stored = Query("SELECT email_user_id, recipient_type FROM recipient_email WHERE message_id = ?", {message_id});
    if (!stored) return stored.error();
    for (const auto& row : stored->rows) {
      // A link with a null user or role cannot equal any participant's pair, so it is skipped and
      // does not stop a complete link from being added.
      if (!row[0].IsNull() && !row[1].IsNull()) rows.emplace_back(row[0].AsInt(), row[1].AsText());
    }
    // The views point into the participants' own strings, which outlive this list. Storing a view
    // of a temporary here would leave it dangling.
    std::vector<std::pair<std::string_view, std::int64_t>> users;  // addresses met here
    for (const auto& p : participants) {
      std::int64_t user = 0;
      for (const auto& [address, id] : users) {
        if (address == p.address) user = id;
      }
      // Zero means the address has not been met in this call, so the table is asked, and a row is
      // added only if it has none.
      if (user == 0) {
        auto found = Query("SELECT id FROM email_user WHERE email_user_email_address = ? LIMIT 1", {p.address});
        if (!found) return found.error();
        if (!found->rows.empty()) {
          user = found->rows.front()[0].AsInt();
        } else {
          EmailUser u{0, p.address, p.name};
          auto added = Add(u);
          if (!added) return added.error();
          user = *added;
        }
        users.emplace_back(p.address, user);
      }
      // For one address listed with roles A, B and A, the first two each add a link to the same
      // user and the third is skipped. Recording each new pair below is what catches such repeats
      // within the list.
      if (std::find(rows.begin(), rows.end(), std::pair{user, p.role}) != rows.end()) continue;
      RecipientEmail r;
      r.MessageId = message_id;
      r.EmailUserId = user;
      r.RecipientType = p.role;
      if (auto added = Add(r); !added) return added.error();
      rows.emplace_back(user, p.role);
    }
    return {};
  });
}

Result<std::int64_t> AddSavedEmailUser(SavedEmailUser& u) { return Add(u); }
Result<SavedEmailUser> GetSavedEmailUserByEmail(std::int64_t qvx_user_id, const std::string& address) {
  return GetBy<SavedEmailUser>({{"QvxUserId", qvx_user_id}, {"EmailAddress", address}});
}

// The user and address decide the match; the given id is used only when a new row is inserted.
Result<SavedEmailUser> FirstOrCreateSavedEmailUser(std::int64_t id, std::int64_t qvx_user_id,
                                                   const std::string& address) {
  return Atomically<SavedEmailUser>([&]() -> Result<SavedEmailUser> {
    if (auto found = GetSavedEmailUserByEmail(qvx_user_id, address)) return found;
    SavedEmailUser u{id, qvx_user_id, address};
    if (auto added = Add(u); !added) return added.error();
    return u;
  });
}

}  // namespace qvx::store
