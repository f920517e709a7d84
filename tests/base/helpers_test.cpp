/*
 * Covers the helpers for random text, ids, message ids, subjects, addresses, UTF-8 repair, HTML
 * escaping and the bounded queue. Random results are checked by length, alphabet and shape, the
 * others mostly by exact answers. Multi-byte and broken UTF-8 is written as byte escapes so that
 * the helpers receive exactly those bytes. The queue test is the one that needs a second thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "base/blocking_queue.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"

using namespace qvx::base;

TEST(RandomText, AlphabetsAndLengths) {
  const std::string mixed = GetRandomString(2000);
  EXPECT_EQ(mixed.size(), 2000u);
  EXPECT_TRUE(std::all_of(mixed.begin(), mixed.end(), [](char c) {
    // Letters stop at "X" and "x", which leaves 58 symbols: 10 digits and twice 24 letters.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'X') || (c >= 'a' && c <= 'x');
  }));
  EXPECT_EQ(CreateBoundary().size(), 33u);
  EXPECT_NE(CreateBoundary(), CreateBoundary());

  const std::string token = RandStringBytesRmndr(4000);
  EXPECT_EQ(token.size(), 4000u);
  std::set<char> seen(token.begin(), token.end());
  // With 36 equally likely symbols, the chance that one stays out of 4000 draws is about e to the
  // power of -113 for a given symbol, so a miss points to the alphabet and not to bad luck.
  EXPECT_EQ(seen.size(), 36u);  // every symbol shows up in 4000 draws
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }));
}

TEST(RandomText, AttachmentIds) {
  for (int i = 0; i < 200; ++i) {
    // The flag picks the form: true gives "ii_" with two random parts, false gives "f_" with one.
    const std::string in = CreateAttachmentId(true);
    const std::string at = CreateAttachmentId(false);
    EXPECT_TRUE(std::regex_match(in, std::regex("ii_[0-9a-x]{9}_[0-9a-x]{16}"))) << in;
    EXPECT_TRUE(std::regex_match(at, std::regex("f_[0-9a-x]{9}"))) << at;
  }
}

TEST(Ids, UuidsAndUniqueIds) {
  // The fixed 4 is the version digit, and 8, 9, a or b carries the variant bits.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(NewUuidV4(), uuid4));
  EXPECT_TRUE(std::regex_match(NewUuidV1(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  std::set<std::string> ids;
  std::string previous;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUniqueId();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-v]{20}"))) << id;
    EXPECT_TRUE(ids.insert(id).second);
    if (!previous.empty()) {
      // Equal is allowed because ids made close together share their time characters; the set
      // above is what catches duplicates.
      EXPECT_LE(previous.substr(0, 6), id.substr(0, 6));  // time bits come first
    }
    previous = id;
  }
}

TEST(MessageIds, GenerateCleanReference) {
  const std::regex form("<[0-9a-f-]{36}_[0-9a-v]{20}@example\\.org>");
  EXPECT_TRUE(std::regex_match(GenerateMessageId("Ann <ann@x.y@example.org"), form));
  EXPECT_TRUE(std::regex_match(GenerateMessageId("example.org"), form));  // no "@": the whole address
  EXPECT_EQ(CleanMessageId("<\"a@b\">"), "a@b");
  EXPECT_EQ(CleanMessageId(""), "");
  EXPECT_EQ(ReferenceMessageIds(""), std::vector<std::string>{});
  // The list is split at single blanks, so two blanks leave an empty entry between the ids. A tab
  // does not split, and both ids then stay in one entry.
  EXPECT_EQ(ReferenceMessageIds("<a@x>  <b@y>"), (std::vector<std::string>{"a@x", "", "b@y"}));
  EXPECT_EQ(ReferenceMessageIds("<a@x>\t<b@y>"), (std::vector<std::string>{"a@x\tb@y"}));
}

TEST(Subjects, CleanConversationSubject) {
  // At most one prefix comes off, in capitals or small letters, and a blank must follow its colon.
  // "R:" counts as a prefix, "Fw:" does not.
  const std::pair<const char*, const char*> cases[] = {
      {"RE: re: Lunch", "re: Lunch"}, {"Fwd:Lunch", "Fwd:Lunch"}, {"Fw: Lunch", "Fw: Lunch"},
      {"fwd: ", ""},                  {"R: x", "x"},             {"Re: Fwd: x", "Fwd: x"},
      {"Lunch", "Lunch"},             {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GetCleanConversationSubject(in), out) << in;
}

TEST(Text, MultibyteSubstrAndDomains) {
  // Start and length count characters, not bytes: two characters here are three bytes.
  EXPECT_EQ(MultibyteSubstr("a\xC3\xA9z", 0, 2), "a\xC3\xA9");
  EXPECT_EQ(MultibyteSubstr("abc", 5, 2), "");
  EXPECT_EQ(MultibyteSubstr("abc", 1, -1), "");
  EXPECT_EQ(MultibyteSubstr("abc", 1, 100), "bc");
  // The literal is split before "a" because that letter would otherwise be read as part of the hex
  // escape.
  EXPECT_EQ(MultibyteSubstr("\xFF\xFE" "a", 1, 2), "\xFE" "a");  // invalid bytes count one each

  EXPECT_EQ(*GetDomainFromEmailAddress("a@GMail.com"), "gmail");
  EXPECT_EQ(*GetDomainFromEmailAddress("a@yahoo.com"), "yahoo");
  EXPECT_EQ(*GetDomainFromEmailAddress("a@hotmail.com"), "hotmail");
  EXPECT_EQ(*GetDomainFromEmailAddress("a@outlook.com"), "outlook");
  // The domain has to match as a whole, so a subdomain of a known provider is "other".
  EXPECT_EQ(*GetDomainFromEmailAddress("a@mail.gmail.com"), "other");
  EXPECT_EQ(GetDomainFromEmailAddress("a@b@gmail.com").error().message, "Invalid Email");
  EXPECT_FALSE(GetDomainFromEmailAddress("nobody").ok());

  // With duplicates the first position counts: 1, not 2.
  EXPECT_EQ(InArray(std::string("b"), std::vector<std::string>{"a", "b", "b"}), (std::pair<bool, long>{true, 1}));
  EXPECT_EQ(InArray(3, std::vector<int>{1, 2}), (std::pair<bool, long>{false, -1}));
  // The backslash is escaped too, or one in the text would change the meaning of the character
  // after it.
  EXPECT_EQ(EscapeLike("50%_a\\"), "50\\%\\_a\\\\");
  // The text has six characters, so length 7 takes in the closing zero byte as well, and both zero
  // bytes must go.
  EXPECT_EQ(StripHeaderBreaks(std::string("a\r\nb\0c", 7)), "abc");
  // C3 lacks its second byte and becomes one replacement character, while "(" survives. ED A0 80
  // encodes a surrogate, which UTF-8 does not allow, and its three bytes are replaced one by one.
  EXPECT_EQ(ToValidUtf8("ok\xC3(\xED\xA0\x80"), "ok\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Outside text bound for an HTML field: markup, quotes and entities come out inert, and
// broken UTF-8 cannot leave the JSON writers unable to encode the field.
TEST(HtmlText, EscapesMarkupAndRepairsUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"<img src=x onerror=alert(document.cookie)>", "&lt;img src=x onerror=alert(document.cookie)&gt;"},
      {"Tom & \"Jerry\" O'Neil", "Tom &amp; &#34;Jerry&#34; O&#39;Neil"},
      {"&lt;b&gt;", "&amp;lt;b&amp;gt;"},  // an entity is text too, never decoded
      {"Ren\xC3\xA9" "e \xF0\x9F\x98\x80", "Ren\xC3\xA9" "e \xF0\x9F\x98\x80"},
      {"bad\xFF<\xC3", "bad\xEF\xBF\xBD&lt;\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HtmlText(in), want) << in;
}

TEST(BlockingQueue, FullQueueMakesProducerWaitAndDropsNothing) {
  // Room for two against 100 items, so the producer has to wait whenever the reader falls behind.
  BlockingQueue<int> q(2);
  std::vector<int> got;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Push(i));
  });
  while (got.size() < 100) {
    if (auto v = q.Pop()) got.push_back(*v);
    EXPECT_LE(q.Size(), 2u);
  }
  producer.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  q.Close();
  // On a closed and empty queue Pop() returns nothing where it would otherwise wait, and Push()
  // refuses the item.
  EXPECT_FALSE(q.Pop().has_value());
  EXPECT_FALSE(q.Push(1));
}
