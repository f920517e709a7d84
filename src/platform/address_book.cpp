#include "platform/address_book.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace qvx::platform {

namespace log = base::log;

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Whether the head of a line (name and parameters, up to the first ":" outside quotes) names
// the quoted-printable encoding: ENCODING=QUOTED-PRINTABLE, or the bare older form.
bool HeadIsQuotedPrintable(std::string_view line) {
  bool quoted = false;
  std::size_t end = 0;
  while (end < line.size() && (quoted || line[end] != ':')) {
    if (line[end] == '"') quoted = !quoted;
    ++end;
  }
  const std::string head = Upper(line.substr(0, end));
  for (std::size_t at = head.find("QUOTED-PRINTABLE"); at != std::string::npos;
       at = head.find("QUOTED-PRINTABLE", at + 1)) {
    const char before = at > 0 ? head[at - 1] : '\0';
    const std::size_t after = at + 16;
    if ((before == ';' || before == '=' || before == ',') &&
        (after == head.size() || head[after] == ';' || head[after] == ',')) {
      return true;
    }
  }
  return false;
}

// Logical lines: CRLF or LF line ends, a line that starts with a blank or a tab continues the
// one before it (the blank itself is dropped). A quoted-printable value that ends with "="
// (a soft line break) goes on with the next line as it stands, whatever that line looks like;
// the "=" stays for the decoding to drop. An empty line or the card's end stops it.
std::vector<std::string> UnfoldLines(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string> lines;
  bool soft_break = false;  // the last logical line is quoted-printable and ends with "="
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (soft_break && !line.empty() && !EqualsNoCase(line, "END:VCARD")) {
      lines.back().append("\n").append(line);
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
      lines.back().append(line.substr(1));
    } else if (!line.empty()) {
      lines.emplace_back(line);
    }
    soft_break = !line.empty() && !lines.empty() && lines.back().back() == '=' && HeadIsQuotedPrintable(lines.back());
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

struct Property {
  std::string name;  // upper case, without the group
  std::vector<std::pair<std::string, std::string>> params;  // name upper case, value unquoted
  std::string value;  // raw, escapes still in place

  // The comma-separated values of every parameter of that name.
  std::vector<std::string> ParamValues(std::string_view param) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : params) {
      if (n != param) continue;
      std::size_t start = 0;
      while (true) {
        auto comma = v.find(',', start);
        out.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    return out;
  }
  bool HasParamValue(std::string_view param, std::string_view value) const {
    for (const auto& v : ParamValues(param)) {
      if (EqualsNoCase(v, value)) return true;
    }
    return false;
  }
  bool IsQuotedPrintable() const {
    return HasParamValue("ENCODING", "QUOTED-PRINTABLE") || HasParamValue("TYPE", "QUOTED-PRINTABLE");
  }
};

// Quoted-printable: "=" and two hex digits a byte, "=" at a line's end a soft line break
// (dropped with the line end); anything else stays as it is.
std::string DecodeQuotedPrintable(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
    } else if (i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
    } else if (i + 1 == s.size()) {
      // a soft break at the very end of the value
    } else if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back('=');
    }
  }
  return out;
}

