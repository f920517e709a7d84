// The outgoing message writer: byte-exact renderings against golden files (boundaries
// replaced by placeholders), read back by GMime, and the PGP/MIME rendering opened by GnuPG.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "gmime_reader.hpp"
#include "mime/encoded_word_writer.hpp"
#include "mime/inner_mime.hpp"
#include "mime/media_types.hpp"
#include "mime/message_writer.hpp"

namespace qvx::mime {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Boundaries are random: each distinct one becomes "BOUNDARY-n" in order of appearance.
std::string Canonical(std::string text) {
  static const std::regex kBoundary(R"(boundary="?([0-9A-Xa-x]{33}))");
  std::vector<std::string> seen;
  for (std::sregex_iterator it(text.begin(), text.end(), kBoundary), end; it != end; ++it) {
    if (std::find(seen.begin(), seen.end(), (*it)[1].str()) == seen.end()) seen.push_back((*it)[1].str());
  }
  // Replacement waits until the search is over, since the regex iterator points into text.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // "BOUNDARY-" and one digit make 10 characters, so 23 underscores bring the placeholder to 33,
    // the length of what it replaces. That holds for up to nine distinct boundaries. Its
    // underscores cannot match a captured boundary, so searching again from the same position
    // ends.
    std::string placeholder = "BOUNDARY-" + std::to_string(i + 1) + std::string(33 - 10, '_');
    for (auto pos = text.find(seen[i]); pos != std::string::npos; pos = text.find(seen[i], pos)) {
      text.replace(pos, seen[i].size(), placeholder);
    }
  }
  return text;
}

fs::path GoldenDir() { return fs::path(QVX_TEST_SOURCE_DIR) / "tests/mime/writer/golden"; }

// Compares with the golden file; QVX_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& name, const std::string& rendering) {
  const std::string canonical = Canonical(rendering);
  const fs::path file = GoldenDir() / name;
  // Only the presence of the variable counts, so even an empty value or 0 rewrites the file and
  // skips the comparison.
  if (std::getenv("QVX_UPDATE_GOLDEN")) {
    std::ofstream(file, std::ios::binary) << canonical;
    return;
  }
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(canonical, ReadWhole(file)) << "golden file " << name;
}

// Strips spaces and tabs in front but also line breaks at the end. The result is a view, so the
// argument's characters must stay alive while it is used.
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Letters repeat every 26 bytes: 57 bytes from 'A' give the alphabet twice and then A to E. 57
// bytes also fill exactly one 76-character base64 line, as 57 / 3 * 4 = 76.
std::string Bytes(std::size_t n, char first = 'a') {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(first + i % 26);
  return out;
}

// The fixed message id and sent time keep renderings repeatable apart from their boundaries. The
// plain text is already quoted-printable: =3D stands for an equals sign and the = before the line
// break joins the lines, so it reads back as "Hello team = allof you".
Message SampleMessage() {
  Message m = NewMixedMessage("Quarterly report", "<p>Hello <b>team</b></p>", "Hello team =3D all=\r\nof you");
  m.From = {"Ann Example", "ann@example.com"};
  m.To = {"bob@example.com", "Carl <carl@example.com>"};
  m.Cc = {"dora@example.com"};
  m.Bcc = {"eve@example.com", "fay@example.com"};
  m.MessageId = "m1_abc@example.com";
  m.HardcodedSentTime = "Tue, 14 Nov 2023 22:13:20 +0100";
  m.AdditionalHeaders = {{"QVX-Message-ID", "q-123"}, {"References", "<a@example.com> <b@example.com>"}};
  return m;
}

Attachment MakeAttachment(std::string filename, std::string display, std::string data, bool inl = false,
                          std::string id = {}) {
  Attachment a;
  a.Filename = std::move(filename);
  a.DisplayName = std::move(display);
  a.Data = std::move(data);
  a.Inline = inl;
  a.XAttachmentId = std::move(id);
  a.IsSignedAttachment = a.DisplayName == "signature.asc";
  return a;
}

