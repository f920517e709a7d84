// The IMAP client against a real Dovecot, and against scripted servers for what Dovecot
// never does (no SASL-IR, no LITERAL+, no STARTTLS, silence).
#include "net/imap_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "base/encoding.hpp"
#include "scripted_imap_server.hpp"
#include "support/dovecot/dovecot_server.hpp"

namespace qvx::net::imap {
namespace {

using namespace std::chrono_literals;
using testing::DovecotServer;

// One Dovecot serves the whole suite, so what a test changes stays there for the next one. The
// tests keep apart by user: bob's seeded INBOX is only opened with EXAMINE and keeps its 25
// messages, while tests that append, flag or expunge work as alice or carol.
class Dovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The raw pointer takes over ownership from the unique_ptr; TearDownTestSuite deletes it. When
    // the start fails it is null, and the assertion returns before Seed could use it.
    server_ = DovecotServer::Start(&error).release();
    ASSERT_NE(server_, nullptr) << error;
    ASSERT_TRUE(server_->Seed("bob", "INBOX", 25));
  }
  static void TearDownTestSuite() { delete server_; }

  // kTls talks to the port that is encrypted from the first byte. kStartTls and kPlain share the
  // other port and differ only in whether the client upgrades the connection.
  static ClientOptions Options(Security security = Security::kTls) {
    ClientOptions o;
    o.host = "localhost";
    o.security = security;
    o.port = security == Security::kTls ? server_->imaps_port() : server_->imap_port();
    o.tls.ca_file = server_->ca_file();
    o.deadlines.io = 20s;
    return o;
  }

  // EXPECT is used because ASSERT needs a function returning void. Null comes back only when Dial
  // fails; a failed login is recorded as a test failure, yet the client is still returned.
  static std::unique_ptr<ImapClient> LoggedIn(const std::string& user, const std::string& password) {
    auto c = ImapClient::Dial(Options());
    EXPECT_TRUE(c.ok()) << c.error().message;
    if (!c.ok()) return nullptr;
    auto st = (*c)->Login(user, password);
    EXPECT_TRUE(st.ok()) << st.error().message;
    return std::move(*c);
  }

  // The Message-ID lets a test find its own message again with a header search. The Date header is
  // fixed and independent of the internal date that is passed to Append.
  static std::string Mail(const std::string& subject, const std::string& message_id) {
    return "From: Ann <ann@example.org>\r\nTo: carol@example.org\r\nSubject: " + subject +
           "\r\nMessage-ID: " + message_id + "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nHello.\r\n";
  }

  static DovecotServer* server_;
};
DovecotServer* Dovecot::server_ = nullptr;

TEST_F(Dovecot, PasswordLoginStatesAndLogout) {
  auto c = ImapClient::Dial(Options());
  ASSERT_TRUE(c.ok()) << c.error().message;
  ImapClient& client = **c;
  EXPECT_TRUE(client.IsTls());
  EXPECT_EQ(client.State(), ConnState::kNotAuthenticated);
  EXPECT_TRUE(client.HasCapability("AUTH=XOAUTH2"));

  // A refused password is the server's answer, not a broken connection: the error is of kind
  // kImap, the state stays where it was, and the next Login runs on the same connection.
  auto bad = client.Login("alice", "wrong");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, base::ErrorKind::kImap);
  EXPECT_EQ(client.State(), ConnState::kNotAuthenticated);

  ASSERT_TRUE(client.Login("alice", "alicepw").ok());
  EXPECT_EQ(client.State(), ConnState::kAuthenticated);
  EXPECT_TRUE(client.HasCapability("IDLE"));
  EXPECT_TRUE(client.Logout().ok());
  EXPECT_EQ(client.State(), ConnState::kLogout);
  EXPECT_FALSE(client.Noop().ok());

  // A password that must be quoted and sent as a literal.
  auto dave = LoggedIn("dave", testing::kDavePassword);
  ASSERT_NE(dave, nullptr);
  EXPECT_EQ(dave->State(), ConnState::kAuthenticated);
  dave->Close();  // without LOGOUT
  EXPECT_EQ(dave->State(), ConnState::kLogout);
}

