// The vCard address-book reader: each fixture read as Debian's python3-vobject reads it, the
// permission states of the folder, and which files count.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "platform/address_book.hpp"
#include "support/temp_home.hpp"

namespace qvx::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string FixtureDir() { return test::SourceDir() + "/tests/platform/address_book/fixtures"; }

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the independent parser makes of the file, as reply entries.
Json VobjectEntries(const std::string& path) {
  // popen hands the command to a shell, hence the quotes around the path.
  const std::string command =
      "/usr/bin/python3 " + test::SourceDir() + "/tests/platform/address_book/vobject_expect.py '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return nullptr;
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  // Exceptions are off: output that is not JSON gives a discarded value, which is not an array, so
  // the caller's ASSERT reports it just as it does the null of a failed popen.
  return Json::parse(out, nullptr, false);
}

// Uses the reply's own key names, so one comparison serves parsed people, the independent parser
// and the folder's reply. The order of people counts, the order of keys does not.
Json Entries(const std::vector<AddressBookPerson>& people) {
  Json out = Json::array();
  for (const auto& p : people) {
    out.push_back({{"first_name", p.FirstName},
                   {"last_name", p.LastName},
                   {"primary_email", p.PrimaryEmail},
                   {"uid", p.Uid},
                   {"image_base64", p.ImageBase64}});
  }
  return out;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = fs::temp_directory_path().string() + "/qvx-abook-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so the string holds the real name
    // afterwards.
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form does not throw for a file system error, which matters in a destructor.
    // Links are removed, not followed, so a link to a device leaves the device alone.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before a reader opens it.
  void Write(const std::string& name, const std::string& data) const { std::ofstream(path_ + "/" + name) << data; }

 private:
  std::string path_;
};

// extra goes in directly before END:VCARD, so it must bring its own line end; without it the two
// lines would merge and the card would not close.
std::string Card(const std::string& email, const std::string& extra = "") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Last;First;;;\r\nEMAIL:" + email + "\r\n" + extra + "END:VCARD\r\n";
}

TEST(AddressBookReader, EveryFixtureReadsAsVobjectReadsIt) {
  Json all = Json::array();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(FixtureDir())) names.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorting gives the order the folder's reply uses, which the
  // comparison with all depends on.
  std::sort(names.begin(), names.end());
  // The fixed count keeps an empty or incomplete folder from passing unnoticed; it has to change
  // along with the fixtures.
  ASSERT_EQ(names.size(), 5u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string path = FixtureDir() + "/" + name;
    const Json expected = VobjectEntries(path);
    ASSERT_TRUE(expected.is_array()) << "python3-vobject did not answer";
    // The file name is passed because uids are built from it, as in "x.vcf#1".
    EXPECT_EQ(Entries(ParseVCards(ReadAll(path), name)), expected);
    for (const auto& e : expected) all.push_back(e);
  }
  // The folder's reply: every file by name, in one approved answer.
  const Json reply = Json::parse(ReadAddressBookFolder(FixtureDir()));
  EXPECT_EQ(reply["status"], "approved");
  EXPECT_FALSE(reply.contains("exception"));
  EXPECT_EQ(reply["contacts"], all);
}