// Bytes in `charset` as UTF-8; nullopt for a charset the system does not know or bytes that
// do not belong to it.
std::optional<std::string> ConvertToUtf8(const std::string& charset, const std::string& bytes) {
  if (EqualsNoCase(charset, "UTF-8") || EqualsNoCase(charset, "UTF8")) return bytes;
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string in = bytes;
  char* in_ptr = in.data();
  std::size_t in_left = in.size();
  char buf[1024];
  bool ok = true;
  while (in_left > 0) {
    char* out_ptr = buf;
    std::size_t out_left = sizeof buf;
    const std::size_t n = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    out.append(buf, sizeof buf - out_left);
    if (n == static_cast<std::size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  if (ok) {
    char* out_ptr = buf;
    std::size_t out_left = sizeof buf;
    ok = ::iconv(cd, nullptr, nullptr, &out_ptr, &out_left) != static_cast<std::size_t>(-1);
    out.append(buf, sizeof buf - out_left);
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

// The value's text as UTF-8, escapes still in place: quoted-printable decoded and a CHARSET
// converted. nullopt, with the reason, when it cannot be read as text.
std::optional<std::string> TextValue(const Property& p, std::string& reason) {
  std::string bytes = p.IsQuotedPrintable() ? DecodeQuotedPrintable(p.value) : p.value;
  const auto charsets = p.ParamValues("CHARSET");
  if (!charsets.empty()) {
    auto text = ConvertToUtf8(charsets.front(), bytes);
    if (!text) {
      reason = p.name + " is not text in charset " + charsets.front();
      return std::nullopt;
    }
    bytes = std::move(*text);
  }
  if (base::ToValidUtf8(bytes) != bytes) {
    reason = p.name + " is not UTF-8 text";
    return std::nullopt;
  }
  return bytes;
}

// [group "."] name *(";" param) ":" value; parameter values may be quoted. A parameter
// without "=" (the older bare form, "EMAIL;PREF:...") counts as a TYPE value.
std::optional<Property> ParseLine(const std::string& line) {
  Property p;
  std::size_t i = 0;
  while (i < line.size() && line[i] != ';' && line[i] != ':') ++i;
  if (i == line.size()) return std::nullopt;
  std::string name = line.substr(0, i);
  if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  p.name = Upper(name);
  while (i < line.size() && line[i] == ';') {
    ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != '=' && line[i] != ';' && line[i] != ':') ++i;
    std::string pname = Upper(line.substr(start, i - start));
    if (i < line.size() && line[i] == '=') {
      ++i;
      std::string value;
      while (i < line.size() && line[i] != ';' && line[i] != ':') {
        if (line[i] == '"') {
          auto close = line.find('"', i + 1);
          if (close == std::string::npos) return std::nullopt;
          value.append(line, i + 1, close - i - 1);
          i = close + 1;
        } else {
          value.push_back(line[i++]);
        }
      }
      p.params.emplace_back(std::move(pname), std::move(value));
    } else if (!pname.empty()) {
      p.params.emplace_back("TYPE", std::move(pname));
    }
  }
  if (i >= line.size() || line[i] != ':') return std::nullopt;
  p.value = line.substr(i + 1);
  return p;
}

// Text value escapes: \n or \N a line break, \, \; and \\ the character itself.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char next = s[++i];
    if (next == 'n' || next == 'N') {
      out.push_back('\n');
    } else if (next == ',' || next == ';' || next == '\\' || next == ':') {
      out.push_back(next);
    } else {
      out.push_back('\\');
      out.push_back(next);
    }
  }
  return out;
}

// The components of a structured value, split at every ";" that is not escaped.
std::vector<std::string> Components(std::string_view s) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.back().push_back(s[i]);
      out.back().push_back(s[++i]);
    } else if (s[i] == ';') {
      out.emplace_back();
    } else {
      out.back().push_back(s[i]);
    }
  }
  for (auto& c : out) c = Unescape(c);
  return out;
}

std::string WithoutBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string out(s);
  out.erase(std::remove_if(out.begin(), out.end(), blank), out.end());
  return out;
}

// An inline picture: ENCODING=b (or BASE64) or a base64 data: address. Pictures given by a
// link are never fetched; pictures over the size limit are left out.
std::string InlinePhoto(const Property& p) {
  std::string_view data;
  if (p.HasParamValue("ENCODING", "b") || p.HasParamValue("ENCODING", "base64") || p.HasParamValue("TYPE", "base64")) {
    data = p.value;
  } else if (StartsWithNoCase(p.value, "data:")) {
    auto comma = p.value.find(',');
    if (comma == std::string::npos) return "";
    std::string_view header = std::string_view(p.value).substr(5, comma - 5);
    if (header.size() < 7 || !EqualsNoCase(header.substr(header.size() - 7), ";base64")) return "";
    data = std::string_view(p.value).substr(comma + 1);
  } else {
    return "";
  }
  const std::string text = WithoutBlanks(data);
  if (text.size() / 4 * 3 > kMaxPhotoSize + 3) return "";
  auto bytes = base::Base64Decode(text);
  if (!bytes || bytes->empty() || bytes->size() > kMaxPhotoSize) return "";
  return base::Base64Encode(*bytes);
}