TEST_F(Dovecot, Xoauth2GoodAndBadToken) {
  auto c = ImapClient::Dial(Options());
  ASSERT_TRUE(c.ok());
  auto st = (*c)->AuthenticateXoauth2("alice", "test-access-token-alice");
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ((*c)->State(), ConnState::kAuthenticated);

  // Assigning the new client destroys the logged-in one, so the bad token is tried on a fresh
  // connection.
  c = ImapClient::Dial(Options());
  ASSERT_TRUE(c.ok());
  st = (*c)->AuthenticateXoauth2("alice", "expired-token");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix. The status inside the parentheses is Dovecot's
  // choice and is left open here; the scripted test further down pins it to 401.
  EXPECT_EQ(st.error().message.rfind("XOAUTH2 authentication error (", 0), 0u) << st.error().message;
  EXPECT_EQ((*c)->State(), ConnState::kNotAuthenticated);
  // The connection is still in step: a password login works on it.
  EXPECT_TRUE((*c)->Login("alice", "alicepw").ok());
}

TEST_F(Dovecot, StartTlsAndVerification) {
  auto c = ImapClient::Dial(Options(Security::kStartTls));
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_TRUE((*c)->IsTls());
  EXPECT_TRUE((*c)->Login("bob", "bobpw").ok());

  auto plain = ImapClient::Dial(Options(Security::kPlain));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->IsTls());

  for (Security security : {Security::kTls, Security::kStartTls}) {
    auto wrong = Options(security);
    wrong.host = "127.0.0.1";
    wrong.tls.server_name = "imap.example.org";
    auto refused = ImapClient::Dial(wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, base::ErrorKind::kTls);
    wrong.tls.accept_any_certificate = true;  // the caller's explicit choice
    EXPECT_TRUE(ImapClient::Dial(wrong).ok());
  }
}

