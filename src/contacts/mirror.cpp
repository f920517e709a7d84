// The mirror of the user's secure contacts: the service's five lists brought into qvx_user and
// friendship rows, with notifications for requests and accepted invitations and events for
// the interface.
#include <chrono>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "contacts/contacts.hpp"
#include "contacts/service_calls.hpp"
#include "reading/events.hpp"
#include "service/contacts_api.hpp"
#include "service/json_codec.hpp"
#include "service/signin_tokens.hpp"
#include "session/device_notifications.hpp"
#include "session/events.hpp"
#include "session/locks.hpp"
#include "session/user_sync.hpp"
#include "setup/session_work.hpp"
#include "store/account_settings.hpp"
#include "store/contact_rows.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/friendship.hpp"
#include "store/notification.hpp"
#include "store/oauth_access_token.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"

namespace qvx::contacts {

namespace {

using Json = nlohmann::ordered_json;
namespace log = base::log;

// What TimeOf gives for text that does not parse as an RFC 3339 time.
constexpr std::int64_t kZeroTime = -62135596800;
// List names as the service spells them. kLabels is read with the same index, so both arrays need
// the same length and order, and "friends" has to stay first because ImportAllContacts applies
// first_page to index 0.
const char* const kLists[] = {"friends", "invited", "not_invited", "requested", "blocked"};
const char* const kLabels[] = {"secure contacts", "invited contacts", "not invited contacts", "requested contacts",
                               "blocked contacts"};

// Runs `work` on a short-lived thread, after `delay`.
void Later(std::chrono::milliseconds delay, std::function<void()> work) {
  static auto* broadcasts = new base::TaskGroup("contacts broadcast");  // lives for the whole process
  broadcasts->Run([delay, work = std::move(work)](std::stop_token stop) {
    // A sleep cut short by the stop token drops the work instead of running it early.
    if (delay.count() > 0 && !base::SleepFor(stop, delay)) return;
    work();
  });
}

// Events leave once the write phase has committed (never while it holds the store).
void ContactDeletedAfterCommit(std::int64_t contact_id) {
  store::AfterCommit([contact_id] { session::BroadcastContactDeleted(contact_id); });
}

// Started once the write phase has committed, so the broadcast reads what it announces.
void BroadcastLater(std::int64_t contact_local_id, std::chrono::milliseconds delay) {
  store::AfterCommit([contact_local_id, delay] {
    Later(delay, [contact_local_id] {
      // Read again by id when the delay is over, as the contact may have changed or been removed
      // meanwhile; a contact that is gone is not announced.
      if (auto contact = store::GetQvxUserById(contact_local_id)) BroadcastContactResponse(*contact);
    });
  });
}

// The write phase of the mirror: the mirror lock, then the user-sync lock (the contact rows
// are written under it), then one transaction, so an import costs one commit.
template <class F>
void WritePhase(F&& work) {
  // Neither this lock nor the code under it is re-entrant: std::mutex must not be taken twice by
  // one thread, so work that runs in here has to call the Locked variants, not
  // RemoveContactForUser or InsertOrUpdateGenericContacts.
  std::lock_guard lock(MirrorLock());
  std::lock_guard users(session::UserSyncLock());
  (void)store::InTransaction([&] {
    work();
    // The phase reports success whatever the work met with, so one contact that could not be
    // stored does not fail the transaction for the others.
    return base::Status{};
  });
}

// Empty both when nobody is signed in and when the signed-in id has no local row; the imports turn
// either case into status 500.
std::optional<store::QvxUser> SignedInUser() {
  const std::int64_t id = store::CurrentQvxUserId();
  if (id == 0) return std::nullopt;
  auto user = store::GetQvxUserByQvxId(id);
  if (!user) return std::nullopt;
  return *user;
}

std::int64_t TimeOf(const std::string& text) { return base::ParseRfc3339(text).value_or(kZeroTime); }

// The contact record as a service user record; only friends bring addresses and keys, only
// friends and requesters counters, links and mutual contacts.
service::QvxUser UserRecordOf(const service::GenericContact& c) {
  service::QvxUser u;
  u.Id = c.Id;
  u.IsQvxUser = c.IsQvxUser;
  u.AvatarUrls = c.AvatarUrls;
  u.FirstName = c.FirstName;
  u.LastName = c.LastName;
  u.CompanyName = c.CompanyName;
  u.Status = c.Status;
  u.PrimaryEmailAddress = c.Email;
  u.TrustLevel = c.TrustLevel;
  // Fields not copied for a status stay at their defaults. That matters later:
  // InsertOrUpdateFriendship keeps the stored column for an empty date, but sets the
  // mutual-contact count to 0 for an empty list. A status not named here, such as that of contacts
  // not invited, gets the common fields alone.
  if (c.Status == "friend") {
    u.AcceptedAt = c.AcceptedAt;
    // The first address flagged primary replaces the record's own Email: with Email "a" and the
    // list b, c (primary), the result is c. Without a flagged one, Email stays.
    for (const auto& e : c.Emails) {
      if (e.Primary) {
        u.PrimaryEmailAddress = e.Address;
        break;
      }
    }
    u.Emails = c.Emails;
    u.PgpKeys = c.PgpKeys;
    u.Trusted = c.Trusted;
    u.VerificationLinks = c.VerificationLinks;
    u.MutualContacts = c.MutualContacts;
  } else if (c.Status == "invited") {
    u.InvitedAt = c.InvitedAt;
    u.ExpiresAt = c.ExpiresAt;
  } else if (c.Status == "blocked") {
    u.BlockedAt = c.BlockedAt;
  } else if (c.Status == "requested") {
    u.RequestedAt = c.RequestedAt;
    u.Trusted = c.Trusted;
    u.VerificationLinks = c.VerificationLinks;
    u.MutualContacts = c.MutualContacts;
  }
  return u;
}

// Someone who signs in here: their rows are their own, never the mirror's to rewrite or drop.
bool IsLocalUser(std::int64_t qvx_id) {
  if (qvx_id == 0) return false;
  if (qvx_id == store::CurrentQvxUserId()) return true;
  return store::HasLocalUserRows(qvx_id);
}

// The user row of a contact who signs in here: names only, never their accounts or keys.
base::Result<session::ContactSync> KeepLocalUser(const service::QvxUser& record) {
  session::ContactSync out;
  // An existing row is handed back unwritten and `changed` is not set, so for such a contact
  // InsertOrUpdateContact announces just a newly added friendship.
  if (auto existing = store::GetQvxUserByQvxId(record.Id)) {
    out.row = *existing;
    return out;
  }
  out.row.QvxId = record.Id;
  out.row.FirstName = record.FirstName;
  out.row.LastName = record.LastName;
  out.row.PrimaryEmailAddress = record.PrimaryEmailAddress;
  out.row.IsQvxUser = record.IsQvxUser ? 1 : 0;
  if (auto id = store::AddQvxUser(out.row); !id) return id.error();
  return out;
}

// The record and the user's totals as the committed store has them.
void PublishNotification(const store::QvxNotification& row) {
  log::Info("pushing at websocket", "NOTIFICATIONS");
  // The row is captured by value because the callback runs after the commit, when the caller's
  // copy may be gone.
  store::AfterCommit([row] { reading::BroadcastNotification(row); });
}

std::string Replace(std::string text, const std::string& name) {
  // Fills the first %s alone and returns text without one as it is; a %s inside the name is not
  // filled again.
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, name);
  return text;
}

// Adds the notification unless the same one is stored (false then); an error only for a
// failed insert or read-back.
base::Result<bool> Notify(const store::QvxUser& owner, const service::QvxUser& record) {
  const bool accepted = record.Status == "friend";
  // This text is part of the duplicate check, so keys, order and types must stay the same or
  // stored notifications no longer match. For user 42 it is {"event":"requested","qvxUserId":42};
  // a later acceptance has another event and so counts as a new notification.
  Json params = Json::object();
  params["event"] = record.Status;
  params["qvxUserId"] = record.Id;
  const std::string params_text = params.dump();
  const bool stored = static_cast<bool>(store::GetBy<store::QvxNotification>({
      {"QvxUserId", store::Value(owner.QvxId)},
      {"ResourceType", store::Value(std::string("QvxUser"))},
      {"ResourceId", store::Value(record.Id)},
      {"Params", store::Value(params_text)},
  }));
  if (stored) return false;
  // The names and the address are the other user's own text, and the interface shows both
  // fields as HTML: they are escaped here, where they enter the fields.
  const std::string name = base::HtmlText(record.FirstName.empty() && record.LastName.empty()
                                              ? record.PrimaryEmailAddress
                                              : record.FirstName + " " + record.LastName);
  const auto& config = base::Config();
  store::QvxNotification n;
  n.Title = name;
  n.Content = Replace(accepted ? config.FriendshipAcceptedNotificationText : config.FriendshipRequestedNotificationText,
                      name);
  n.NotificationType = "contact";
  n.ResourceType = "QvxUser";
  n.ResourceId = record.Id;
  n.Params = params_text;
  n.QvxUserId = owner.QvxId;
  n.Status = 0;
  n.Icon = record.AvatarUrls.Thumb;
  n.Action = accepted ? "/contacts/secure?order_by=first_name" : "/contacts/requests?order_by=first_name";
  auto id = store::AddQvxNotification(n);
  if (!id) return id.error();
  // Read back so that the event carries the row as the store holds it, not the one built here.
  auto row = store::GetById<store::QvxNotification>(*id);
  if (!row) {
    log::Error("Notification reload failed for ", *id);
    return row.error();
  }
  PublishNotification(*row);
  return true;
}

// The relations of the user: (local id, service id, relation).
struct Relation {
  std::int64_t id = 0;
  std::int64_t qvx_id = 0;
  std::string status;
};
std::vector<Relation> RelationsOf(const store::QvxUser& user) {
  std::vector<Relation> out;
  auto r = store::GetContactRelations(user.Id);
  // A failed read yields no relations, so Finish finds nobody to remove.
  if (!r) return out;
  for (const auto& row : *r) out.push_back({row.id, row.qvx_id, row.status});
  return out;
}

struct Gathered {
  std::vector<service::GenericContact> records;
  // Status of the last list page asked for; probes of single contacts do not change it.
  int status = 0;
  bool complete = true;  // every list ended with an empty page
};

// Pages one list; false when the service could not be reached (503): stop everything.
bool ReadList(const std::string& list, const char* label, std::int64_t first_page, Gathered& g) {
  auto tokens = service::CurrentTokens();
  const std::int64_t per_page = base::Config().ContactPageSize;
  // The loop ends on an empty page, not on a short one, so two pages with contacts take three
  // requests.
  for (std::int64_t page = first_page;; ++page) {
    int status = 0;
    auto reply = service::GetContacts(tokens, list, page, per_page, status);
    service::KeepRenewed(reply.Renewed, &tokens);
    const std::string path = "/contacts/" + list + "?page=" + std::to_string(page);
    g.status = status;
    if (!reply.ok()) {
      log::LogApiResponse("error", "GET", path, ErrorText(reply.Error), status);
      if (status == 503) return false;
      // Any failure other than 503 ends this list alone. The records read so far are still stored,
      // but the import counts as incomplete and Finish then removes nobody.
      g.complete = false;
      return true;
    }
    log::LogApiResponse("success", "GET", path, "", status);
    log::Debug(label, reply.Value->size());
    if (reply.Value->empty()) return true;
    for (auto& c : *reply.Value) g.records.push_back(std::move(c));
  }
}

// kGone allows removal, kListed means the service still has the contact, and kUnknown covers every
// other failed reply and keeps the relation.
enum class Probe { kGone, kListed, kUnknown };

// A contact missing from a complete import may have moved lists while they were read: only
// the service's 404 for it proves it is gone.
Probe ProbeContact(std::int64_t qvx_id, Gathered& g) {
  auto tokens = service::CurrentTokens();
  int status = 0;
  auto reply = service::GetContact(tokens, qvx_id, status);
  service::KeepRenewed(reply.Renewed);
  if (reply.ok()) {
    // Joins the import's records, so the contact is stored in the list it has moved to.
    g.records.push_back(std::move(*reply.Value));
    return Probe::kListed;
  }
  return status == 404 ? Probe::kGone : Probe::kUnknown;
}

// Removal and storing of one import; `relation` limits removal to one relation.
void Finish(const store::QvxUser& user, Gathered& g, const std::string& relation) {
  // The probes are network calls and run before the write phase, so no lock or transaction is held
  // while the service answers.
  std::vector<Relation> gone;
  if (g.complete) {
    std::set<std::int64_t> listed;
    for (const auto& r : g.records) listed.insert(r.Id);
    for (const auto& rel : RelationsOf(user)) {
      // With relation "friend", stored friends 5 and 6, a stored invited 7 and only 5 listed,
      // contact 6 is probed; 7 is passed over because its list was not read.
      if (listed.count(rel.qvx_id) || (!relation.empty() && rel.status != relation)) continue;
      if (ProbeContact(rel.qvx_id, g) == Probe::kGone) gone.push_back(rel);
    }
  }
  WritePhase([&] {
    for (const auto& rel : gone) {
      // Loaded again under the locks, since the row may have been removed after the relations were
      // read.
      if (auto contact = store::GetQvxUserById(rel.id)) RemoveContactForUserLocked(user, *contact);
    }
    InsertOrUpdateGenericContactsLocked(user, g.records);
  });
}

}  // namespace