struct Email {
  std::string address;
  long pref = std::numeric_limits<long>::max();  // PREF=n (4.0)
  bool type_pref = false;                         // TYPE=pref (3.0)
};

// The preferred address: the lowest PREF, else the first marked TYPE=pref, else the first.
std::string PrimaryEmail(const std::vector<Email>& emails) {
  const Email* best = nullptr;
  for (const auto& e : emails) {
    if (e.pref != std::numeric_limits<long>::max() && (!best || e.pref < best->pref)) best = &e;
  }
  if (!best) {
    for (const auto& e : emails) {
      if (e.type_pref) {
        best = &e;
        break;
      }
    }
  }
  if (!best && !emails.empty()) best = &emails.front();
  return best ? best->address : "";
}

long PrefOf(const Property& p) {
  for (const auto& v : p.ParamValues("PREF")) {
    try {
      std::size_t used = 0;
      long n = std::stol(v, &used);
      if (used == v.size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::numeric_limits<long>::max();
}

struct Card {
  std::optional<std::vector<std::string>> n;
  std::optional<std::string> fn;
  std::vector<Email> emails;
  std::optional<std::string> uid;
  std::string photo;

  std::string unreadable;  // why the card cannot be read; "" when it can

  void Take(const Property& p) {
    const bool text = p.name == "N" || p.name == "FN" || p.name == "EMAIL" || p.name == "UID";
    if (!text) {
      if (p.name == "PHOTO" && photo.empty()) photo = InlinePhoto(p);
      return;
    }
    if (p.name == "N" && n) return;
    if (p.name == "FN" && fn) return;
    if (p.name == "UID" && uid) return;
    std::string reason;
    auto value = TextValue(p, reason);
    if (!value) {
      if (unreadable.empty()) unreadable = reason;
      return;
    }
    if (p.name == "N") {
      n = Components(*value);
    } else if (p.name == "FN") {
      fn = Unescape(*value);
    } else if (p.name == "EMAIL") {
      Email e{Unescape(*value), PrefOf(p), p.HasParamValue("TYPE", "pref")};
      if (!e.address.empty()) emails.push_back(std::move(e));
    } else {
      uid = Unescape(*value);
    }
  }

  AddressBookPerson Person(const std::string& file_name, std::size_t index) const {
    AddressBookPerson out;
    if (n) {
      // N: family; given; additional; prefixes; suffixes.
      const auto part = [&](std::size_t i) { return i < n->size() ? (*n)[i] : std::string(); };
      const std::string family = part(0);
      const std::string middle = part(2);
      out.FirstName = part(1);
      out.LastName = family.empty() ? middle : (middle.empty() ? family : middle + " " + family);
    } else if (fn) {
      out.FirstName = *fn;
    }
    out.PrimaryEmail = PrimaryEmail(emails);
    out.Uid = uid && !uid->empty() ? *uid : file_name + "#" + std::to_string(index);
    out.ImageBase64 = photo;
    return out;
  }
};

// Every card of the text, those without an address included (their address is "").
std::vector<AddressBookPerson> ParseAllCards(std::string_view text, const std::string& file_name) {
  std::vector<AddressBookPerson> people;
  std::optional<Card> card;
  int depth = 0;
  std::size_t index = 0;
  for (const auto& line : UnfoldLines(text)) {
    auto p = ParseLine(line);
    if (!p) continue;
    if (p->name == "BEGIN" && EqualsNoCase(p->value, "VCARD")) {
      if (depth++ == 0) card.emplace();
      continue;
    }
    if (p->name == "END" && EqualsNoCase(p->value, "VCARD")) {
      if (depth > 0 && --depth == 0 && card) {
        // A name or an address that cannot be read is never passed on in another form.
        if (card->unreadable.empty()) {
          people.push_back(card->Person(file_name, index));
        } else {
          log::Error("address book card left out:", file_name + "#" + std::to_string(index), card->unreadable);
        }
        ++index;
        card.reset();
      }
      continue;
    }
    if (depth == 1 && card) card->Take(*p);
  }
  return people;
}

bool IsVCardName(const std::string& name) {
  return name.size() > 4 && name[0] != '.' && EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".vcf");
}

// The content of a regular file of at most the size limit; nothing for FIFOs, devices,
// folders and larger files (opened without blocking, checked on the open descriptor).
std::optional<std::string> ReadCardFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log::Error("address book file not readable", path, std::generic_category().message(errno));
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxVCardFileSize) {
    std::string data;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() <= kMaxVCardFileSize) data.append(buf, n);
    if (n == 0 && data.size() <= kMaxVCardFileSize) out = std::move(data);
  } else {
    log::Info("address book file left out", path);
  }
  ::close(fd);
  return out;
}

