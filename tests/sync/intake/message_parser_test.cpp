// The MIME reading of the fixture corpus: bodies, parts and their roles, charsets.
#include "mime/message_parser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_home.hpp"

namespace qvx::mime {
namespace {

// Checks what the MIME parser alone makes of a message, with no store or part files involved.
// Fixture loads the raw bytes and Parse hands back the parsed message, or an empty one with the
// failure recorded. The tests then look at the decoded bodies and headers, the address lists, and
// the parts sorted into inlines and attachments. The mails are the same ones the intake tests use,
// so a changed fixture affects both. Expected texts are written as UTF-8 bytes.
std::string Fixture(const std::string& name) {
  std::ifstream in(qvx::test::SourceDir() + "/tests/sync/intake/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ParsedMessage Parse(const std::string& name) {
  auto m = ParseMessage(Fixture(name));
  EXPECT_TRUE(m.ok()) << name;
  return m.ok() ? std::move(m).value() : ParsedMessage{};
}

TEST(MessageParser, AlternativeBodiesAndAddressLists) {
  const auto m = Parse("alternative.eml");
  EXPECT_EQ(m.text, "Hello Bob,\n\nCaf\xC3\xA9 at noon?");
  EXPECT_NE(m.html.find("<p>Hello Bob,</p>"), std::string::npos);
  EXPECT_TRUE(m.inlines.empty());
  EXPECT_TRUE(m.attachments.empty());
  // Lower case on purpose: header names are found whatever their case, and the value comes back
  // decoded.
  EXPECT_EQ(m.Header("subject"), "Caf\xC3\xA9 menu");
  const auto to = m.Addresses("To");
  ASSERT_EQ(to.size(), 2u);
  EXPECT_EQ(to[1].name, "Doe, Jane");
  EXPECT_EQ(to[1].address, "jane@example.net");
  EXPECT_EQ(m.Addresses("Cc").size(), 1u);  // the trailing comma adds nobody
}

TEST(MessageParser, RelatedInlineImageAndAttachments) {
  const auto m = Parse("related.eml");
  ASSERT_EQ(m.inlines.size(), 1u);
  // The parser leaves the angle brackets on; the intake takes them off when it stores the id.
  EXPECT_EQ(m.inlines[0].content_id, "<logo@shop>");
  // The eight-byte PNG signature contains CR LF and a lone LF, so it shows that decoding leaves
  // line-end bytes alone.
  EXPECT_EQ(m.inlines[0].content, std::string("\x89PNG\r\n\x1a\n", 8));
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].file_name, "../x.pdf");
  EXPECT_EQ(m.attachments[0].content, "%PDF-1.4\n");
  EXPECT_EQ(m.attachments[0].x_attachment_id, "f_abc");
  EXPECT_EQ(m.text, "Sale");  // from the HTML
}

TEST(MessageParser, RolesComeFromStructure) {
  const auto enc = Parse("pgpmime.eml");
  // Both special parts stay in the attachment list and are told apart by role only; sorting them
  // into separate files is left to the intake.
  ASSERT_EQ(enc.attachments.size(), 2u);
  EXPECT_EQ(enc.attachments[0].role, PartRole::kEncryptedPayload);
  EXPECT_NE(enc.attachments[0].content.find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
  EXPECT_EQ(enc.attachments[1].role, PartRole::kPasswordPart);
  EXPECT_EQ(enc.attachments[1].content, "password part");

  const auto sig = Parse("signed.eml");
  EXPECT_EQ(sig.text, "Signed text");
  ASSERT_EQ(sig.attachments.size(), 2u);
  EXPECT_EQ(sig.attachments[0].role, PartRole::kOrdinary);  // merely mentions an armor line
  EXPECT_EQ(sig.attachments[1].role, PartRole::kSignature);
}

TEST(MessageParser, ForwardStaysOneAttachment) {
  const auto m = Parse("forward.eml");
  EXPECT_EQ(m.text, "See below.");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].file_name, "lunch.eml");
  EXPECT_NE(m.attachments[0].content.find("Inner text"), std::string::npos);
  // The attached content is a complete message that can be parsed again. Its own attachment shows
  // up only at this inner level, not in the list of the outer mail.
  auto inner = ParseMessage(m.attachments[0].content);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->Header("Subject"), "Lunch");
  ASSERT_EQ(inner->attachments.size(), 1u);
  EXPECT_EQ(inner->attachments[0].content, "MENU");
}

TEST(MessageParser, CharsetZoo) {
  const auto m = Parse("charsets.eml");
  // The letter d is written as \x64 because a hex escape takes in every hex digit that follows:
  // "\xB3d" would be read as one escape.
  EXPECT_EQ(m.text, "\xC5\x81\xC3\xB3\x64\xC5\xBA");  // Łódź from ISO-8859-2
  EXPECT_NE(m.html.find("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x8F"), std::string::npos);  // Привет я
  EXPECT_EQ(m.Header("Subject"), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  EXPECT_EQ(m.Header("X-Raw"), "Caf\xC3\xA9");  // raw 8-bit header read as Windows-1252
  const auto from = m.Addresses("From");
  ASSERT_EQ(from.size(), 1u);
  // Reads "Renée €"; \x65 is the letter e, escaped for the same reason as the d above.
  EXPECT_EQ(from[0].name, "Ren\xC3\xA9\x65 \xE2\x82\xAC");
}

TEST(MessageParser, BrokenMimeStillReads) {
  const auto m = Parse("broken.eml");
  // In Windows-1252 the byte FF is the letter ÿ, U+00FF, which is C3 BF in UTF-8.
  EXPECT_EQ(m.text, "bad \xC3\xBF bytes");  // unknown charset: read as Windows-1252
  EXPECT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.RawHeader("From"), "");
  // Damaged input still gives a message, but empty input is an error.
  EXPECT_FALSE(ParseMessage("").ok());
}