// IMAP4rev1 carries mailbox names in modified UTF-7, and the client must convert both ways. The
// u-umlaut travels as "&APw-", and because "&" starts such a sequence, "R&D" has to travel as
// "R&-D". The list must give back the same UTF-8 names that were passed to Create.
TEST_F(Dovecot, ListCreateRenameDeleteWithSpecialUseAndNonAsciiNames) {
  auto c = LoggedIn("alice", "alicepw");
  ASSERT_NE(c, nullptr);
  const std::string german = "Entw\xc3\xbc" "rfe alt";
  // A child below the first mailbox, with two Japanese characters as its name. It is also the
  // reason why the parent is expected to carry \HasChildren further down.
  const std::string nested = german + "/\xe6\x97\xa5\xe6\x9c\xac";
  ASSERT_TRUE(c->Create(german).ok());
  ASSERT_TRUE(c->Create(nested).ok());
  ASSERT_TRUE(c->Create("R&D").ok());
  auto list = c->List("", "*");
  ASSERT_TRUE(list.ok()) << list.error().message;
  // The pointer leads into `list` and stays valid as long as that result is neither changed nor
  // destroyed. Null means that the name was not listed.
  auto find = [&](const std::string& name) -> const MailboxInfo* {
    for (const auto& m : *list)
      if (m.Name == name) return &m;
    return nullptr;
  };
  for (const std::string& name : {std::string("INBOX"), german, nested, std::string("R&D")}) {
    ASSERT_NE(find(name), nullptr) << name;
    EXPECT_EQ(find(name)->Delimiter, "/");
  }
  const std::pair<const char*, const char*> special[] = {
      {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}, {"Junk", "\\Junk"}};
  for (const auto& [name, attribute] : special) {
    const MailboxInfo* m = find(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_NE(std::find(m->Attributes.begin(), m->Attributes.end(), attribute), m->Attributes.end()) << name;
  }
  EXPECT_NE(std::find(find(german)->Attributes.begin(), find(german)->Attributes.end(), "\\HasChildren"),
            find(german)->Attributes.end());

  // Opening the mailbox under its new name proves the rename on the server; after the delete, the
  // same EXAMINE has to fail.
  ASSERT_TRUE(c->Rename("R&D", "R&D 2024").ok());
  ASSERT_TRUE(c->Examine("R&D 2024").ok());
  ASSERT_TRUE(c->Examine("INBOX").ok());  // Dovecot hangs up when the selected mailbox goes
  ASSERT_TRUE(c->Delete("R&D 2024").ok());
  EXPECT_FALSE(c->Examine("R&D 2024").ok());
  EXPECT_EQ(c->State(), ConnState::kAuthenticated);  // a failed EXAMINE selects nothing
  // INBOX exists for every user, so the server has to refuse to create it.
  EXPECT_FALSE(c->Create("INBOX").ok());
}

TEST_F(Dovecot, SelectSearchAndStreamingFetch) {
  auto c = LoggedIn("bob", "bobpw");
  ASSERT_NE(c, nullptr);
  auto mb = c->Examine("INBOX");
  ASSERT_TRUE(mb.ok()) << mb.error().message;
  EXPECT_EQ(mb->Messages, 25u);
  // The 25 seeded messages hold the UIDs 1 to 25, so the next one to be given out is 26.
  EXPECT_EQ(mb->UidNext, 26u);
  EXPECT_NE(mb->UidValidity, 0u);
  EXPECT_TRUE(mb->ReadOnly);
  EXPECT_EQ(c->State(), ConnState::kSelected);

  SearchCriteria undeleted;
  undeleted.WithoutFlags = {"\\Deleted"};
  auto all = c->UidSearch(undeleted);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 25u);
  SearchCriteria unseen;
  unseen.WithoutFlags = {"\\Seen"};
  // The fallback {1} has one element, so a search that failed cannot pass for one that found
  // nothing.
  EXPECT_EQ(c->UidSearch(unseen).value_or({1}).size(), 0u);  // the seed marks every message seen
  SearchCriteria since;
  // SINCE compares days and ignores the time. The seeds run from 22:13:20 to 22:37:20 UTC on 14
  // November 2023, and this value falls on the 15th, so none can match.
  since.Since = 1700000000 + 20 * 60 + 86400;  // the next day: none
  EXPECT_EQ(c->UidSearch(since).value_or({1}).size(), 0u);
  SearchCriteria header;
  header.Header = {{"Message-ID", "<seed7@example.org>"}};
  // Seed numbers start at 0 and UIDs at 1, so seed7 is the message with UID 8. An empty fallback
  // is enough here, since it differs from the expected {8}.
  EXPECT_EQ(c->UidSearch(header).value_or({}), std::vector<std::uint32_t>{8});

  std::vector<Message> got;
  // Asks for everything the client can parse in a single command. BODY.PEEK reads text without
  // setting \Seen.
  auto st = c->UidFetch(SeqSet::Of(*all),
                        {"UID", "FLAGS", "ENVELOPE", "BODYSTRUCTURE", "INTERNALDATE", "RFC822.SIZE",
                         "BODY.PEEK[HEADER]", "BODY.PEEK[]"},
                        [&](Message m) { got.push_back(std::move(m)); });
  ASSERT_TRUE(st.ok()) << st.error().message;
  ASSERT_EQ(got.size(), 25u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Message& m = got[i];
    EXPECT_EQ(m.Uid, i + 1);
    ASSERT_TRUE(m.Envelope && m.Flags && m.BodyStructure && m.InternalDate && m.Size);
    EXPECT_EQ(m.Envelope->Subject, "Message " + std::to_string(i));
    EXPECT_EQ(m.Envelope->MessageId, "<seed" + std::to_string(i) + "@example.org>");
    // The seeds are one minute apart: message 7 has 1700000000 + 7 * 60 = 1700000420.
    EXPECT_EQ(*m.InternalDate, 1700000000 + static_cast<std::int64_t>(i) * 60);
    EXPECT_NE(std::find(m.Flags->begin(), m.Flags->end(), "\\Seen"), m.Flags->end());
    EXPECT_EQ(m.BodyStructure->MIMEType, "text");
    ASSERT_NE(m.Section("HEADER"), nullptr);
    EXPECT_NE(m.Section("HEADER")->find("Subject: Message " + std::to_string(i) + "\r\n"), std::string::npos);
    ASSERT_NE(m.Section(""), nullptr);
    // RFC822.SIZE is the server's own count of bytes, so equality shows that the literal arrived
    // whole and that no line ending was altered.
    EXPECT_EQ(m.Section("")->size(), *m.Size);
  }
  // Sequence-number FETCH and a set that needs several commands.
  got.clear();
  // No two of these numbers are neighbours, so the set cannot collapse into one range. 1, 3, up to
  // 25 makes 13 messages.
  SeqSet odd;
  for (std::uint32_t i = 1; i <= 25; i += 2) odd.Add(i);
  ASSERT_TRUE(c->Fetch(odd, {"UID"}, [&](Message m) { got.push_back(std::move(m)); }).ok());
  EXPECT_EQ(got.size(), 13u);
}

