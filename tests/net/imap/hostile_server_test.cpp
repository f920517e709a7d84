// The IMAP client against servers that misbehave: answers that trickle in a byte at a time,
// literals nobody asked for, endless listings and names that hide a NUL. Each must cost the
// connection an error, not the process's memory or an unbounded wait.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/imap_client.hpp"
#include "scripted_imap_server.hpp"

namespace qvx::net::imap {
namespace {

using namespace std::chrono_literals;
using test::ScriptedImapServer;
using Peer = ScriptedImapServer::Peer;

// Lists the capabilities up front, so that the first command Answering reads is the one under test
// and not a CAPABILITY query from Dial.
constexpr char kGreeting[] = "* OK [CAPABILITY IMAP4rev1] ready\r\n";

// Greets, then answers the first command with `answer` (the tag is put in place of "TAG").
std::function<void(Peer&)> Answering(std::function<void(Peer&, const std::string& tag)> answer) {
  // The tag is known only once the client has sent a command, so `answer` gets it as an argument.
  // "<closed>" means that the client left without sending one, and then there is no tag to answer.
  return [answer = std::move(answer)](Peer& p) {
    p.Send(kGreeting);
    const std::string line = p.ReadLine();
    if (line == "<closed>") return;
    answer(p, p.Tag(line));
  };
}

// Drip keeps every single read short, so a limit on one read alone would be renewed by each byte.
// Only a limit over the whole greeting or the whole answer can end these waits.
TEST(ImapHostile, AnswersTricklingInRunIntoTheirOverallDeadline) {
  const std::string slow(300, 'x');  // thirty seconds at one byte per 100 ms
  {
    SCOPED_TRACE("greeting");
    ScriptedImapServer server([&](Peer& p) { p.Drip("* OK " + slow + "\r\n"); });
    auto o = server.Options();
    o.greeting = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto c = ImapClient::Dial(o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, base::ErrorKind::kTimeout) << c.error().message;
    // 20 s lies between the 1 s limit and the 30 s the full line would take: passing proves that
    // the client gave up early, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  {
    SCOPED_TRACE("answer to a command");
    ScriptedImapServer server(Answering([&](Peer& p, const std::string& tag) {
      p.Drip("* OK " + slow + "\r\n" + tag + " OK done\r\n");
    }));
    auto o = server.Options();
    o.command_limit = 1s;
    auto c = ImapClient::Dial(o);
    ASSERT_TRUE(c.ok()) << c.error().message;
    const auto started = std::chrono::steady_clock::now();
    auto st = (*c)->Noop();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, base::ErrorKind::kTimeout) << st.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The rest of the answer could still arrive and be read as the reply to a later command, so
    // after a timeout the connection counts as finished.
    EXPECT_EQ((*c)->State(), ConnState::kLogout);
  }
}

// The refused cases announce more than they send and have no tagged completion. A client that
// waited for the bytes would report kTimeout, so expecting kProtocol shows that the announcement
// alone was enough.
TEST(ImapHostile, LiteralsNobodyAskedForAreRefusedOnTheirAnnouncement) {
  struct Case {
    std::string name;
    std::string answer;  // "TAG" stands for the command's tag
    bool fetch_bodies;
    bool refused;
  } cases[] = {
      {"400 MB literal as a mailbox name", "* LIST () \"/\" {400000000}\r\n", false, true},
      {"many small literals adding up", [] {
         // 40 literals of 60000 bytes make 2400000 bytes in one answer. None is large by itself,
         // so the limit has to count their sum.
         std::string a = "* LIST () \"/\" ";
         for (int i = 0; i < 40; ++i) a += "{60000}\r\n" + std::string(60000, 'a') + " ";
         return a;
       }(), false, true},
      {"2 MB literal answering a FETCH of flags and size", "* 1 FETCH (UID 7 FLAGS () BODY[] {2000000}\r\n", false, true},
      {"2 MB message answering a FETCH of the body",
       "* 1 FETCH (UID 7 BODY[] {2000000}\r\n" + std::string(2000000, 'm') + ")\r\nTAG OK done\r\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server(Answering([&](Peer& p, const std::string& tag) {
      std::string answer = c.answer;
      // Only the accepted case contains "TAG"; the others stay without a completion line.
      if (auto at = answer.find("TAG"); at != std::string::npos) answer.replace(at, 3, tag);
      p.Send(answer);
      p.Send(std::string(1000, 'z'));  // a little of the literal, then nothing: waiting for it would time out
    }));
    auto client = ImapClient::Dial(server.Options());
    ASSERT_TRUE(client.ok()) << client.error().message;
    base::Status st;
    std::size_t body_size = 0;
    if (c.answer.starts_with("* LIST")) {
      st = (*client)->List("", "*", [](MailboxInfo) {});
    } else {
      // The item is asked for as BODY.PEEK[] but answered as BODY[], and the empty section name is
      // the key under which the whole message is found.
      const std::vector<std::string> items =
          c.fetch_bodies ? std::vector<std::string>{"UID", "BODY.PEEK[]"}
                         : std::vector<std::string>{"UID", "FLAGS", "RFC822.SIZE"};
      st = (*client)->UidFetch(SeqSet::Range(1, 0), items, [&](Message m) { body_size = m.Sections[""].size(); });
    }
    if (c.refused) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind, base::ErrorKind::kProtocol) << st.error().message;
      EXPECT_NE(st.error().message.find("too large"), std::string::npos) << st.error().message;
      EXPECT_EQ((*client)->State(), ConnState::kLogout);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message;
      EXPECT_EQ(body_size, 2000000u);
    }
  }
}