constexpr const char* kArmoredLf =
    "-----BEGIN PGP MESSAGE-----\n\nhQEMA1234567890ABCDEF\n=abcd\n-----END PGP MESSAGE-----\n";

// ---- golden renderings ---------------------------------------------------------------------

TEST(MessageWriterGolden, PlainWithoutAttachmentsDraftWithReplyHeaders) {
  Message m = SampleMessage();
  m.IsDraft = true;
  m.ReplyToMessageId = "parent@example.com";
  m.ReplyTo = "replies@example.com";
  ExpectGolden("plain_draft.eml", m.Bytes());
}

TEST(MessageWriterGolden, PlainWithAttachments) {
  Message m = SampleMessage();  // not a draft: no Bcc line
  m.Attachments.push_back(MakeAttachment("report.pdf", "Report Q3.pdf", Bytes(100)));
  m.Attachments.push_back(MakeAttachment("notes", "", Bytes(10, 'n')));
  m.Attachments.push_back(MakeAttachment("sig-1700000000.tmp", "signature.asc", "-----BEGIN PGP SIGNATURE-----\n"));
  m.Attachments.push_back(MakeAttachment("logo.PNG", "logo.png", Bytes(57, 'A'), true, "ii_abc123"));
  ExpectGolden("plain_attachments.eml", m.Bytes());
}

TEST(MessageWriterGolden, PgpMime) {
  Message m = SampleMessage();
  m.IsEncrypted = true;
  m.EncryptedParts = kArmoredLf;
  ExpectGolden("pgp_mime.eml", m.Render());
  // The normalised armor is kept in the message.
  EXPECT_EQ(m.EncryptedParts,
            "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA1234567890ABCDEF\r\n=abcd\r\n-----END PGP MESSAGE-----\r\n");
}

TEST(MessageWriterGolden, PasswordProtected) {
  Message m = SampleMessage();
  m.IsSymmetricEncrypted = true;
  m.EncryptedParts = kArmoredLf;
  Attachment pw = MakeAttachment("message2.enc", "message2.enc", "-----BEGIN QVX MESSAGE-----\r\nabc\r\n", false, "pw-1");
  m.PasswordAttachment = pw;
  ExpectGolden("password.eml", m.Render());

  // Without the password part the layout is that of PGP/MIME.
  Message plain_pgp = SampleMessage();
  // Render reaches the PGP/MIME layout through the symmetric flag, while EncryptedBytes is called
  // directly and needs no flag. Canonical is needed on both sides because the two renderings draw
  // their own boundaries.
  plain_pgp.IsSymmetricEncrypted = true;
  plain_pgp.EncryptedParts = kArmoredLf;
  Message pgp = SampleMessage();
  pgp.EncryptedParts = kArmoredLf;
  EXPECT_EQ(Canonical(plain_pgp.Render()), Canonical(pgp.EncryptedBytes()));
}

TEST(MessageWriterGolden, InnerMimeText) {
  Message m = SampleMessage();
  // The same message is rendered first without attachments and then with three: a path with an
  // extension, a path whose only dot is in a directory name, and an inline image with no id.
  ExpectGolden("inner_plain.txt", EncryptMessage(m));
  m.Attachments.push_back(MakeAttachment("/var/mail/abc/photo.jpg", "Grüße.jpg", Bytes(57, 'A'), true, "ii_x1"));
  m.Attachments.push_back(MakeAttachment("/var/mail/abc.d/noext", "Nachricht", Bytes(5), false, "f_y2"));
  m.Attachments.push_back(MakeAttachment("inline.gif", "i.gif", Bytes(3), true, ""));
  ExpectGolden("inner_attachments.txt", EncryptMessage(m));
}

// ---- rules of the renderings ---------------------------------------------------------------