// Guards the contact rows against a second writer. Code holding both locks takes this one before
// the user-sync lock; the reverse order could deadlock with WritePhase.
std::mutex& MirrorLock() {
  static std::mutex mu;
  return mu;
}

void RemoveContactForUserLocked(const store::QvxUser& user, const store::QvxUser& contact) {
  // Another local user's relation (not a friend's mutual-contact row) keeps the row too.
  bool kept = contact.Id == user.Id || IsLocalUser(contact.QvxId);
  if (!kept) {
    // Asked only when the contact is neither the user nor a local user. One local user among the
    // others is enough to keep the row.
    auto others = store::GetOtherRelatedUserQvxIds(contact.Id, user.Id);
    if (others) {
      for (const std::int64_t other : *others) kept = kept || IsLocalUser(other);
    }
  }
  // A kept row loses just this user's friendship; otherwise the contact's user row itself is
  // deleted. If local users A and B both have contact 42 and A removes it, the row stays for B.
  if (kept) {
    if (auto f = store::GetFriendship(user.Id, contact.Id)) (void)store::DeleteFriendshipById(f->Id);
  } else {
    (void)store::DeleteQvxUser(contact.Id);
    store::AfterDeleteQvxUser(contact.Id, contact.QvxId);
  }
  // Sent in both cases, because for this user the contact is gone even when the row stays.
  ContactDeletedAfterCommit(contact.Id);
}

