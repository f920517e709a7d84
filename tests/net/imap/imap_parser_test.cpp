// The wire format on recorded responses, including forms Dovecot never sends.
#include "net/imap_parser.hpp"

#include <gtest/gtest.h>

namespace qvx::net::imap {
namespace {

// A failed parse is only recorded, and the caller goes on with a default Response, so a test must
// assert r.status before it looks inside.
Response Parse(std::string_view wire) {
  auto r = ParseResponse(wire);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : Response{};
}

// The sequence number stands before the word FETCH on the wire, so it travels in r.number and is
// handed to ParseFetch beside the item list, which is the first value.
Message ParseFetchLine(std::string_view wire) {
  Response r = Parse(wire);
  EXPECT_EQ(r.name, "FETCH");
  // After a failed Parse the default Response gets here, and values[0] must not be read from an
  // empty list.
  if (r.values.empty()) return {};
  auto m = ParseFetch(r.number, r.values[0]);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : Message{};
}

TEST(ImapParser, StatusResponsesWithCodes) {
  Response r = Parse("Q7 NO [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(r.kind, Response::Kind::kTagged);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->Type, "NO");
  EXPECT_EQ(r.status->Code, "AUTHENTICATIONFAILED");
  EXPECT_EQ(r.status->Text, "Authentication failed.");

  // All the responses below are folded into one MailboxStatus. The fields are checked only after
  // the last of them, so a response that reset what an earlier one had set would show up.
  r = Parse("* OK [PERMANENTFLAGS (\\Answered \\Deleted \\*)] Flags permitted.");
  MailboxStatus mb;
  ApplyToMailbox(r, mb);
  EXPECT_EQ(mb.PermanentFlags, (std::vector<std::string>{"\\Answered", "\\Deleted", "\\*"}));
  ApplyToMailbox(Parse("* OK [UIDVALIDITY 3857529045] UIDs valid"), mb);
  ApplyToMailbox(Parse("* OK [UIDNEXT 4392] Predicted next UID"), mb);
  ApplyToMailbox(Parse("* 172 EXISTS"), mb);
  // This value is above 2147483647, so it only survives if the number is read as unsigned 32 bits.
  EXPECT_EQ(mb.UidValidity, 3857529045u);
  EXPECT_EQ(mb.UidNext, 4392u);
  EXPECT_EQ(mb.Messages, 172u);

  r = Parse("+ ");
  EXPECT_EQ(r.kind, Response::Kind::kContinuation);
  // A status without any text after its type is still a status.
  r = Parse("* BYE");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->Type, "BYE");
  // A tag may only introduce a status such as OK, NO or BAD; data under a tag is an error.
  EXPECT_FALSE(ParseResponse("Q1 FETCH (UID 1)").ok());
}

TEST(ImapParser, ResponseCodesComeTyped) {
  // Sets are expanded to single UIDs in wire order: 304,319:320 gives 304, 319, 320 and 3956:3958
  // gives three more, so source and destination pair up by position.
  Response r = Parse("Q4 OK [COPYUID 38505 304,319:320 3956:3958] Done");
  ASSERT_TRUE(r.status && r.status->CopyUid);
  EXPECT_EQ(r.status->CopyUid->UidValidity, 38505u);
  EXPECT_EQ(r.status->CopyUid->Source, (std::vector<std::uint32_t>{304, 319, 320}));
  EXPECT_EQ(r.status->CopyUid->Destination, (std::vector<std::uint32_t>{3956, 3957, 3958}));
  EXPECT_EQ(r.status->Text, "Done");
  // MOVE tells it untagged, before its expunges.
  r = Parse("* OK [COPYUID 7 9 12] Moved UIDs.");
  ASSERT_TRUE(r.status && r.status->CopyUid);
  EXPECT_EQ(r.status->CopyUid->Destination, std::vector<std::uint32_t>{12});

  r = Parse("Q5 OK [APPENDUID 38505 3955] APPEND completed");
  ASSERT_TRUE(r.status && r.status->AppendUid);
  EXPECT_EQ(r.status->AppendUid->UidValidity, 38505u);
  EXPECT_EQ(r.status->AppendUid->Uid, 3955u);
  r = Parse("* OK [UIDVALIDITY 3857529045] UIDs valid");
  EXPECT_EQ(r.status->UidValidity, 3857529045u);
  r = Parse("* OK [CAPABILITY IMAP4rev2 AUTH=PLAIN literal+] Ready");
  ASSERT_TRUE(r.status && r.status->Capabilities);
  const ServerCapabilities& caps = *r.status->Capabilities;
  // The wire names neither MOVE, UIDPLUS, NAMESPACE nor IDLE; these follow from IMAP4rev2.
  // LITERAL+ is listed by itself, in lower case, and must match regardless of case.
  EXPECT_TRUE(caps.Move && caps.UidPlus && caps.Namespace && caps.Idle && caps.LiteralPlus);
  EXPECT_TRUE(caps.Has("auth=plain"));
  EXPECT_FALSE(caps.StartTls);

  // Codes whose arguments make no sense are not believed; the response itself stands.
  for (const char* wire : {"Q6 OK [COPYUID 1 1:3 5:6] x", "Q6 OK [COPYUID 0 1 2] x", "Q6 OK [COPYUID 1 1:* 2] x",
                           "Q6 OK [COPYUID 1 1:4294967295 1:4294967295] x", "Q6 OK [COPYUID 1 2] x",
                           "Q6 OK [APPENDUID 1 2:3] x", "Q6 OK [UIDVALIDITY x] x"}) {
    // In order: three sources against two destinations, a zero UIDVALIDITY, an open range, a range
    // that would expand to over four billion entries although both sides agree, a missing
    // destination, a range where one UID belongs, and a word for a number.
    r = Parse(wire);
    ASSERT_TRUE(r.status) << wire;
    EXPECT_FALSE(r.status->CopyUid) << wire;
    EXPECT_FALSE(r.status->AppendUid) << wire;
    EXPECT_FALSE(r.status->UidValidity) << wire;
  }
}

TEST(ImapParser, Namespaces) {
  // The three lists are personal, other users and shared, in that order, and NIL is an empty list.
  // Prefixes are decoded like mailbox names: &AOQ- is U+00E4, in UTF-8 the bytes c3 a4.
  auto ns = ParseNamespace(Parse(R"(* NAMESPACE (("INBOX." ".")) NIL (("#shared/" "/")("#pub&AOQ-/" "/")))").values);
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(ns->PersonalPrefix(), "INBOX.");
  EXPECT_EQ(ns->Personal.at(0).Delimiter, ".");
  EXPECT_TRUE(ns->OtherUsers.empty());
  ASSERT_EQ(ns->Shared.size(), 2u);
  EXPECT_EQ(ns->Shared[1].Prefix, "#pub\xc3\xa4/");
  // A NIL delimiter becomes an empty string, and the extension parameter after it is skipped
  // without failing the entry.
  ns = ParseNamespace(Parse(R"(* NAMESPACE (("" NIL "X-PARAM" ("a"))) NIL NIL)").values);
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(ns->PersonalPrefix(), "");
  EXPECT_EQ(ns->Personal.at(0).Delimiter, "");
  // Two lists instead of three are refused, and so is a bare string where a list must stand.
  EXPECT_FALSE(ParseNamespace(Parse("* NAMESPACE NIL NIL").values).ok());
  EXPECT_FALSE(ParseNamespace(Parse(R"(* NAMESPACE "INBOX." NIL NIL)").values).ok());
}

TEST(ImapParser, ListForms) {
  struct Case {
    std::string wire, name, delimiter;
    std::vector<std::string> attributes;
  };
  // The same name can arrive as an atom, a quoted string or a literal. Backslash escapes are
  // undone in quoted strings only; the 11 bytes of the literal are taken as they are. INBOX is the
  // one name matched without regard to case, so it is normalised to upper case.
  const Case cases[] = {
      {R"(* LIST (\HasNoChildren \Sent) "/" Sent)", "Sent", "/", {"\\HasNoChildren", "\\Sent"}},
      {R"(* LIST (\Noselect) NIL "")", "", "", {"\\Noselect"}},
      {R"(* LIST () NIL Archive)", "Archive", "", {}},
      {R"(* LIST () "." "INBOX.Entw&APw-rfe")", "INBOX.Entw\xc3\xbc" "rfe", ".", {}},
      {"* LIST () \"/\" {11}\r\nsay \"hi\" \\o", "say \"hi\" \\o", "/", {}},
      {R"(* LIST () "/" inbox)", "INBOX", "/", {}},
      {R"(* LIST () "\\" "a\\b")", "a\\b", "\\", {}},
  };
  for (const auto& c : cases) {
    Response r = Parse(c.wire);
    auto info = ParseMailboxInfo(r.values);
    ASSERT_TRUE(info.ok()) << c.wire;
    EXPECT_EQ(info->Name, c.name) << c.wire;
    EXPECT_EQ(info->Delimiter, c.delimiter) << c.wire;
    EXPECT_EQ(info->Attributes, c.attributes) << c.wire;
  }
  // Without the attribute list in front, the values shift by one place and must not be taken for a
  // delimiter and a name.
  EXPECT_FALSE(ParseMailboxInfo(Parse("* LIST \"/\" x").values).ok());
}

TEST(ImapParser, EnvelopeWithLiteralsNilAndGroups) {
  Message m = ParseFetchLine(
      "* 12 FETCH (UID 4827 FLAGS (\\Seen $Forwarded) ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700\" "
      "{24}\r\nA subject with \"quotes\" "
      "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) NIL NIL "
      "((NIL NIL \"imap\" \"cac.washington.edu\")(NIL NIL \"team\" NIL)(NIL NIL \"a\" \"b.example\")(NIL NIL NIL NIL)) "
      "NIL NIL \"<parent@example>\" \"<B27397-0100000@cac.washington.edu>\") "
      "INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE 4286)");
  EXPECT_EQ(m.SeqNum, 12u);
  EXPECT_EQ(m.Uid, 4827u);
  ASSERT_TRUE(m.Flags);
  EXPECT_EQ(*m.Flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  ASSERT_TRUE(m.Envelope);
  // The count of 24 includes the blank after the closing quote, so that blank belongs to the
  // subject and the From list follows the literal with no separator.
  EXPECT_EQ(m.Envelope->Subject, "A subject with \"quotes\" ");
  ASSERT_EQ(m.Envelope->From.size(), 1u);
  EXPECT_EQ(m.Envelope->From[0].PersonalName, "Terry Gray");
  EXPECT_EQ(m.Envelope->From[0].Email(), "gray@cac.washington.edu");
  // A NIL sender stays empty; it is not filled in from From.
  EXPECT_TRUE(m.Envelope->Sender.empty());
  // Group markers are kept as entries: an address without a host starts the group, and one that is
  // all NIL ends it, which makes four with the two real addresses. Email() leaves out the @ when
  // there is no host.
  ASSERT_EQ(m.Envelope->To.size(), 4u);
  EXPECT_EQ(m.Envelope->To[1].Email(), "team");  // group start
  EXPECT_EQ(m.Envelope->InReplyTo, "<parent@example>");
  EXPECT_EQ(m.Envelope->MessageId, "<B27397-0100000@cac.washington.edu>");
  // The zone is taken off to reach UTC: 02:44:25 at -0700 is 09:44:25 UTC.
  EXPECT_EQ(m.InternalDate, 837596665);
  EXPECT_EQ(m.Size, 4286u);
}

TEST(ImapParser, SectionsAndLiteralsHoldAnyBytes) {
  // The body is full of what looks like syntax: a closing parenthesis, an open quote, a literal
  // header. Only the byte count may decide where it ends.
  std::string body = "Subject: x\r\n) (\"{3}\r\n\r\n";
  std::string wire = "* 1 FETCH (UID 9 BODY[HEADER] {" + std::to_string(body.size()) + "}\r\n" + body +
                     " BODY[HEADER.FIELDS (SUBJECT FROM)] {2}\r\nok BODY[]<0> NIL RFC822.TEXT \"t\")";
  Message m = ParseFetchLine(wire);
  EXPECT_EQ(m.Uid, 9u);
  ASSERT_NE(m.Section("HEADER"), nullptr);
  EXPECT_EQ(*m.Section("HEADER"), body);
  // The key of a section is the whole text between the brackets, field list included.
  ASSERT_NE(m.Section("HEADER.FIELDS (SUBJECT FROM)"), nullptr);
  EXPECT_EQ(*m.Section("HEADER.FIELDS (SUBJECT FROM)"), "ok");
  // The <0> origin is not part of the key, and a NIL body is stored as an empty string, so the
  // section is found rather than missing.
  EXPECT_EQ(*m.Section(""), "");
  EXPECT_EQ(*m.Section("TEXT"), "t");

  // A literal announced at the end of a data line, but never in a status text.
  EXPECT_EQ(AnnouncedLiteral("* 1 FETCH (BODY[] {42}", "* 1 FETCH (BODY[] {42}"), 42u);
  // A response may go on after a literal. The second argument is then its latest line, whose {7+}
  // counts, not the {42} from the first line; the plus form is accepted too.
  EXPECT_EQ(AnnouncedLiteral("* 1 FETCH (BODY[] {42}", " BODY[TEXT] {7+}"), 7u);
  EXPECT_FALSE(AnnouncedLiteral("* OK see {5}", "* OK see {5}"));
  EXPECT_FALSE(AnnouncedLiteral("Q1 NO bad {5}", "Q1 NO bad {5}"));
  EXPECT_FALSE(AnnouncedLiteral("* 1 FETCH (UID 1)", "* 1 FETCH (UID 1)"));
  // A literal longer than what is there is an error, never a read past the end.
  EXPECT_FALSE(ParseResponse("* 1 FETCH (BODY[] {99}\r\nshort)").ok());
}

TEST(ImapParser, OddBodyStructures) {
  // Lower-case names, NIL parameters, no extension data, a nested message/rfc822 and a
  // disposition sent as a bare string.
  Message m = ParseFetchLine(
      "* 3 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 25 1)"
      "(\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" 300 (NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) "
      "(\"TEXT\" \"HTML\" NIL NIL NIL \"QUOTED-PRINTABLE\" 100 4 NIL (\"INLINE\" NIL) NIL) 12)"
      "(\"APPLICATION\" \"PDF\" (\"NAME\" \"r.pdf\") \"<id1>\" NIL \"BASE64\" 2048 NIL "
      "(\"attachment\" (\"FILENAME\" \"r.pdf\")) (\"en\" \"de\") \"http://x\") \"MIXED\" (\"BOUNDARY\" \"b1\") "
      "\"inline\" \"en\"))");
  ASSERT_TRUE(m.BodyStructure);
  const BodyStructure& b = *m.BodyStructure;
  // The word multipart is not on the wire; it follows from the body opening with nested parts.
  // Types and parameter names are folded to lower case.
  EXPECT_EQ(b.MIMEType, "multipart");
  EXPECT_EQ(b.MIMESubType, "mixed");
  EXPECT_EQ(b.Params.at("boundary"), "b1");
  EXPECT_EQ(b.Disposition, "inline");
  // A single language string gives the same one-element list that a parenthesised list would.
  EXPECT_EQ(b.Language, std::vector<std::string>{"en"});
  ASSERT_EQ(b.Parts.size(), 3u);
  EXPECT_EQ(b.Parts[0].Lines, 1u);
  EXPECT_EQ(b.Parts[0].Params.at("charset"), "us-ascii");
  const BodyStructure& inner = b.Parts[1];
  EXPECT_EQ(inner.MIMEType, "message");
  ASSERT_TRUE(inner.MessageEnvelope);
  EXPECT_EQ(inner.MessageEnvelope->Subject, "inner");
  ASSERT_EQ(inner.Parts.size(), 1u);
  EXPECT_EQ(inner.Parts[0].MIMESubType, "html");
  EXPECT_EQ(inner.Parts[0].Disposition, "inline");
  // The line count comes after the nested envelope and body, so 12 is only read here if both were
  // consumed to their exact end.
  EXPECT_EQ(inner.Lines, 12u);
  const BodyStructure& pdf = b.Parts[2];
  EXPECT_EQ(pdf.Id, "<id1>");
  EXPECT_EQ(pdf.Size, 2048u);
  EXPECT_EQ(pdf.Disposition, "attachment");
  EXPECT_EQ(pdf.DispositionParams.at("filename"), "r.pdf");
  EXPECT_EQ(pdf.Language, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(pdf.Location, "http://x");

  // message/rfc822 without envelope (some servers) and a truncated single part.
  m = ParseFetchLine("* 4 FETCH (BODY (\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 10))");
  // BODY without brackets is a structure, not a section, and fills the same field as
  // BODYSTRUCTURE.
  ASSERT_TRUE(m.BodyStructure);
  EXPECT_FALSE(m.BodyStructure->MessageEnvelope);
  EXPECT_EQ(m.BodyStructure->Size, 10u);
}

TEST(ImapParser, ModifiedUtf7) {
  // An ampersand is written &-, and a comma takes the place of the slash in the base64 alphabet.
  // The smiley lies above U+FFFF, so it is encoded as the surrogate pair D83D DE00.
  const std::pair<std::string, std::string> cases[] = {
      {"INBOX", "INBOX"},
      {"a&b", "a&-b"},
      {"Entw\xc3\xbc" "rfe", "Entw&APw-rfe"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "&ZeVnLIqe-"},
      {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xf0\x9f\x98\x80 smile", "&2D3eAA- smile"},
  };
  for (const auto& [utf8, wire] : cases) {
    EXPECT_EQ(EncodeMailboxName(utf8), wire);
    EXPECT_EQ(DecodeMailboxName(wire).value_or("?"), utf8);
  }
  // In order: a bare shift, a missing closing hyphen, a character outside the alphabet, a high
  // surrogate without its partner, and raw eight-bit bytes.
  for (std::string bad : {"&", "&Jjo", "&Jjo!-", "&2D3-", "a\xc3\xbc"}) EXPECT_FALSE(DecodeMailboxName(bad)) << bad;
}

TEST(ImapParser, SetsSplitIntoShortCommands) {
  // Input is sorted, duplicates are dropped and neighbours are joined. Adding 6 to 8 then closes
  // the gap between 3:5 and 9, which leaves 3:9.
  SeqSet s = SeqSet::Of({9, 3, 4, 5, 5, 12, 11});
  EXPECT_EQ(s.String(), "3:5,9,11:12");
  s.AddRange(6, 8);
  EXPECT_EQ(s.String(), "3:9,11:12");
  // Zero as the upper end means the open end, written as a star.
  s.AddRange(20, 0);
  EXPECT_EQ(s.String(), "3:9,11:12,20:*");
  EXPECT_EQ(SeqSet::Range(7, 0).String(), "7:*");

  // Odd numbers never touch, so none merge: 10000 entries make 54444 characters and have to be
  // split.
  std::vector<std::uint32_t> every_other;
  for (std::uint32_t i = 1; i < 20000; i += 2) every_other.push_back(i);
  auto pieces = SeqSet::Of(every_other).Split(4000);
  ASSERT_GT(pieces.size(), 1u);
  std::size_t count = 0;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 4000u);
    // Each entry is a single number, so commas plus one counts the entries in a piece.
    count += static_cast<std::size_t>(std::count(p.begin(), p.end(), ',')) + 1;
  }
  EXPECT_EQ(count, every_other.size());
}

TEST(ImapParser, DatesQuotingAndSearch) {
  // A one-digit day is padded with a blank here, while FormatInternalDate below pads with a zero.
  EXPECT_EQ(ParseInternalDate(" 7-Jul-1996 02:44:25 +0000"), 836707465);
  // A day the month does not have is refused, not carried over into March.
  EXPECT_FALSE(ParseInternalDate("31-Feb-2020 00:00:00 +0000"));
  EXPECT_FALSE(ParseInternalDate("garbage"));
  EXPECT_EQ(FormatSearchDate(1468713600), "17-Jul-2016");
  EXPECT_EQ(FormatInternalDate(836707465), "07-Jul-1996 02:44:25 +0000");

  EXPECT_EQ(Quote("a\"b\\c").value_or("?"), "\"a\\\"b\\\\c\"");
  // A quoted string can hold neither line breaks nor eight-bit bytes; such text has to go out as a
  // literal, as the subject below does.
  EXPECT_FALSE(Quote("line\r\nbreak"));
  EXPECT_FALSE(Quote("w\xc3\xb6rd"));

  SearchCriteria c;
  // System flags have search keys of their own, such as UNSEEN; other flags need UNKEYWORD and the
  // name.
  c.WithoutFlags = {"\\Deleted", "\\Seen", "$Junk"};
  c.Since = 1468713600;
  c.Header = {{"Message-ID", "<a@b>"}};
  EXPECT_EQ(FormatSearchCriteria(c), "UNDELETED UNSEEN UNKEYWORD $Junk SINCE 17-Jul-2016 HEADER \"Message-ID\" \"<a@b>\"");
  // SEARCH needs at least one key, so empty criteria become ALL.
  EXPECT_EQ(FormatSearchCriteria(SearchCriteria{}), "ALL");
  SearchCriteria utf;
  // The string is split because a hex escape swallows every hex digit after it, and the e would
  // join \x9f.
  utf.Header = {{"Subject", "Gr\xc3\xbc\xc3\x9f" "e"}};
  CommandText t;
  AppendSearchCriteria(utf, t);
  EXPECT_TRUE(t.HasLiteral());
  // The log form shows only the size of the literal, in bytes: two for each of the two non-ASCII
  // letters plus three make 7.
  EXPECT_EQ(t.ForLog(), "HEADER \"Subject\" {7}");
}

}  // namespace
}  // namespace qvx::net::imap