TEST(MessageWriter, BccOnlyInDraftCopies) {
  // A Bcc line in the sent form would show the hidden recipients to everyone, so both layouts may
  // write it only while IsDraft is set. Addresses are joined by a comma without a space.
  Message m = SampleMessage();
  EXPECT_THAT(m.Bytes(), Not(HasSubstr("Bcc:")));
  EXPECT_THAT(m.EncryptedBytes(), Not(HasSubstr("Bcc:")));
  m.IsDraft = true;
  EXPECT_THAT(m.Bytes(), HasSubstr("\r\nBcc: eve@example.com,fay@example.com\r\n"));
  EXPECT_THAT(m.EncryptedBytes(), HasSubstr("\r\nBcc: eve@example.com,fay@example.com\r\n"));
}

TEST(MessageWriter, DateIsNowInRfc1123FormWithNumericZone) {
  Message m = SampleMessage();
  // With no fixed time the writer takes the clock, so only the shape of the date can be checked.
  m.HardcodedSentTime.clear();
  static const std::regex kDate(
      R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n)");
  EXPECT_TRUE(std::regex_search(m.Bytes(), kDate)) << m.Bytes().substr(0, 200);
}

TEST(MessageWriter, EachRenderingDrawsFreshBoundaries) {
  Message m = SampleMessage();
  // Two raw renderings must differ, but they become equal once boundaries are replaced, so nothing
  // else in them is random.
  EXPECT_NE(m.Bytes(), m.Bytes());
  EXPECT_EQ(Canonical(m.Bytes()), Canonical(m.Bytes()));
  EXPECT_NE(EncryptMessage(m), EncryptMessage(m));
}

TEST(MessageWriter, CrLfArmorIsLeftAsItIs) {
  Message m = SampleMessage();
  const std::string crlf = "-----BEGIN PGP MESSAGE-----\r\n\r\nabc\r\n-----END PGP MESSAGE-----\r\n";
  m.EncryptedParts = crlf;
  EXPECT_THAT(m.EncryptedBytes(), HasSubstr("\r\n\r\n" + crlf + "\r\n\r\n--"));
  EXPECT_EQ(m.EncryptedParts, crlf);
  // Only an LF without a CR before it gains one; the CR between c and d stays alone.
  EXPECT_EQ(NormalizeLineEnds("a\nb\r\nc\rd\n"), "a\r\nb\r\nc\rd\r\n");
}

TEST(MessageWriter, EmptyFieldsStillGiveTheirLines) {
  Message m;
  const std::string out = m.Bytes();
  EXPECT_THAT(out, HasSubstr("\r\nTo: \r\n"));
  EXPECT_THAT(out, HasSubstr("\r\nMessage-ID: <>\r\n"));
  EXPECT_THAT(out, HasSubstr("\r\nSubject: =?UTF-8?B?" "?=\r\n"));
  EXPECT_THAT(out, Not(HasSubstr("In-Reply-To")));
}

TEST(MessageWriter, LongSubjectIsFoldedIntoShortEncodedWords) {
  std::string subject;
  // Multi-byte characters fall at shifting positions, so a word cut in the middle of one would
  // show in the comparison with the parsed subject. The trailing space must survive too.
  for (int i = 0; i < 60; ++i) subject += "Größenänderung €" + std::to_string(i) + " ";
  Message m = SampleMessage();
  m.Subject = subject;
  const std::string out = m.Bytes();
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Subject:") || line.starts_with(" =?")) {
      // "Subject: " takes 9 characters, an encoded word at most 75, and getline leaves the CR,
      // which is the 1.
      EXPECT_LE(line.size(), 9u + 75u + 1u) << line;
    }
  }
  static const std::regex kWord(R"(=\?UTF-8\?B\?[A-Za-z0-9+/=]*\?=)");
  for (std::sregex_iterator it(out.begin(), out.end(), kWord), end; it != end; ++it) {
    EXPECT_LE(it->length(), 75);
  }
  const auto parsed = test::ParseWithGMime(out);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.subject, subject);
}