// For callers outside a write phase: takes both locks and a transaction of its own.
void RemoveContactForUser(const store::QvxUser& user, const store::QvxUser& contact) {
  WritePhase([&] { RemoveContactForUserLocked(user, contact); });
}

FriendshipWrite InsertOrUpdateFriendship(const store::QvxUser& owner, std::int64_t friend_id,
                                         const service::QvxUser& record) {
  FriendshipWrite out;
  store::Friendship row;
  row.UserId = owner.Id;
  row.FriendUserId = friend_id;
  row.ServerFriendUserId = record.Id;
  auto existing = store::GetFriendship(owner.Id, friend_id);
  const bool is_new = !existing;
  std::string old_status;
  if (existing) {
    // Starting from the stored row keeps the columns this record says nothing about; the ids set
    // above then matter for a new row only.
    row = *existing;
    old_status = row.FriendshipStatus;
  }
  auto time = [](const std::string& text, std::int64_t& column) {
    // Empty text leaves the column alone, so an invited contact who becomes a friend keeps
    // InvitedAt. Text that is present but unreadable stores kZeroTime.
    if (!text.empty()) column = TimeOf(text);
  };
  time(record.InvitedAt, row.InvitedAt);
  time(record.ExpiresAt, row.FriendshipExpiresAt);
  time(record.AcceptedAt, row.AcceptedAt);
  time(record.BlockedAt, row.BlockedAt);
  time(record.RequestedAt, row.RequestedAt);
  row.NumMutualContacts = static_cast<std::int64_t>(record.MutualContacts.size());
  row.TrustLevel = record.TrustLevel;
  row.FriendshipStatus = record.Status;
  if (is_new) {
    (void)store::AddFriendship(row);
  } else if (!(store::ToJson(row) == store::ToJson(*existing))) {
    (void)store::UpdateFriendshipById(row);
  }
  out.inserted = is_new;
  const bool changed = !is_new && old_status != record.Status;
  // A new row notifies for a request only, so a first import does not report every existing
  // friend. A known row notifies when its status turns to "friend" or "requested".
  const bool notify = is_new ? record.Status == "requested"
                             : changed && (record.Status == "friend" || record.Status == "requested");
  if (notify) {
    // Only an accepted invitation is news: invited to friend goes on, while requested to friend
    // ends here, with neither the notification nor the events below.
    if (record.Status == "friend" && old_status != "invited") return out;
    auto added = Notify(owner, record);
    if (!added) {
      out.error = added.error();
      return out;
    }
    // The same notification was already stored: nothing more to tell.
    if (!*added) return out;
  }
  // The interface first hears that the contact is deleted, then two seconds after the commit gets
  // it again under its present relation. An unchanged status sends neither.
  if (changed) {
    ContactDeletedAfterCommit(friend_id);
    BroadcastLater(friend_id, std::chrono::seconds(2));
  }
  return out;
}