TEST(AddressBookReader, PermissionFollowsTheFolder) {
  TempFolder empty;
  const std::string file = empty.path() + "/plain";
  // This file also sits in the folder of the approved case, which must still report no contacts
  // because the name does not end in .vcf.
  std::ofstream(file) << "x";
  struct Case {
    std::string folder;
    std::string status;
    std::string exception;  // "-" when absent
  };
  // An empty folder name is declined without an exception, while a path that fails carries the
  // system's error text.
  const std::vector<Case> cases = {
      {"", "declined", "-"},
      {empty.path() + "/missing", "declined", "No such file or directory"},
      {file, "declined", "Not a directory"},
      {empty.path(), "approved", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const Json reply = Json::parse(ReadAddressBookFolder(c.folder));
    EXPECT_EQ(reply["status"], c.status);
    EXPECT_EQ(reply["contacts"], Json::array());
    EXPECT_EQ(reply.contains("exception") ? reply["exception"].get<std::string>() : "-", c.exception);
  }
  ::setenv("QVX_ADDRESS_BOOK_DIR", empty.path().c_str(), 1);
  EXPECT_EQ(Json::parse(AddressBook())["status"], "approved");
  ::unsetenv("QVX_ADDRESS_BOOK_DIR");
  // The same call changes its answer once the variable is gone, so the variable has to be read on
  // each call and not remembered.
  EXPECT_EQ(Json::parse(AddressBook())["status"], "declined");
}

TEST(AddressBookReader, OnlyRegularVcfFilesWithinTheLimitCount) {
  TempFolder dir;
  dir.Write("a.vcf", Card("a@example.test"));
  dir.Write("b.VCF", Card("b@example.test"));
  dir.Write("c.txt", Card("c@example.test"));
  // The next three names end in .vcf but are not regular files. Opening a FIFO that has no writer
  // would block the reader for good.
  ASSERT_EQ(mkfifo((dir.path() + "/fifo.vcf").c_str(), 0600), 0);
  fs::create_directory(dir.path() + "/sub.vcf");
  // The link leads to a device that never reaches an end of file, so the type of the target has to
  // be checked before reading.
  fs::create_symlink("/dev/zero", dir.path() + "/device.vcf");
  std::string big = Card("big@example.test");
  // The card in front stays complete and valid; the newlines only bring the file to one byte over
  // the limit, so size alone excludes it.
  big.resize(kMaxVCardFileSize + 1, '\n');
  dir.Write("big.vcf", big);
  const Json reply = Json::parse(ReadAddressBookFolder(dir.path()));
  std::vector<std::string> addresses;
  for (const auto& c : reply["contacts"]) addresses.push_back(c["primary_email"]);
  // b.VCF counts, so the case of the extension does not matter.
  EXPECT_EQ(addresses, (std::vector<std::string>{"a@example.test", "b@example.test"}));
}

TEST(AddressBookReader, PicturesAreInlineAndBounded) {
  const std::string small = base::Base64Encode("\x89PNG\r\n\x1a\n tiny");
  // One byte over the limit before encoding; the Base64 text itself is about a third longer.
  const std::string huge = base::Base64Encode(std::string(kMaxPhotoSize + 1, 'x'));
  struct Case {
    std::string line;
    std::string expected;
  };
  // The second row folds the value after 8 characters, and the line break with its blank must
  // vanish on reading. A link, broken Base64 and an oversized picture all give an empty string.
  const std::vector<Case> cases = {
      {"PHOTO;ENCODING=b;TYPE=PNG:" + small, small},
      {"PHOTO;ENCODING=BASE64:" + small.substr(0, 8) + "\r\n " + small.substr(8), small},
      {"PHOTO:data:image/png;base64," + small, small},
      {"PHOTO;VALUE=uri:https://example.test/p.png", ""},
      {"PHOTO;ENCODING=b:not*base64", ""},
      {"PHOTO;ENCODING=b:" + huge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    auto people = ParseVCards(Card("p@example.test", c.line + "\r\n"), "f.vcf");
    // A picture that is refused does not cost the person: the card is still returned.
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].ImageBase64, c.expected);
  }
}