TEST(MessageWriter, OverlongAddressAndReferenceLinesAreFolded) {
  Message m = SampleMessage();
  m.To.clear();
  std::string references;
  // Addresses 0 to 9 take 30 characters and 10 to 39 take 31, so the To values alone add up to 300
  // + 930 = 1230, beyond the 998 allowed in a line.
  for (int i = 0; i < 40; ++i) {
    m.To.push_back("recipient-number-" + std::to_string(i) + "@example.com");
    references += (i ? " <" : "<") + std::string("reference-") + std::to_string(i) + "@mail.example.com>";
  }
  m.AdditionalHeaders = {{"References", references}};
  const std::string out = m.Bytes();
  std::istringstream lines(out);
  // 998 is the mail limit without the line end. The CR is still in the string here, so the check
  // allows 997 characters of text.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 998u);
  const auto parsed = test::ParseWithGMime(out);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.to, m.To);
  // Unfolding gives back the value.
  std::string unfolded = parsed.headers.at("References");
  // Only the line breaks go, as a fold keeps the space that already stood between two references.
  // The space after the colon is trimmed next.
  unfolded = std::regex_replace(unfolded, std::regex("\r\n"), "");
  EXPECT_EQ(std::string(TrimLeft(unfolded)), references);
  // A line within the limit stays unfolded.
  EXPECT_THAT(SampleMessage().Bytes(), HasSubstr("\r\nReferences: <a@example.com> <b@example.com>\r\n"));
}

// A line break inside a value would begin a new header line. Breaks are deleted, not turned into
// spaces, so "Hi" and "X-Evil: 1" close up to "HiX-Evil: 1". The text survives, but as part of its
// own field.
TEST(MessageWriter, LineBreaksInHeaderValuesAreRemoved) {
  Message m = SampleMessage();
  m.To = {"bob@example.com\r\nBcc: spy@evil.test"};
  m.Subject = "Hi\r\nX-Evil: 1";
  m.MessageId = "id@x\r\nX-Evil: 2";
  m.From = {"Ann\r\nX-Evil: 3", "ann@example.com\n"};
  m.AdditionalHeaders = {{"References", "<a@b>\r\nX-Evil: 4"}};
  m.Attachments.push_back(MakeAttachment("a", "bad\"name\r\nX-Evil: 5", "x", true, "cid\r\nX-Evil: 6"));
  m.PasswordAttachment = m.Attachments.front();
  for (const std::string& out : {m.Bytes(), m.SymmetricEncryptedBytes(), EncryptMessage(m)}) {
    EXPECT_THAT(out, Not(HasSubstr("\r\nX-Evil"))) << out;
    // This also catches a bare LF, which some readers accept as a line end.
    EXPECT_THAT(out, Not(HasSubstr("\nX-Evil")));
    EXPECT_THAT(out, Not(HasSubstr("\r\nBcc:")));
  }
  const auto parsed = test::ParseWithGMime(m.Bytes());
  ASSERT_TRUE(parsed.ok);
  EXPECT_TRUE(parsed.bcc.empty());
  EXPECT_EQ(std::count(parsed.header_names.begin(), parsed.header_names.end(), "Bcc"), 0);
  EXPECT_EQ(std::count(parsed.header_names.begin(), parsed.header_names.end(), "X-Evil"), 0);
  EXPECT_EQ(parsed.subject, "HiX-Evil: 1");
  EXPECT_EQ(parsed.from_name, "AnnX-Evil: 3");
  // One child is the body, the other the attachment; the quote in its name must come back
  // unescaped.
  ASSERT_EQ(parsed.body.children.size(), 2u);
  EXPECT_EQ(parsed.body.children[1].params.at("name"), "bad\"nameX-Evil: 5");
}