base::Status InsertOrUpdateContact(const store::QvxUser& owner, const service::QvxUser& record) {
  // The user row comes first because the friendship needs its local id. Contacts who sign in here
  // bypass the general sync, which would write to their row.
  auto user = IsLocalUser(record.Id) ? KeepLocalUser(record)
                                     : session::InsertOrUpdateQvxUser(record, setup::UserSyncOfSetup());
  if (!user) return user.error();
  auto written = InsertOrUpdateFriendship(owner, user->row.Id, record);
  if (written.error) return *written.error;
  if (written.inserted || user->changed) BroadcastLater(user->row.Id, std::chrono::milliseconds(0));
  return {};
}

void InsertOrUpdateGenericContactsLocked(const store::QvxUser& owner,
                                         const std::vector<service::GenericContact>& records) {
  // Two passes: a mutual contact may stand later in the records than the friend who names it, so
  // all user rows are written before the links between them.
  for (const auto& c : records) {
    if (auto st = InsertOrUpdateContact(owner, UserRecordOf(c)); !st) {
      // A contact that fails is logged and skipped; the rest are still stored.
      log::Info("Upsert friend fail.", c.Id, "Error:", st.error());
    } else {
      log::Info("Upsert friend success. Id:", c.Id);
    }
  }
  for (const auto& c : records) {
    if (c.Status != "friend" || c.MutualContacts.empty()) continue;
    auto friend_user = store::GetQvxUserByQvxId(c.Id);
    if (!friend_user) continue;
    for (auto mutual : c.MutualContacts) {
      auto local = store::GetQvxUserByQvxId(mutual.Id);
      // A mutual contact without a local user row is skipped, not created.
      if (!local) continue;
      // Set on the loop's own copy, as the friendship takes its status from the record. The row
      // belongs to the friend, not to the signed-in user.
      mutual.Status = "friend";
      (void)InsertOrUpdateFriendship(*friend_user, local->Id, mutual);
    }
  }
}