// The server offers 300000 names, fifteen times the limit of 20000, and completes the command
// properly if it is allowed to finish. The error must therefore come from the client's count.
TEST(ImapHostile, AnEndlessListingIsCutOffAtTheMailboxLimit) {
  constexpr int kSent = 300000;
  ScriptedImapServer server(Answering([](Peer& p, const std::string& tag) {
    std::string batch;
    for (int i = 0; i < kSent; ++i) {
      batch += "* LIST (\\HasNoChildren) \"/\" \"box" + std::to_string(i) + "\"\r\n";
      if (batch.size() > 64 * 1024) {
        if (!p.Send(batch)) return;  // the client hung up
        batch.clear();
      }
    }
    p.Send(batch + tag + " OK listed\r\n");
  }));
  auto client = ImapClient::Dial(server.Options());
  ASSERT_TRUE(client.ok()) << client.error().message;
  std::size_t seen = 0;
  auto st = (*client)->List("", "*", [&](MailboxInfo) { ++seen; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, base::ErrorKind::kProtocol) << st.error().message;
  EXPECT_NE(st.error().message.find("more than 20000 mailboxes"), std::string::npos) << st.error().message;
  // Entries reach the callback as they are read, so a caller may have seen part of the list before
  // the error, but not more than the limit.
  EXPECT_LE(seen, ClientOptions{}.max_mailboxes);
}

TEST(ImapHostile, AMailboxNameWithANulIsRefused) {
  // The first entry is built with its length, 26, because a constructor from a plain C string
  // would stop at the NUL. In the second, "AAA" is base64 for 18 zero bits: one 16-bit U+0000 and
  // two bits of padding.
  struct Case {
    std::string name;
    std::string entry;
  } cases[] = {
      {"NUL in a literal", std::string("* LIST () \"/\" {5}\r\nab\0cd\r\n", 26)},
      {"NUL in modified UTF-7", "* LIST () \"/\" \"ab&AAA-cd\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server(Answering([&](Peer& p, const std::string& tag) {
      p.Send("* LIST () \"/\" \"INBOX\"\r\n" + c.entry + tag + " OK listed\r\n");
    }));
    auto client = ImapClient::Dial(server.Options());
    ASSERT_TRUE(client.ok()) << client.error().message;
    std::vector<std::string> names;
    auto st = (*client)->List("", "*", [&](MailboxInfo m) { names.push_back(m.Name); });
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("NUL"), std::string::npos) << st.error().message;
    // The good entry ahead of the bad one was already delivered; the refused name itself must not
    // reach the callback, not even cut short.
    EXPECT_EQ(names, std::vector<std::string>{"INBOX"});
  }
}

}  // namespace
}  // namespace qvx::net::imap