TEST(MessageWriter, AttachKeepsFilesOfTheSameNameAndReportsReadErrors) {
  const fs::path dir = fs::temp_directory_path() / ("qvx-writer-" + std::to_string(::getpid()));
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  // The temporary stream closes at the end of its statement, so the content is written out before
  // Attach reads it.
  std::ofstream(dir / "a/report.pdf") << "first";
  std::ofstream(dir / "b/report.pdf") << "second";
  Message m = SampleMessage();
  ASSERT_TRUE(m.Attach((dir / "a/report.pdf").string(), "report.pdf", "", false).ok());
  ASSERT_TRUE(m.Attach((dir / "b/report.pdf").string(), "signature.asc", "f_1", true).ok());
  const auto missing = m.Attach((dir / "c/none.pdf").string(), "none.pdf", "", false);
  EXPECT_FALSE(missing.ok());
  // The files go before the checks, so the data must already be held in the message.
  fs::remove_all(dir);

  ASSERT_EQ(m.Attachments.size(), 2u);
  EXPECT_EQ(m.Attachments[0].Filename, "report.pdf");
  EXPECT_EQ(m.Attachments[0].Data, "first");
  EXPECT_FALSE(m.Attachments[0].IsSignedAttachment);
  // Filename is the last part of the path, not the display name, and two equal ones may stand side
  // by side.
  EXPECT_EQ(m.Attachments[1].Filename, "report.pdf");
  EXPECT_EQ(m.Attachments[1].Data, "second");
  EXPECT_TRUE(m.Attachments[1].IsSignedAttachment);
  EXPECT_TRUE(m.Attachments[1].Inline);
  EXPECT_EQ(m.Attachments[1].XAttachmentId, "f_1");

  const auto parsed = test::ParseWithGMime(m.Bytes());
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.body.children.size(), 3u);
  EXPECT_EQ(parsed.body.children[1].content, "first");
  EXPECT_EQ(parsed.body.children[2].content, "second");
}

TEST(MailboxForm, NamesAndLocalParts) {
  struct Case {
    std::string name, address, expected;
  } cases[] = {
      {"", "ann@example.com", "<ann@example.com>"},
      {"Ann Example", "ann@example.com", "\"Ann Example\" <ann@example.com>"},
      {"Ann \"Q\" \\ E", "ann@example.com", "\"Ann \\\"Q\\\" \\\\ E\" <ann@example.com>"},
      {"Ann, Müller", "ann@example.com", "=?UTF-8?B?QW5uLCBNw7xsbGVy?= <ann@example.com>"},
      {"Jürgen Groß", "j@example.com", "=?UTF-8?Q?J=C3=BCrgen_Gro=C3=9F?= <j@example.com>"},
      {"", "john doe@example.com", "<\"john doe\"@example.com>"},
      {"", "a..b@example.com", "<\"a..b\"@example.com>"},
      {"", "first.last+tag@example.com", "<first.last+tag@example.com>"},
      {"", "odd@local@example.com", "<\"odd@local\"@example.com>"},
  };
  // Plain names are quoted, with quotes and backslashes escaped. Names outside ASCII become
  // encoded words, in B form for the case with a comma and in Q form for the one without. A local
  // part with a space, a double dot or an extra @ is quoted, and the last @ starts the domain.
  for (const auto& c : cases) EXPECT_EQ(FormatMailbox(c.name, c.address), c.expected) << c.name << c.address;

  Message m = SampleMessage();
  // A comma outside an encoded word would split the mailbox in two.
  m.From = {"Jürgen Groß, Dr.", "j@example.com"};
  const auto parsed = test::ParseWithGMime(m.Bytes());
  EXPECT_EQ(parsed.from_name, "Jürgen Groß, Dr.");
  EXPECT_EQ(parsed.from_address, "j@example.com");
}