// Session a makes the changes and session b opens the mailboxes again to look at them, so the
// checks rest on what the server stored and not only on what a's client believes.
TEST_F(Dovecot, StoreCopyExpungeAppendSeenFromASecondSession) {
  auto a = LoggedIn("carol", "carolpw");
  auto b = LoggedIn("carol", "carolpw");
  ASSERT_TRUE(a && b);
  // The internal date is given explicitly and differs from the Date header inside the message; b
  // reads it back below to show that the server took the argument.
  auto appended = a->Append("INBOX", {"\\Seen"}, 1600000000, Mail("First", "<first@example.org>"));
  ASSERT_TRUE(appended.ok()) << appended.error().message;
  EXPECT_NE(appended->Uid, 0u);
  EXPECT_NE(appended->UidValidity, 0u);
  ASSERT_TRUE(a->Append("INBOX", {}, std::nullopt, Mail("Second", "<second@example.org>")).ok());
  EXPECT_FALSE(a->Append("INBOX", {"bad flag"}, std::nullopt, "x").ok());  // never reaches the wire

  // SELECT and not EXAMINE, since the STORE and EXPUNGE commands below need the mailbox open for
  // writing.
  ASSERT_TRUE(a->Select("INBOX", false).ok());
  auto uids = a->UidSearch(SearchCriteria{.All = true});
  ASSERT_TRUE(uids.ok());
  ASSERT_EQ(uids->size(), 2u);
  const std::uint32_t first = (*uids)[0], second = (*uids)[1];
  EXPECT_EQ(first, appended->Uid);

  std::vector<Message> reported;
  // With false the server reports the new flags, and the callback receives them. The later calls
  // pass true and no callback because they only need the change itself.
  ASSERT_TRUE(a->UidStore(SeqSet::Of({first}), StoreMode::kAdd, false, {"\\Flagged"},
                          [&](Message m) { reported.push_back(std::move(m)); }).ok());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].Uid, first);
  ASSERT_TRUE(a->UidStore(SeqSet::Of({first}), StoreMode::kRemove, true, {"\\Seen"}).ok());
  // Uids is keyed by the UID in the source mailbox and holds the UID of the copy, so both
  // originals must appear as keys.
  auto copied = a->UidCopy(SeqSet::Of({first, second}), "Trash");
  ASSERT_TRUE(copied.ok());
  EXPECT_NE(copied->UidValidity, 0u);
  ASSERT_EQ(copied->Uids.size(), 2u);
  EXPECT_TRUE(copied->Uids.count(first) && copied->Uids.count(second));

  auto mb = b->Examine("INBOX");
  ASSERT_TRUE(mb.ok());
  EXPECT_EQ(mb->Messages, 2u);
  std::vector<Message> seen;
  ASSERT_TRUE(b->UidFetch(SeqSet::Of({first}), {"FLAGS", "INTERNALDATE"}, [&](Message m) { seen.push_back(m); }).ok());
  ASSERT_EQ(seen.size(), 1u);
  // Appended with \Seen, then \Flagged added and \Seen removed: exactly one flag is left.
  EXPECT_EQ(*seen[0].Flags, std::vector<std::string>{"\\Flagged"});
  EXPECT_EQ(*seen[0].InternalDate, 1600000000);
  EXPECT_EQ(b->Examine("Trash").value_or({}).Messages, 2u);

  // UID EXPUNGE removes only the named message, even with another one marked \Deleted.
  ASSERT_TRUE(a->UidStore(SeqSet::Of({first, second}), StoreMode::kAdd, true, {"\\Deleted"}).ok());
  ASSERT_TRUE(a->Expunge(SeqSet{}).ok());  // no UIDs: nothing goes, not every \Deleted message
  EXPECT_EQ(b->Examine("INBOX").value_or({}).Messages, 2u);
  ASSERT_TRUE(a->Expunge(SeqSet::Of({first})).ok());
  // Session a has not selected the mailbox again: its client lowered the count from the server's
  // EXPUNGE answers. The next line asks the server itself through b.
  EXPECT_EQ(a->Mailbox()->Messages, 1u);
  EXPECT_EQ(b->Examine("INBOX").value_or({}).Messages, 1u);
  // Without a set, every message marked \Deleted goes. The second message still carries its mark
  // from the STORE above, so the mailbox ends up empty.
  ASSERT_TRUE(a->Expunge().ok());
  EXPECT_EQ(b->Examine("INBOX").value_or({}).Messages, 0u);

  // MOVE: the message leaves the mailbox, and the answer names its new UID.
  auto caps = a->Capabilities();
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(caps->Move && caps->UidPlus && caps->Namespace);
  auto third = a->Append("INBOX", {}, std::nullopt, Mail("Third", "<third@example.org>"));
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(a->Select("INBOX", false).ok());
  // The result maps the UID the message had in INBOX to the one it got in Junk. Fetching by the
  // new UID through b then proves that the message can be found there.
  auto moved = a->UidMove(SeqSet::Of({third->Uid}), "Junk");
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  ASSERT_EQ(moved->Uids.size(), 1u);
  EXPECT_EQ(a->Mailbox()->Messages, 0u);
  EXPECT_EQ(b->Examine("INBOX").value_or({}).Messages, 0u);
  ASSERT_TRUE(b->Examine("Junk").ok());
  std::vector<std::uint32_t> there;
  ASSERT_TRUE(b->UidFetch(SeqSet::Of({moved->Uids.at(third->Uid)}), {"UID"}, [&](Message m) {
                 there.push_back(m.Uid);
               }).ok());
  EXPECT_EQ(there, std::vector<std::uint32_t>{moved->Uids.at(third->Uid)});
  auto ns = a->Namespace();
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(ns->PersonalPrefix(), "");
  ASSERT_EQ(ns->Personal.size(), 1u);
  EXPECT_EQ(ns->Personal[0].Delimiter, "/");
}