void InsertOrUpdateGenericContacts(const store::QvxUser& owner, const std::vector<service::GenericContact>& records) {
  WritePhase([&] { InsertOrUpdateGenericContactsLocked(owner, records); });
}

ImportResult ImportAllContacts(std::int64_t first_page) {
  log::Info("ImportAllContacts.Exec", base::FormatRfc3339(base::NowUnix()));
  ImportResult out;
  auto user = SignedInUser();
  if (!user) {
    out.status = 500;
    return out;
  }
  Gathered g;
  for (std::size_t i = 0; i < std::size(kLists); ++i) {
    // first_page applies to friends alone. Above 1, stored friends from the earlier pages are
    // missing from the records, so Finish probes each of them before it may remove any.
    if (!ReadList(kLists[i], kLabels[i], i == 0 ? first_page : 1, g)) {
      // Returns before Finish, so nothing read so far is stored and nobody is removed.
      out.status = 503;
      return out;
    }
  }
  Finish(*user, g, "");
  session::InitializeLastNotificationSyncTime();
  // Moved out only after Finish, which stores these records and may add probed ones.
  out.records = std::move(g.records);
  out.status = g.status;
  return out;
}

ImportResult ImportAllContactsByType(const std::string& relation) {
  log::Info("ImportAllContactsByType.Exec", relation);
  ImportResult out;
  auto user = SignedInUser();
  if (!user) {
    out.status = 500;
    return out;
  }
  Gathered g;
  // The service's list names differ from the stored relations for two values: "friend" is read
  // from "friends", "not-invited" from "not_invited". Finish gets the relation itself, as it
  // compares with the stored rows.
  const std::string list = relation == "friend" ? "friends" : relation == "not-invited" ? "not_invited" : relation;
  if (!ReadList(list, relation.c_str(), 1, g)) {
    out.status = 503;
    return out;
  }
  Finish(*user, g, relation);
  out.records = std::move(g.records);
  out.status = g.status;
  return out;
}