TEST(MediaTypes, ByExtension) {
  // The extension keeps its letter case, the lookup ignores it, and a dot in a directory name does
  // not count.
  EXPECT_EQ(FileExtension("a/b.c/report.PDF"), ".PDF");
  EXPECT_EQ(FileExtension("dir.d/noext"), "");
  EXPECT_EQ(FileExtension("noext"), "");
  EXPECT_EQ(MediaTypeByExtension(".PDF").value_or(""), "application/pdf");
  EXPECT_EQ(MediaTypeByExtension(".txt").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(MediaTypeByExtension(".png").value_or(""), "image/png");
  EXPECT_FALSE(MediaTypeByExtension(".enc"));
  EXPECT_FALSE(MediaTypeByExtension(""));
}

// ---- read back by GMime --------------------------------------------------------------------

TEST(MessageWriterReadBack, PlainWithAttachmentsParsesAsSent) {
  Message m = SampleMessage();
  m.Subject = "Résumé";
  m.Attachments.push_back(MakeAttachment("report.pdf", "Bericht Größe.pdf", Bytes(1000)));
  m.Attachments.push_back(MakeAttachment("logo.png", "logo.png", Bytes(57, 'A'), true, "ii_abc123"));
  m.Attachments.push_back(MakeAttachment("x", "signature.asc", "sig"));
  const auto parsed = test::ParseWithGMime(m.Bytes());
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.subject, "Résumé");
  EXPECT_EQ(parsed.from_name, "Ann Example");
  EXPECT_THAT(parsed.to, ElementsAre("bob@example.com", "carl@example.com"));
  EXPECT_THAT(parsed.cc, ElementsAre("dora@example.com"));
  EXPECT_TRUE(parsed.bcc.empty());
  EXPECT_THAT(parsed.headers.at("QVX-Message-ID"), HasSubstr("q-123"));

  const auto& related = parsed.body;
  EXPECT_EQ(related.mime_type, "multipart/related");
  ASSERT_EQ(related.children.size(), 4u);
  const auto& alt = related.children[0];
  EXPECT_EQ(alt.mime_type, "multipart/alternative");
  ASSERT_EQ(alt.children.size(), 2u);
  EXPECT_EQ(alt.children[0].mime_type, "text/plain");
  EXPECT_EQ(alt.children[0].content, "Hello team = allof you");  // quoted-printable undone
  EXPECT_EQ(alt.children[1].mime_type, "text/html");
  EXPECT_EQ(alt.children[1].content, "<p>Hello <b>team</b></p>");

  EXPECT_EQ(related.children[1].mime_type, "application/pdf");
  EXPECT_EQ(related.children[1].filename, "Bericht Größe.pdf");
  EXPECT_EQ(related.children[1].disposition, "attachment");
  EXPECT_EQ(related.children[1].content, Bytes(1000));
  EXPECT_EQ(related.children[2].mime_type, "image/png");
  EXPECT_EQ(related.children[2].disposition, "inline");
  EXPECT_EQ(related.children[2].content_id, "ii_abc123");
  EXPECT_EQ(related.children[2].content, Bytes(57, 'A'));
  // The type comes from the signature name, as the file name "x" has no extension to look up.
  EXPECT_EQ(related.children[3].mime_type, "application/pgp-signature");
  EXPECT_EQ(related.children[3].content, "sig");
}

TEST(MessageWriterReadBack, InnerMimeTextParsesWithItsParts) {
  Message m = SampleMessage();
  m.Attachments.push_back(MakeAttachment("a.pdf", "Größe.pdf", Bytes(200)));
  m.Attachments.push_back(MakeAttachment("b.png", "b.png", Bytes(57), true, "ii_1"));
  const auto part = test::ParseEntityWithGMime(EncryptMessage(m));
  EXPECT_EQ(part.mime_type, "multipart/alternative");
  // body, first attachment, the empty part between two attachments, second attachment
  ASSERT_EQ(part.children.size(), 4u);
  EXPECT_EQ(part.children[0].mime_type, "text/html");
  EXPECT_EQ(part.children[0].content, "<p>Hello <b>team</b></p>\r\n\r\n");  // two empty lines follow the body
  EXPECT_EQ(part.children[1].filename, "Größe.pdf");
  EXPECT_EQ(part.children[1].content, Bytes(200));
  // Index 2 is the empty part, so the second attachment sits at 3.
  EXPECT_EQ(part.children[3].content_id, "ii_1");
  EXPECT_EQ(part.children[3].content, Bytes(57));
}