TEST(AddressBookReader, TheReplyIsValidJsonWhateverTheBytes) {
  TempFolder dir;
  // The first card has the invalid bytes in its name, the second only in a NOTE, which is not
  // read. The two backslashes left in the second name are a vCard escape for one.
  dir.Write("x.vcf",
            "BEGIN:VCARD\nVERSION:3.0\nN:Bad\xff\xfe;Ann;;;\nEMAIL:bad@example.test\nEND:VCARD\n"
            "BEGIN:VCARD\nVERSION:3.0\nN:Cole;Quo\"te\\\\;;;\nNOTE:\xff\nEMAIL:q@example.test\nEND:VCARD\n");
  const Json reply = Json::parse(ReadAddressBookFolder(dir.path()), nullptr, false);
  ASSERT_TRUE(reply.is_object());
  // A name that is not text is never passed on in a mangled form: its card is left out.
  ASSERT_EQ(reply["contacts"].size(), 1u);
  EXPECT_EQ(reply["contacts"][0]["first_name"], "Quo\"te\\");
  // Numbering starts at 0 and counts cards that are left out, so the second card keeps #1 although
  // it is the only one returned.
  EXPECT_EQ(reply["contacts"][0]["uid"], "x.vcf#1");
}

// Cards of older exports in 8-bit charsets: converted when the card names its charset, left
// out when it names none or one the system does not know.
TEST(AddressBookReader, EightBitCardsAreConvertedOrLeftOut) {
  const std::string folder = test::SourceDir() + "/tests/platform/address_book/fixtures_8bit";
  const Json reply = Json::parse(ReadAddressBookFolder(folder));
  EXPECT_EQ(reply["status"], "approved");
  const Json expected = Json::parse(R"([
    {"first_name": "J\u00f6rg", "last_name": "Gr\u00fcn", "primary_email": "joerg@example.test",
     "uid": "v21_8bit.vcf#0", "image_base64": ""},
    {"first_name": "Se\u00e1n", "last_name": "O\u2019Brien", "primary_email": "sean@example.test",
     "uid": "v21_8bit.vcf#3", "image_base64": ""}
  ])");
  EXPECT_EQ(reply["contacts"], expected);
}

TEST(AddressBookReader, QuotedPrintableEdges) {
  struct Case {
    std::string lines;
    std::string last_name;
    std::string email;
  };
  // In the first row "=3d" and "=3D" both decode to "=", so either case of hex digit works. In the
  // second, "=" is followed by neither hex digits nor a line end and stays as it is. In the last,
  // the NOTE runs on through the EMAIL line, which ends in "=" itself, and so takes in N:Wrong as
  // well.
  const std::vector<Case> cases = {
      {"N;ENCODING=QUOTED-PRINTABLE:a=3db=3D;Ann;;;\r\nEMAIL:p@example.test\r\n", "a=b=", "p@example.test"},
      {"N;ENCODING=QUOTED-PRINTABLE:Tom=;Ann;;;\r\nEMAIL:p@example.test\r\n", "Tom=", "p@example.test"},
      // A soft break followed by a blank-led line keeps the blank.
      {"N;QUOTED-PRINTABLE:van=\r\n der Berg;Ann;;;\r\nEMAIL:p@example.test\r\n", "van der Berg", "p@example.test"},
      // Soft breaks in a value of a property that is not read still join its lines.
      {"NOTE;ENCODING=QUOTED-PRINTABLE:x=\r\nEMAIL:wrong@example.test=\r\nN:Wrong;;;;\r\nN:Right;Ann;;;\r\n"
       "EMAIL:p@example.test\r\n",
       "Right", "p@example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto people = ParseVCards("BEGIN:VCARD\r\nVERSION:2.1\r\n" + c.lines + "END:VCARD\r\n", "f.vcf");
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].LastName, c.last_name);
    EXPECT_EQ(people[0].PrimaryEmail, c.email);
  }
  // A dangling soft break does not swallow the card's end.
  auto two = ParseVCards(
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:One;;;;\r\nNOTE;ENCODING=QUOTED-PRINTABLE:end=\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Two;;;;\r\nEMAIL:two@example.test\r\nEND:VCARD\r\n",
      "f.vcf");
  // The card named One has no EMAIL and yields no person. Finding Two under its own name and
  // address shows that the first card closed at its END line.
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].LastName, "Two");
}

}  // namespace
}  // namespace qvx::platform