nlohmann::ordered_json Declined(const std::optional<std::string>& exception) {
  nlohmann::ordered_json j;
  j["status"] = "declined";
  j["contacts"] = nlohmann::ordered_json::array();
  if (exception) j["exception"] = *exception;
  return j;
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string AddressBookDir() { return base::Setting("QVX_ADDRESS_BOOK_DIR", ""); }

std::string AddressBook() { return ReadAddressBookFolder(AddressBookDir()); }

std::vector<AddressBookPerson> ParseVCards(std::string_view text, const std::string& file_name) {
  auto people = ParseAllCards(text, file_name);
  std::erase_if(people, [](const AddressBookPerson& p) { return p.PrimaryEmail.empty(); });
  return people;
}

std::string ReadAddressBookFolder(const std::string& folder) {
  log::Info("fetching addressbook contacts");
  if (folder.empty()) {
    log::Info("contact permission denied");
    return Dump(Declined(std::nullopt));
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    const std::string reason = std::generic_category().message(errno);
    log::Error("sharedAddressBook read error", reason);
    return Dump(Declined(reason));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (IsVCardName(name)) names.push_back(std::move(name));
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) {
    const std::string reason = std::generic_category().message(read_error);
    log::Error("sharedAddressBook read error", reason);
    return Dump(Declined(reason));
  }
  std::sort(names.begin(), names.end());
  log::Info("contact permission approved");

  nlohmann::ordered_json out;
  out["status"] = "approved";
  out["contacts"] = nlohmann::ordered_json::array();
  int counter = 0;
  for (const auto& name : names) {
    auto text = ReadCardFile(folder + "/" + name);
    if (!text) continue;
    for (const auto& p : ParseAllCards(*text, name)) {
      const int n = counter++;
      log::Debug("serial start:", n);
      log::Debug("first:", p.FirstName, "last:", p.LastName, "emailAddress:", p.PrimaryEmail, "uid:", p.Uid);
      if (p.PrimaryEmail.empty()) {
        log::Debug("emailAddress is missing");
      } else {
        log::Debug("emailAddress is present");
        if (!p.ImageBase64.empty()) log::Debug(p.PrimaryEmail, "has image");
        out["contacts"].push_back({{"first_name", p.FirstName},
                                   {"last_name", p.LastName},
                                   {"primary_email", p.PrimaryEmail},
                                   {"uid", p.Uid},
                                   {"image_base64", p.ImageBase64}});
        log::Debug("contact object added", n);
      }
      log::Debug("serial end:", n);
    }
  }
  return Dump(out);
}

}  // namespace qvx::platform