// ---- PGP/MIME opened by GnuPG --------------------------------------------------------------

class GnuPG {
 public:
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer. On
  // failure home_ is empty, which the test asserts against.
  GnuPG() {
    std::string pattern = (fs::temp_directory_path() / "qvx-gpg-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~GnuPG() {
    // The agent may still use the directory, so it is stopped first. The error_code form of
    // remove_all keeps a failed removal from throwing out of the destructor.
    Run("gpgconf --kill gpg-agent");
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // GNUPGHOME keeps the user's own keys out of the run. args goes to a shell as it stands, so
  // callers quote it themselves. Output collects in out.log inside that directory, which failed
  // checks print.
  int Run(const std::string& args) {
    const std::string cmd = "GNUPGHOME=" + home_ + " " + args + " >>" + home_ + "/out.log 2>&1";
    const int status = std::system(cmd.c_str());
    // system gives a wait status, not an exit code; a command ended by a signal counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
};

TEST(MessageWriterPgp, GnuPgDecryptsTheRenderedPayload) {
  GnuPG gpg;
  ASSERT_FALSE(gpg.home().empty());
  // Loopback mode with an empty passphrase creates the key without a prompt, which would hang an
  // unattended run.
  ASSERT_EQ(gpg.Run("gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key 'Test <t@test.example>' "
                    "default default never"),
            0)
      << ReadWhole(gpg.home() + "/out.log");

  Message m = SampleMessage();
  m.Attachments.push_back(MakeAttachment("a.pdf", "a.pdf", Bytes(300)));
  const std::string inner = EncryptMessage(m);
  std::ofstream(gpg.home() + "/inner.txt", std::ios::binary) << inner;
  ASSERT_EQ(gpg.Run("gpg --batch --trust-model always --armor -r t@test.example -o " + gpg.home() +
                    "/inner.asc --encrypt " + gpg.home() + "/inner.txt"),
            0)
      << ReadWhole(gpg.home() + "/out.log");

  m.IsEncrypted = true;
  m.EncryptedParts = ReadWhole(gpg.home() + "/inner.asc");  // LF line ends from gpg
  const std::string rendering = m.Render();
  const auto parsed = test::ParseWithGMime(rendering);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.body.mime_type, "multipart/encrypted");
  EXPECT_EQ(parsed.body.params.at("protocol"), "application/pgp-encrypted");
  ASSERT_EQ(parsed.body.children.size(), 2u);
  EXPECT_EQ(parsed.body.children[0].mime_type, "application/pgp-encrypted");
  EXPECT_EQ(parsed.body.children[0].content, "Version: 1\r\n");
  EXPECT_EQ(parsed.body.children[1].filename, "encrypted.asc");

  // What GMime took out of the second part, not the armor from gpg, is decrypted, so wrapping and
  // unwrapping are tested together.
  std::ofstream(gpg.home() + "/part.asc", std::ios::binary) << parsed.body.children[1].content;
  ASSERT_EQ(gpg.Run("gpg --batch -o " + gpg.home() + "/out.txt --decrypt " + gpg.home() + "/part.asc"), 0)
      << ReadWhole(gpg.home() + "/out.log");
  // The whole inner text must return byte for byte, with its line ends and attachment.
  EXPECT_EQ(ReadWhole(gpg.home() + "/out.txt"), inner);
}

}  // namespace
}  // namespace qvx::mime