TEST_F(Dovecot, IdleDeliversUpdatesAndStopsAtOnce) {
  auto watcher = LoggedIn("alice", "alicepw");
  auto sender = LoggedIn("alice", "alicepw");
  ASSERT_TRUE(watcher && sender);
  // The mailbox is opened before the queue is attached. Its message count is the base for the
  // numbers below: the appended mail becomes message before->Messages + 1.
  auto before = watcher->Examine("INBOX");
  ASSERT_TRUE(before.ok());
  auto updates = std::make_shared<UpdateQueue>(16);
  watcher->SetUpdates(updates);

  std::stop_source stop;
  base::Status idle_result;
  std::atomic<bool> idle_done = false;
  // Until the join, the watcher belongs to this thread; the test's own thread touches only the
  // queue and the sender. idle_result needs no lock because it is read after the join. The period
  // of 10 minutes keeps a re-issue of IDLE out of this test.
  std::thread idler([&] {
    idle_result = watcher->Idle(stop.get_token(), 10min);
    idle_done = true;
  });
  std::this_thread::sleep_for(200ms);  // let IDLE begin
  ASSERT_TRUE(sender->Append("INBOX", {}, std::nullopt, Mail("Wake up", "<wake@example.org>")).ok());

  std::optional<Update> mailbox_update;
  // Other kinds of update may come first and are skipped. Ten waits of two seconds bound the loop
  // at about 20 s.
  for (int i = 0; i < 10 && !mailbox_update; ++i) {
    auto u = updates->PopFor(2s);
    if (u && u->kind == Update::Kind::kMailbox) mailbox_update = u;
  }
  ASSERT_TRUE(mailbox_update) << "no EXISTS while idling";
  EXPECT_EQ(mailbox_update->Mailbox.Messages, before->Messages + 1);

  // A flag change and an expunge by the other session arrive as message and expunge updates.
  auto wait_for = [&](Update::Kind kind) -> std::optional<Update> {
    for (int i = 0; i < 10; ++i) {
      auto u = updates->PopFor(2s);
      if (u && u->kind == kind) return u;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(sender->Select("INBOX", false).ok());
  auto wake_uids = sender->UidSearch(SearchCriteria{.Header = {{"Message-ID", "<wake@example.org>"}}});
  ASSERT_TRUE(wake_uids.ok() && wake_uids->size() == 1);
  // A silent STORE only spares the sender its own report; other sessions that have the mailbox
  // open are still told.
  ASSERT_TRUE(sender->UidStore(SeqSet::Of(*wake_uids), StoreMode::kAdd, true, {"\\Flagged"}).ok());
  auto flag_update = wait_for(Update::Kind::kMessage);
  ASSERT_TRUE(flag_update) << "no FETCH while idling";
  ASSERT_TRUE(flag_update->Message.Flags);
  EXPECT_NE(std::find(flag_update->Message.Flags->begin(), flag_update->Message.Flags->end(), "\\Flagged"),
            flag_update->Message.Flags->end());
  // The update names the message by its sequence number. The new mail is the last one in the
  // mailbox, so that number equals the new message count, and the same holds for the expunge
  // below.
  EXPECT_EQ(flag_update->Message.SeqNum, before->Messages + 1);
  ASSERT_TRUE(sender->UidStore(SeqSet::Of(*wake_uids), StoreMode::kAdd, true, {"\\Deleted"}).ok());
  ASSERT_TRUE(sender->Expunge(SeqSet::Of(*wake_uids)).ok());
  auto expunge_update = wait_for(Update::Kind::kExpunge);
  ASSERT_TRUE(expunge_update) << "no EXPUNGE while idling";
  EXPECT_EQ(expunge_update->SeqNum, before->Messages + 1);

  auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  idler.join();
  // Far less than the 10 minute period: the stop request itself has to wake the idling thread.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_TRUE(idle_result.ok()) << idle_result.error().message;
  // The connection is still in step after DONE.
  watcher->SetUpdates(nullptr);
  EXPECT_TRUE(watcher->Noop().ok());
  EXPECT_EQ(watcher->State(), ConnState::kSelected);
}

// With a period of 150 ms and a stop after 700 ms there is time for about four rounds. If one DONE
// were not matched with its answer, a later round or the final NOOP would go wrong.
TEST_F(Dovecot, IdleIsReissuedOnItsPeriod) {
  auto watcher = LoggedIn("bob", "bobpw");
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(watcher->Examine("INBOX").ok());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(700ms);
    stop.request_stop();
  });
  auto st = watcher->Idle(stop.get_token(), 150ms);  // several DONE/IDLE rounds
  stopper.join();
  EXPECT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(watcher->Noop().ok());
}