FetchResult FetchSingleContact(std::int64_t qvx_id) {
  FetchResult out;
  auto user = SignedInUser();
  if (!user) {
    out.error = "Current user not found.";
    return out;
  }
  auto tokens = service::CurrentTokens();
  int status = 0;
  auto reply = service::GetContact(tokens, qvx_id, status);
  service::KeepRenewed(reply.Renewed);
  out.status = status;
  const std::string path = "/contacts/" + std::to_string(qvx_id);
  // A failed fetch, a 404 included, leaves the mirror as it is; this call does not remove
  // contacts.
  if (!reply.ok()) {
    log::LogApiResponse("error", "GET", path, ErrorText(reply.Error), status);
    out.error = "Contact fetch failed";
    return out;
  }
  log::Debug("serverContact", reply.Value->Status);
  log::LogApiResponse("success", "GET", path, "", status);
  InsertOrUpdateGenericContacts(*user, {*reply.Value});
  return out;
}

std::vector<MutualContact> GetMutualContacts(std::int64_t user_id, std::int64_t contact_id) {
  std::vector<MutualContact> out;
  auto r = store::GetMutualFriendRows(user_id, contact_id);
  if (!r) return out;
  for (const auto& row : r->rows) {
    // Values are taken by position, so the order of the store's columns and of MutualContact's
    // fields must stay in step.
    out.push_back({row[0].AsInt(), row[1].AsInt(), row[2].AsText(), row[3].AsText(), row[4].AsText()});
  }
  return out;
}

void TrustContact(const store::QvxUser& owner, const store::QvxUser& contact, const std::string& level) {
  // Held across read and write, so an import cannot change the row in between and have its change
  // overwritten. The caller must not hold it already.
  std::lock_guard lock(MirrorLock());
  if (auto f = store::GetFriendship(owner.Id, contact.Id)) {
    f->TrustLevel = level;
    (void)store::UpdateFriendshipById(*f);
  }
}

void UpdateContactStatusDirectly(const store::QvxUser& owner, const store::QvxUser& contact,
                                 const std::string& relation) {
  std::lock_guard lock(MirrorLock());
  // Changes the stored relation without the notification or events of InsertOrUpdateFriendship;
  // with no friendship row nothing happens.
  if (auto f = store::GetFriendship(owner.Id, contact.Id)) {
    f->FriendshipStatus = relation;
    (void)store::UpdateFriendshipById(*f);
  }
}

}  // namespace qvx::contacts