TEST(MessageParser, HeaderBlockAloneAndCrLf) {
  // The header pass hands over the fetched header block only.
  auto header = ParseMessage("From: Ann <ann@example.org>\r\nSubject: =?utf-8?Q?Hi?=\r\nDate: Tue, 14 Mar 2023 09:30:00 +0100\r\n\r\n");
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->Header("Subject"), "Hi");
  EXPECT_EQ(header->Addresses("From").at(0).address, "ann@example.org");
  EXPECT_TRUE(header->text.empty());
  std::string crlf;
  // Builds the same mail with CR LF line ends, as it travels over the network; the parts must come
  // out as they do from the LF form.
  for (char c : Fixture("related.eml")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto m = ParseMessage(crlf);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->attachments.size(), 2u);
  EXPECT_EQ(m->attachments[0].content, "%PDF-1.4\n");
  EXPECT_EQ(m->attachments[1].content, "why");
}

// Real messages whose structure is off: the text is read as a reader of mail expects it.
TEST(MessageParser, BrokenShapesStillShowTheirText) {
  struct Case {
    const char* fixture;
    const char* text;
    std::vector<std::string> attachments;  // file name ("" for none) and content, in order
  };
  const Case cases[] = {
      // "Content-Type: text" without subtype is text/plain; a headerless message/rfc822 keeps
      // its bytes.
      {"bounce_removed.eml", "The message could not be delivered.", {"", "Message removed"}},
      // The first inline text part is the body even with a file name; the next stays a part.
      {"inline_named_text.eml", "The build log follows.", {"build.log", "make: done"}},
      {"no_header_block.eml", "Hello, this message has no header block.\nSecond line.\n", {}},
      {"boundary_never_occurs.eml", "The text is here\nwithout any boundary.\n", {}},
      {"missing_blank_line.eml", "This line follows the header without a blank line\nand so does this one.\n", {}},
  };
  for (const auto& c : cases) {
    for (bool crlf : {false, true}) {
      std::string raw;
      for (char ch : Fixture(c.fixture)) {
        if (crlf && ch == '\n') raw += '\r';
        raw += ch;
      }
      auto m = ParseMessage(raw);
      ASSERT_TRUE(m.ok()) << c.fixture;
      std::string text = m->text;
      // Bodies may keep the CR of their line ends, so it is removed here and one expected string
      // serves both rounds.
      if (crlf) std::erase(text, '\r');
      EXPECT_EQ(text, c.text) << c.fixture << " crlf " << crlf;
      std::vector<std::string> parts;
      // Flattens the parts into name, content, name, content, with inline parts first. One part
      // gives two strings, as in {"build.log", "make: done"}, and an empty list means that there
      // are no parts at all.
      for (const auto* list : {&m->inlines, &m->attachments}) {
        for (const auto& p : *list) {
          std::string content = p.content;
          if (crlf) std::erase(content, '\r');
          parts.push_back(p.file_name);
          parts.push_back(content);
        }
      }
      EXPECT_EQ(parts, c.attachments) << c.fixture << " crlf " << crlf;
    }
  }
  // The header fields before a missing blank line stay fields.
  EXPECT_EQ(Parse("missing_blank_line.eml").Header("Subject"), "No blank line");
  EXPECT_TRUE(Parse("no_header_block.eml").headers.empty());
  // A stray line between fields is no end of the header.
  auto stray = ParseMessage("From: a@example.org\nnot a field\nSubject: kept\n\nbody\n");
  ASSERT_TRUE(stray.ok());
  EXPECT_EQ(stray->Header("Subject"), "kept");
  EXPECT_EQ(stray->text, "body\n");
}

TEST(MessageParser, SendersReadAsTheParticipantRowsReadThem) {
  struct Case {
    const char* fixture;
    const char* name;
    const char* address;
  };
  const Case cases[] = {
      {"comment_sender.eml", "John X. Doe", "bbb@ddd.com"},
      {"quoted_local_part.eml", "", "\"System Administrator\"@example.com"},
      {"latin1_sender.eml", "Fran\xC3\xA7ois Dupont", "francois@example.fr"},
      {"bounce_removed.eml", "Mail Delivery System", "MAILER-DAEMON@mx.example.ru"},
  };
  for (const auto& c : cases) {
    const auto from = Parse(c.fixture).Addresses("From");
    ASSERT_EQ(from.size(), 1u) << c.fixture;
    // The parser leaves the name empty when the header gives none, as for quoted_local_part.eml;
    // putting the address in its place is the intake's work.
    EXPECT_EQ(from[0].name, c.name) << c.fixture;
    EXPECT_EQ(from[0].address, c.address) << c.fixture;
  }
  // A character split across two encoded words is whole again.
  EXPECT_EQ(Parse("bounce_removed.eml").Header("Subject"),
            "\xD0\x9D\xD0\xB5 \xD0\xB4\xD0\xBE\xD1\x81\xD1\x82\xD0\xB0\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xBE");
  // Quotes go only when they enclose the whole value. The second value starts with a quote, but
  // its closing one stands before the @, so it is returned unchanged.
  EXPECT_EQ(WithoutEnclosingQuotes("\"Bob\""), "Bob");
  EXPECT_EQ(WithoutEnclosingQuotes("\"System Administrator\"@example.com"), "\"System Administrator\"@example.com");
}

}  // namespace
}  // namespace qvx::mime