// A consumer that drives the same connection, with more updates than its queue holds: the
// reader never waits for room, the overflow becomes one resynchronisation mark, and once the
// consumer has taken the mark the mailbox's updates are queued again.
TEST_F(Dovecot, FullUpdateQueueNeverStallsTheReader) {
  auto watcher = LoggedIn("carol", "carolpw");
  auto sender = LoggedIn("carol", "carolpw");
  ASSERT_TRUE(watcher && sender);
  // A mailbox of its own, so that the updates and their MailboxName come from this test's six
  // messages alone.
  ASSERT_TRUE(sender->Create("Overflow").ok());
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(sender->Append("Overflow", {}, std::nullopt, Mail("Busy " + n, "<busy" + n + "@example.org>")).ok());
  }
  ASSERT_TRUE(watcher->Select("Overflow", false).ok());
  ASSERT_TRUE(sender->Select("Overflow", false).ok());
  // Two places for six flag changes, so the queue has to overflow.
  auto updates = std::make_shared<UpdateQueue>(2);
  watcher->SetUpdates(updates);

  // Nobody pops while the other session flags all six messages during IDLE.
  std::stop_source stop;
  base::Status idle_result;
  std::thread idler([&] { idle_result = watcher->Idle(stop.get_token(), 10min); });
  std::this_thread::sleep_for(200ms);  // let IDLE begin
  // An upper end of 0 leaves the range open, so it covers all six messages.
  ASSERT_TRUE(sender->UidStore(SeqSet::Range(1, 0), StoreMode::kAdd, true, {"\\Flagged"}).ok());
  // Waits up to 10 s for both places to fill. Nothing is popped here, as room in the queue would
  // hide the overflow.
  for (int i = 0; i < 100 && updates->Size() < 2; ++i) std::this_thread::sleep_for(100ms);
  stop.request_stop();
  idler.join();  // a reader waiting for room would never get here
  EXPECT_TRUE(idle_result.ok()) << idle_result.error().message;
  // The consumer's own command on the connection reads whatever came late, still without waiting.
  ASSERT_TRUE(watcher->Noop().ok());

  std::vector<Update> seen;
  while (auto u = updates->TryPop()) seen.push_back(std::move(*u));
  // Two updates fill the queue, and the other four changes are folded into a single mark. The mark
  // comes on top of the capacity of 2 and is handed out last.
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].kind, Update::Kind::kMessage);
    EXPECT_EQ(seen[i].MailboxName, "Overflow");
  }
  EXPECT_EQ(seen[2].kind, Update::Kind::kResync);
  EXPECT_EQ(seen[2].MailboxName, "Overflow");

  // The consumer resynchronises on the same connection: the server has every flag.
  int flagged = 0;
  // The lost updates are made good by reading the state itself: whichever messages were dropped
  // from the queue, the flags of all six are fetched anew.
  ASSERT_TRUE(watcher
                  ->UidFetch(SeqSet::Range(1, 0), {"UID", "FLAGS"},
                             [&](Message m) {
                               if (m.Flags && std::find(m.Flags->begin(), m.Flags->end(), "\\Flagged") != m.Flags->end())
                                 ++flagged;
                             })
                  .ok());
  EXPECT_EQ(flagged, 6);
  // The mark is taken, so the mailbox's next change is queued again.
  ASSERT_TRUE(sender->UidStore(SeqSet::Range(1, 1), StoreMode::kRemove, true, {"\\Flagged"}).ok());
  // The watcher is not idling now, so the server needs a command from it before it can report the
  // change; NOOP gives it that chance.
  ASSERT_TRUE(watcher->Noop().ok());
  auto next = updates->TryPop();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, Update::Kind::kMessage);
  EXPECT_EQ(next->MailboxName, "Overflow");
  watcher->SetUpdates(nullptr);
}

// Offer tells the caller at once whether an update was queued and does not wait. A refused update
// leaves a mark for its mailbox, and the mark tells the consumer to read that mailbox again.
TEST(ImapUpdateQueue, OverflowMarksTheMailboxAndItsLaterUpdatesWaitBehindTheMark) {
  auto update = [](const std::string& mailbox, std::uint32_t n) {
    Update u;
    u.kind = Update::Kind::kExpunge;
    u.MailboxName = mailbox;
    u.SeqNum = n;
    return u;
  };
  UpdateQueue q(2);
  EXPECT_TRUE(q.Offer(update("A", 1)));
  EXPECT_TRUE(q.Offer(update("A", 2)));
  EXPECT_FALSE(q.Offer(update("A", 3)));  // full: A is marked
  EXPECT_FALSE(q.Offer(update("B", 1)));  // full: B is marked
  // Leaves "A 2" and one free place. "A 4" must not take it: it would overtake the lost "A 3", and
  // the pending resynchronisation covers it anyway.
  ASSERT_EQ(q.TryPop()->SeqNum, 1u);
  EXPECT_FALSE(q.Offer(update("A", 4)));  // room, but A's mark covers it
  EXPECT_TRUE(q.Offer(update("C", 1)));   // another mailbox is unaffected

  std::vector<std::string> order;
  // Queued updates come out first, then the marks in the order in which the mailboxes overflowed.
  // "A 3", "A 4" and "B 1" do not appear; one mark for each mailbox stands in for them.
  while (auto u = q.TryPop()) {
    order.push_back(u->MailboxName + (u->kind == Update::Kind::kResync ? " resync" : " " + std::to_string(u->SeqNum)));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A 2", "C 1", "A resync", "B resync"}));
  EXPECT_TRUE(q.Offer(update("A", 5)));  // the mark was taken

  // Close: nothing more is taken, what is queued drains, then Pop returns at once.
  q.Close();
  EXPECT_FALSE(q.Offer(update("A", 6)));
  EXPECT_EQ(q.Pop()->SeqNum, 5u);
  EXPECT_FALSE(q.Pop().has_value());

  // A stop ends a consumer's wait.
  UpdateQueue idle(1);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(idle.Pop(stop.get_token()).has_value());
  stopper.join();
}

// --- scripted servers -----------------------------------------------------------------------

using ScriptedServer = test::ScriptedImapServer;

// The greeting does not offer SASL-IR, so the client must send AUTHENTICATE alone and hold its
// response until the server's "+".
TEST(ImapScripted, Xoauth2WithoutInitialResponseAndFailureChallenge) {
  // Filled by the script and read only after the inner scope has destroyed the server.
  std::string received_response, received_after_challenge;
  {
    ScriptedServer server([&](ScriptedServer::Peer& p) {
      p.Send("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\r\n");
      std::string line = p.ReadLine();  // AUTHENTICATE XOAUTH2, no initial response
      std::string tag = p.Tag(line);
      if (line != tag + " AUTHENTICATE XOAUTH2") return;
      p.Send("+ \r\n");
      received_response = p.ReadLine();
      // XOAUTH2 reports a failure as a further challenge with base64 JSON. The client has to
      // answer it with an empty line before the server sends the tagged NO; the 401 in the error
      // message is taken from this JSON.
      p.Send("+ " + base::Base64Encode(R"({"status":"401","schemes":"bearer","scope":"mail"})") + "\r\n");
      received_after_challenge = p.ReadLine();
      p.Send(tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    });
    auto c = ImapClient::Dial(server.Options());
    ASSERT_TRUE(c.ok()) << c.error().message;
    auto st = (*c)->AuthenticateXoauth2("u@example.org", "tok");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "XOAUTH2 authentication error (401)");
    (*c)->Close();
  }
  // The literal is split after \x01 because the "a" of "auth" is a hex digit and would otherwise
  // become part of the escape.
  EXPECT_EQ(base::Base64Decode(received_response).value_or(""), "user=u@example.org\x01" "auth=Bearer tok\x01\x01");
  EXPECT_EQ(received_after_challenge, "");
}

// A quoted string cannot carry the non-ASCII password, so it goes as a literal. The a-umlaut takes
// two bytes in UTF-8, which makes p, two bytes, s, s: five in all, announced as {5}. Without
// LITERAL+ the client must wait for the server's "+" before it sends them.
TEST(ImapScripted, LiteralWaitsForContinuationWithoutLiteralPlus) {
  std::string user_line, password;
  {
    ScriptedServer server([&](ScriptedServer::Peer& p) {
      p.Send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
      user_line = p.ReadLine();  // Q1 LOGIN "u" {6}
      p.Send("+ go ahead\r\n");
      // The literal arrives only now, followed by the end of the command.
      std::string rest = p.ReadLine();
      password = rest;
      p.Send(p.Tag(user_line) + " OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n");
    });
    auto c = ImapClient::Dial(server.Options());
    ASSERT_TRUE(c.ok());
    auto st = (*c)->Login("u", "p\xc3\xa4ss");
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_TRUE((*c)->HasCapability("IDLE"));  // taken from the tagged answer
    (*c)->Close();
  }
  // The tag is the client's choice, so the comparison starts at the first space. The user name is
  // plain ASCII and stays quoted.
  EXPECT_EQ(user_line.substr(user_line.find(' ')), " LOGIN \"u\" {5}");
  EXPECT_EQ(password, "p\xc3\xa4ss");
}

// A caller who asked for STARTTLS must get an error when the server does not offer it, not a
// connection that carries on unencrypted.
TEST(ImapScripted, StartTlsRefusedWhenNotOffered) {
  ScriptedServer server([&](ScriptedServer::Peer& p) {
    p.Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
  });
  auto o = server.Options();
  o.security = Security::kStartTls;
  auto c = ImapClient::Dial(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, base::ErrorKind::kTls);
  EXPECT_NE(c.error().message.find("STARTTLS"), std::string::npos);
}

TEST(ImapScripted, SilentServerHitsDeadlines) {
  {
    ScriptedServer server([](ScriptedServer::Peer&) {});  // no greeting at all
    auto o = server.Options();
    // Limits the wait for the greeting; the second half shortens deadlines.io instead, which
    // applies once the connection is up.
    o.greeting = 200ms;
    auto c = ImapClient::Dial(o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, base::ErrorKind::kTimeout);
  }
  ScriptedServer server([](ScriptedServer::Peer& p) {
    p.Send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
    p.ReadLine();  // the LOGIN, never answered
  });
  auto o = server.Options();
  o.deadlines.io = 300ms;
  auto c = ImapClient::Dial(o);
  ASSERT_TRUE(c.ok());
  auto st = (*c)->Login("u", "p");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, base::ErrorKind::kTimeout);
  // An answer to the LOGIN might still come late, so the connection cannot be used for another
  // command.
  EXPECT_EQ((*c)->State(), ConnState::kLogout);
}

// BYE arrives without a tag and does not complete the NOOP. The client has to remember its text
// until the end of the stream, which the shutdown of the sending side produces, and then give it
// as the reason.
TEST(ImapScripted, ByeExplainsTheClosedConnection) {
  ScriptedServer server([](ScriptedServer::Peer& p) {
    p.Send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
    p.ReadLine();
    p.Send("* BYE Server shutting down\r\n");
    ::shutdown(p.fd, SHUT_WR);
  });
  auto c = ImapClient::Dial(server.Options());
  ASSERT_TRUE(c.ok());
  auto st = (*c)->Noop();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "connection closed by server: Server shutting down");
}

// A BYE in place of the greeting means that the server turns the client away. Dial itself must
// fail and pass on the server's text, so the caller gets no client at all.
TEST(ImapScripted, GreetingByeIsRefused) {
  ScriptedServer server([](ScriptedServer::Peer& p) { p.Send("* BYE Too many connections\r\n"); });
  auto c = ImapClient::Dial(server.Options());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message.find("Too many connections"), std::string::npos);
}

}  // namespace
}  // namespace qvx::net::imap
