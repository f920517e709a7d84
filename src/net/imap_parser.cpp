/*
 * Turns one complete server response into a Response, and its values into typed results such as
 * mailboxes, envelopes, body structures and messages; in the other direction it builds command
 * text, search keys, dates and number sets. ParseResponse drives a Tokenizer over the wire text
 * and yields either a status with its code or a name with a tree of Value nodes, which the Parse
 * functions then read by position. AnnouncedLiteral serves the step before that, telling a line
 * reader how many literal bytes follow, so that ParseResponse can be given the whole response at
 * once. Nothing here does I/O or keeps state between calls. Broken syntax gives a protocol error,
 * while absent optional fields come out empty or zero.
 */
#include "net/imap_parser.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

namespace qvx::net::imap {

using base::MakeError;
using base::Result;

namespace {

// Used both ways: the formatters index it with tm_mon (0 to 11), and ParseInternalDate compares
// names without regard to case and adds 1 to the index.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The comparison is exact, so callers upper-case the word first.
bool IsStatusWord(std::string_view w) {
  return w == "OK" || w == "NO" || w == "BAD" || w == "BYE" || w == "PREAUTH";
}

// Quotes at most 120 bytes of the response, with CR and LF blanked so that the error text stays on
// one line.
base::Error Malformed(std::string_view what, std::string_view wire) {
  std::string sample(wire.substr(0, 120));
  for (char& c : sample)
    if (c == '\r' || c == '\n') c = ' ';
  return MakeError("malformed IMAP response (" + std::string(what) + "): " + sample, base::ErrorKind::kProtocol);
}

// A cursor over text it does not own: the viewed string must outlive the Tokenizer and the views
// that Word() and Rest() return. Values copy their text, so they may be kept longer.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpaces() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  std::string_view Rest() const { return s_.substr(std::min(pos_, s_.size())); }
  std::size_t pos() const { return pos_; }
  void Advance(std::size_t n) { pos_ = std::min(s_.size(), pos_ + n); }

  // A bare word up to the next blank (for tags and response names).
  std::string_view Word() {
    // Leading blanks are not skipped, so a response that starts with a space, or an empty one,
    // yields an empty word; ParseResponse reports that as a missing tag.
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != ' ') ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Reads one value and leaves the cursor just after it. The first character picks the form: a
  // list, a quoted string, a literal, or else an atom.
  Result<Value> Next(int depth = 0) {
    // Each open parenthesis costs one level of recursion, so the server's nesting must be bounded
    // to protect the stack. A value inside 64 lists is accepted, inside 65 refused.
    // ParseBodyStructure recurses over the same tree and relies on this bound too.
    if (depth > 64) return MakeError("IMAP response nested too deeply", base::ErrorKind::kProtocol);
    SkipSpaces();
    if (AtEnd()) return MakeError("unexpected end of IMAP response", base::ErrorKind::kProtocol);
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      Value list;
      list.type = Value::Type::kList;
      for (;;) {
        SkipSpaces();
        if (AtEnd()) return MakeError("unterminated list in IMAP response", base::ErrorKind::kProtocol);
        if (s_[pos_] == ')') {
          ++pos_;
          return list;
        }
        auto item = Next(depth + 1);
        if (!item) return item;
        list.list.push_back(std::move(*item));
      }
    }
    if (c == '"') return Quoted();
    if (c == '{') return Literal();
    // The list loop above consumes its own closing parentheses, so one seen here has no matching
    // opener.
    if (c == ')') return MakeError("unexpected ')' in IMAP response", base::ErrorKind::kProtocol);
    return Atom();
  }

  // Values up to the end of the response.
  Result<std::vector<Value>> All() {
    // One bad value fails the whole call; the values read before it are dropped.
    std::vector<Value> values;
    for (;;) {
      SkipSpaces();
      if (AtEnd()) return values;
      auto v = Next();
      if (!v) return v.error();
      values.push_back(std::move(*v));
    }
  }

 private:
  Result<Value> Quoted() {
    ++pos_;
    Value v;
    v.type = Value::Type::kString;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return v;
      // A backslash makes the next character plain text, whichever it is, so an escaped quote does
      // not end the string.
      if (c == '\\' && pos_ < s_.size()) c = s_[pos_++];
      v.text.push_back(c);
    }
    return MakeError("unterminated quoted string in IMAP response", base::ErrorKind::kProtocol);
  }

  // Reads "{5}", CR LF, then exactly 5 bytes. The bytes are taken by count and never scanned, so
  // quotes, parentheses and line breaks inside them have no meaning.
  Result<Value> Literal() {
    std::size_t close = s_.find('}', pos_);
    if (close == std::string_view::npos) return MakeError("bad literal in IMAP response", base::ErrorKind::kProtocol);
    std::string_view digits = s_.substr(pos_ + 1, close - pos_ - 1);
    // The "{5+}" form has the same layout and is read alike.
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // All the characters between the braces must be digits: an empty count, trailing characters or
    // a number beyond 64 bits is refused.
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty())
      return MakeError("bad literal size in IMAP response", base::ErrorKind::kProtocol);
    std::size_t start = close + 1;
    if (s_.substr(start, 2) != "\r\n") return MakeError("bad literal in IMAP response", base::ErrorKind::kProtocol);
    start += 2;
    // The CR LF check above proves that start is within the text, so the subtraction cannot wrap.
    // Comparing this way round also avoids adding a huge n to start.
    if (n > s_.size() - start) return MakeError("short literal in IMAP response", base::ErrorKind::kProtocol);
    Value v;
    v.type = Value::Type::kString;
    v.text.assign(s_.substr(start, n));
    pos_ = start + n;
    return v;
  }

  Result<Value> Atom() {
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\r' || c == '\n') break;
      // Blanks and parentheses inside brackets do not end the atom, and nested brackets are
      // counted. The scan stops on the matching ']', which the increment below steps over; a
      // suffix such as "<0>" then still joins the same atom.
      if (c == '[') {  // a section: "BODY[HEADER.FIELDS (SUBJECT)]" is one atom
        int depth = 0;
        while (pos_ < s_.size()) {
          if (s_[pos_] == '[') ++depth;
          if (s_[pos_] == ']' && --depth == 0) break;
          ++pos_;
        }
        if (pos_ >= s_.size()) return MakeError("unterminated section in IMAP response", base::ErrorKind::kProtocol);
      }
      ++pos_;
    }
    // Next() has already dealt with the other delimiters, so this happens on a bare CR or LF.
    // Returning an empty atom instead would leave the cursor in place and make All() loop forever.
    if (pos_ == start) return MakeError("unexpected character in IMAP response", base::ErrorKind::kProtocol);
    Value v;
    v.text.assign(s_.substr(start, pos_ - start));
    // Only an unquoted NIL, in any case, means "no value"; a quoted "NIL" comes through Quoted()
    // and stays a string.
    v.type = (v.text.size() == 3 && base::ToUpper(v.text) == "NIL") ? Value::Type::kNil : Value::Type::kAtom;
    if (v.IsNil()) v.text.clear();
    return v;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Declared early because ParseCodeArgs needs it before its definition.
std::optional<std::uint32_t> ToNumber(std::string_view s);

// The largest number of UIDs a COPYUID set may stand for; a larger one is not believed.
constexpr std::size_t kMaxCopyUids = 1u << 20;

// The arguments of the response codes the client acts on, into their typed fields.
void ParseCodeArgs(StatusResponse& status) {
  // ParseStatusTail has already upper-cased the code. Arguments that cannot be read leave their
  // typed field unset and are no error, because the response's outcome does not depend on them.
  const std::string& code = status.Code;
  if (code == "UIDVALIDITY") {
    status.UidValidity = ToNumber(status.CodeArgs);
  } else if (code == "CAPABILITY") {
    std::vector<std::string> names;
    for (const auto& n : base::Split(status.CodeArgs, " ")) {
      if (!n.empty()) names.push_back(n);
    }
    status.Capabilities = ParseCapabilities(names);
  } else if (code == "COPYUID" || code == "APPENDUID") {
    auto words = base::Split(status.CodeArgs, " ");
    // Doubled blanks split into empty words, which would upset the word counts checked below.
    words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
    if (code == "APPENDUID") {
      if (words.size() != 2) return;
      auto validity = ToNumber(words[0]);
      auto uid = ToNumber(words[1]);
      if (validity && uid && *validity && *uid) status.AppendUid = AppendResult{*validity, *uid};
      return;
    }
    if (words.size() != 3) return;
    auto validity = ToNumber(words[0]);
    auto source = ExpandUidSet(words[1], kMaxCopyUids);
    auto destination = ExpandUidSet(words[2], kMaxCopyUids);
    // The two sets pair up by position, so their sizes must agree. "7 1:3 11:13" gives validity 7,
    // source 1, 2, 3 and destination 11, 12, 13; with "11:12" at the end the code is ignored.
    if (!validity || *validity == 0 || !source || !destination || source->size() != destination->size()) return;
    status.CopyUid = CopyUid{*validity, std::move(*source), std::move(*destination)};
  }
}

// "[CODE args] text" after a status word.
void ParseStatusTail(Tokenizer& t, StatusResponse& status) {
  // Without a leading '[' the whole rest becomes Text, and Code stays empty.
  t.SkipSpaces();
  std::string_view rest = t.Rest();
  if (!rest.empty() && rest[0] == '[') {
    // Depth is counted so that brackets inside the arguments do not end the code early.
    int depth = 0;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
      if (rest[i] == '[') ++depth;
      if (rest[i] == ']' && --depth == 0) break;
    }
    // For "[UIDNEXT 12] ok" the closing bracket is at i = 11, so the 10 characters from index 1
    // are "UIDNEXT 12". When no bracket closes, everything after the '[' is taken as the code and
    // Text ends up empty.
    std::string_view code = rest.substr(1, (i < rest.size() ? i : rest.size()) - 1);
    std::size_t space = code.find(' ');
    status.Code = base::ToUpper(code.substr(0, space));
    if (space != std::string_view::npos) status.CodeArgs.assign(code.substr(space + 1));
    ParseCodeArgs(status);
    rest = i < rest.size() ? rest.substr(i + 1) : std::string_view();
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  }
  status.Text.assign(rest);
}

// NIL and an empty string both come out empty, so callers cannot tell them apart; a list where a
// string belongs is treated the same way.
std::string NString(const Value& v) { return v.IsNil() || v.IsList() ? std::string() : v.text; }

std::vector<Address> ParseAddresses(const Value& v) {
  std::vector<Address> out;
  if (!v.IsList()) return out;
  for (const Value& a : v.list) {
    // An entry that is not a list of at least four fields is skipped and the rest are kept. Group
    // markers, which carry NIL for the host, pass through with an empty fourth field.
    if (!a.IsList() || a.list.size() < 4) continue;
    out.push_back({NString(a.list[0]), NString(a.list[1]), NString(a.list[2]), NString(a.list[3])});
  }
  return out;
}

std::map<std::string, std::string> ParseParams(const Value& v) {
  std::map<std::string, std::string> out;
  if (!v.IsList()) return out;
  // Names and values alternate in one flat list. A last name without a value is dropped, names are
  // lower-cased for lookup, and of two equal names the later one wins.
  for (std::size_t i = 0; i + 1 < v.list.size(); i += 2) out[base::ToLower(v.list[i].Text())] = NString(v.list[i + 1]);
  return out;
}

void ParseDisposition(const Value& v, BodyStructure& b) {
  if (v.IsList() && !v.list.empty()) {
    b.Disposition = base::ToLower(v.list[0].Text());
    // The parameters are a nested list in second place; NIL there leaves the map empty.
    if (v.list.size() > 1) b.DispositionParams = ParseParams(v.list[1]);
  } else if (!v.IsNil() && !v.IsList()) {
    b.Disposition = base::ToLower(v.text);  // some servers send a bare string
  }
}

// The field may be one string or a list of them; both end up in the same vector, and NIL adds
// nothing.
void ParseLanguage(const Value& v, BodyStructure& b) {
  if (v.IsList()) {
    for (const Value& l : v.list) b.Language.push_back(l.Text());
  } else if (!v.IsNil() && !v.text.empty()) {
    b.Language.push_back(v.text);
  }
}

// Strict on purpose: the whole text must be decimal digits that fit 32 bits. "12a", "-1", an empty
// string and "4294967296" all give nullopt, which callers use to tell numbers from names.
std::optional<std::uint32_t> ToNumber(std::string_view s) {
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// --- modified UTF-7 ---------------------------------------------------------------------

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The inverse of kB64; -1 marks a character outside the alphabet, the padding sign "=" included.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Next code point of UTF-8 text; invalid bytes come out as U+FFFD.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  // Needs i < s.size() and moves i forward by at least one byte, so the caller's loop ends on
  // damaged text too.
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4. A
  // continuation byte in first place gives 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shift leaves the payload bits of the lead byte: mask 0x1F for 2 bytes, 0x0F for 3, 0x07
  // for 4. For C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      // Only the lead byte is given up. The byte that broke the sequence is looked at again on its
      // own, as it may be a plain character.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

// Takes a whole code point; DecodeMailboxName joins surrogate pairs before calling it.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// --- values and responses -----------------------------------------------------------------

const std::string& Value::Text() const {
  // The result is a reference, so NIL and lists need an empty string that outlives the call.
  static const std::string kEmpty;
  return type == Type::kAtom || type == Type::kString ? text : kEmpty;
}

std::optional<std::uint32_t> Value::Number() const {
  // A quoted "12" is a string, not a number, and gives nullopt.
  if (type != Type::kAtom) return std::nullopt;
  return ToNumber(text);
}

// Given the response's first line and the line just read (the same one at the start), both without
// CR LF, tells how many literal bytes follow. The size is returned as announced; no limit is
// applied here.
std::optional<std::uint64_t> AnnouncedLiteral(std::string_view first_line, std::string_view line) {
  if (first_line.empty() || first_line[0] == '+') return std::nullopt;
  Tokenizer t(first_line);
  t.Word();
  t.SkipSpaces();
  // Status and continuation lines end in free text, which may look like a literal: after "* OK see
  // {5}" no bytes follow, and a reader that waited for them would stall.
  if (IsStatusWord(base::ToUpper(t.Word()))) return std::nullopt;
  if (line.size() < 3 || line.back() != '}') return std::nullopt;
  // The last '{' counts, since the announcement ends the line; earlier ones may stand inside
  // quoted text.
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Expects the whole response with its literals in place but without the final CR LF, which Atom()
// would refuse. A tagged response must carry a status; an untagged one may carry a status or data.
Result<Response> ParseResponse(std::string_view wire) {
  Response r;
  Tokenizer t(wire);
  std::string_view tag = t.Word();
  if (tag.empty()) return Malformed("no tag", wire);
  if (tag == "+") {
    r.kind = Response::Kind::kContinuation;
    r.tag = "+";
    t.SkipSpaces();
    r.text.assign(t.Rest());
    return r;
  }
  r.tag.assign(tag);
  r.kind = tag == "*" ? Response::Kind::kUntagged : Response::Kind::kTagged;
  t.SkipSpaces();
  std::string word = base::ToUpper(t.Word());
  if (IsStatusWord(word)) {
    StatusResponse status;
    status.Tag = r.tag;
    status.Type = word;
    ParseStatusTail(t, status);
    r.status = std::move(status);
    return r;
  }
  if (r.kind == Response::Kind::kTagged) return Malformed("tagged response without status", wire);
  // The number comes before the name: "* 5 EXISTS" gives number 5 and name EXISTS, with no values.
  if (auto n = ToNumber(word)) {  // "* 5 EXISTS", "* 3 FETCH (...)"
    r.number = *n;
    t.SkipSpaces();
    word = base::ToUpper(t.Word());
  }
  if (word.empty()) return Malformed("no response name", wire);
  r.name = std::move(word);
  if (r.name == "CAPABILITY" || r.name == "SEARCH" || r.name == "ENABLED") {
    // Plain words; capability names may hold characters no other rule allows.
    for (;;) {
      t.SkipSpaces();
      if (t.AtEnd()) break;
      Value v;
      // Marked as atoms so that Number() works on the results of a SEARCH.
      v.type = Value::Type::kAtom;
      v.text.assign(t.Word());
      r.values.push_back(std::move(v));
    }
    return r;
  }
  auto values = t.All();
  if (!values) return Malformed(values.error().message, wire);
  r.values = std::move(*values);
  return r;
}

// Order and letter case are kept as sent; anything but a list gives no flags.
std::vector<std::string> ParseFlags(const Value& list) {
  std::vector<std::string> flags;
  if (!list.IsList()) return flags;
  for (const Value& f : list.list) flags.push_back(f.Text());
  return flags;
}

// No mailbox name may hold a NUL (RFC 3501 forbids it in strings; a literal or modified
// UTF-7 could still carry one): such a name would be cut short wherever it is stored or shown.
static bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool ServerCapabilities::Has(std::string_view name) const {
  // Only the wanted name is upper-cased, so Names must already be upper case, as ParseCapabilities
  // makes them.
  const std::string wanted = base::ToUpper(name);
  return std::find(Names.begin(), Names.end(), wanted) != Names.end();
}

ServerCapabilities ParseCapabilities(const std::vector<std::string>& names) {
  ServerCapabilities c;
  for (const auto& n : names) c.Names.push_back(base::ToUpper(n));
  // Has() searches Names, so the names are filled in first. IMAP4rev2 includes the next four
  // extensions, and a server may leave them unlisted; the remaining fields need their own name to
  // be present.
  c.Imap4rev2 = c.Has("IMAP4REV2");
  c.Idle = c.Imap4rev2 || c.Has("IDLE");
  c.Move = c.Imap4rev2 || c.Has("MOVE");
  c.UidPlus = c.Imap4rev2 || c.Has("UIDPLUS");
  c.Namespace = c.Imap4rev2 || c.Has("NAMESPACE");
  c.LiteralPlus = c.Has("LITERAL+");
  c.SaslIr = c.Has("SASL-IR");
  c.StartTls = c.Has("STARTTLS");
  c.LoginDisabled = c.Has("LOGINDISABLED");
  return c;
}

// Keeps the order of the pieces and any duplicates. "*" and 0 are refused because the result must
// be actual UIDs, and one bad piece refuses the whole set.
std::optional<std::vector<std::uint32_t>> ExpandUidSet(std::string_view set, std::size_t max_count) {
  std::vector<std::uint32_t> out;
  if (set.empty()) return std::nullopt;
  for (const auto& piece : base::Split(std::string(set), ",")) {
    const std::size_t colon = piece.find(':');
    auto from = ToNumber(std::string_view(piece).substr(0, colon));
    auto to = colon == std::string::npos ? from : ToNumber(std::string_view(piece).substr(colon + 1));
    if (!from || !to || *from == 0 || *to == 0) return std::nullopt;
    // A range may be written backwards: "5:3" gives 3, 4, 5.
    const std::uint32_t low = std::min(*from, *to), high = std::max(*from, *to);
    // Checked before anything is added, since a few characters can stand for billions of numbers:
    // "1:4294967295" would otherwise fill about 16 GiB.
    if (high - low >= max_count || out.size() + (high - low) + 1 > max_count) return std::nullopt;
    // The counter is 64 bits wide because a 32-bit one would wrap to 0 after 4294967295 and never
    // pass high.
    for (std::uint64_t n = low; n <= high; ++n) out.push_back(static_cast<std::uint32_t>(n));
  }
  return out;
}

Result<Namespaces> ParseNamespace(const std::vector<Value>& values) {
  if (values.size() < 3) return MakeError("malformed NAMESPACE response", base::ErrorKind::kProtocol);
  Namespaces out;
  // The order of the pointers is the order on the wire: personal, other users', shared.
  std::vector<NamespaceEntry>* kinds[] = {&out.Personal, &out.OtherUsers, &out.Shared};
  for (std::size_t k = 0; k < 3; ++k) {
    const Value& v = values[k];
    if (v.IsNil()) continue;
    if (!v.IsList()) return MakeError("malformed NAMESPACE response", base::ErrorKind::kProtocol);
    for (const Value& entry : v.list) {
      // An entry needs a prefix and a delimiter; further elements are extension data and are
      // ignored. In contrast to addresses, one bad entry fails the whole response.
      if (!entry.IsList() || entry.list.size() < 2 || entry.list[0].IsList() || entry.list[1].IsList())
        return MakeError("malformed NAMESPACE response", base::ErrorKind::kProtocol);
      NamespaceEntry e;
      const std::string raw = NString(entry.list[0]);
      auto decoded = DecodeMailboxName(raw);
      // A prefix that is not valid modified UTF-7 is kept as sent.
      e.Prefix = decoded ? *decoded : raw;
      e.Delimiter = NString(entry.list[1]);
      kinds[k]->push_back(std::move(e));
    }
  }
  return out;
}

Result<MailboxInfo> ParseMailboxInfo(const std::vector<Value>& values) {
  // The three values are the attribute list, the hierarchy delimiter (NIL when there is none) and
  // the name.
  if (values.size() < 3 || !values[0].IsList()) return MakeError("malformed LIST response", base::ErrorKind::kProtocol);
  MailboxInfo info;
  info.Attributes = ParseFlags(values[0]);
  info.Delimiter = NString(values[1]);
  std::string raw = NString(values[2]);
  // INBOX is the one name that is the same in any case, so it gets a single spelling here; other
  // names keep theirs.
  if (base::ToUpper(raw) == "INBOX") raw = "INBOX";
  auto decoded = DecodeMailboxName(raw);
  info.Name = decoded ? *decoded : raw;  // a server that sends raw UTF-8: keep its bytes
  // Both forms are checked because an encoded NUL is invisible in the raw text: "&AAA-" decodes to
  // one.
  if (HoldsNul(raw) || HoldsNul(info.Name)) return MakeError("IMAP mailbox name holds a NUL byte", base::ErrorKind::kProtocol);
  return info;
}

Envelope ParseEnvelope(const Value& v) {
  Envelope e;
  if (!v.IsList()) return e;
  const auto& l = v.list;
  // Fields are read by position, so a list that is too short yields default values here instead of
  // reading past its end.
  auto at = [&](std::size_t i) -> const Value& {
    static const Value kNil;
    return i < l.size() ? l[i] : kNil;
  };
  e.Date = NString(at(0));
  e.Subject = NString(at(1));
  e.From = ParseAddresses(at(2));
  e.Sender = ParseAddresses(at(3));
  e.ReplyTo = ParseAddresses(at(4));
  e.To = ParseAddresses(at(5));
  e.Cc = ParseAddresses(at(6));
  e.Bcc = ParseAddresses(at(7));
  e.InReplyTo = NString(at(8));
  e.MessageId = NString(at(9));
  return e;
}

BodyStructure ParseBodyStructure(const Value& v) {
  BodyStructure b;
  if (!v.IsList() || v.list.empty()) return b;
  const auto& l = v.list;
  auto at = [&](std::size_t i) -> const Value& {
    static const Value kNil;
    return i < l.size() ? l[i] : kNil;
  };
  // A first element that is itself a list marks a multipart; a single part starts with its type as
  // a string.
  if (l[0].IsList()) {  // multipart: parts, subtype, [params, disposition, language, location]
    // After the parts, i is the index of the subtype. With two parts it is 2, so parameters are at
    // 3, disposition at 4, language at 5 and location at 6.
    std::size_t i = 0;
    while (i < l.size() && l[i].IsList()) b.Parts.push_back(ParseBodyStructure(l[i++]));
    b.MIMEType = "multipart";
    b.MIMESubType = base::ToLower(at(i).Text());
    b.Params = ParseParams(at(i + 1));
    ParseDisposition(at(i + 2), b);
    ParseLanguage(at(i + 3), b);
    b.Location = NString(at(i + 4));
    return b;
  }
  b.MIMEType = base::ToLower(at(0).Text());
  b.MIMESubType = base::ToLower(at(1).Text());
  b.Params = ParseParams(at(2));
  b.Id = NString(at(3));
  b.Description = NString(at(4));
  b.Encoding = NString(at(5));
  b.Size = at(6).Number().value_or(0);
  // Index of the first field after those that depend on the type: 7 in general, 8 after the line
  // count of a text part, 10 after the envelope, body and line count of an attached message.
  std::size_t i = 7;
  if (b.MIMEType == "message" && b.MIMESubType == "rfc822" && at(7).IsList()) {
    b.MessageEnvelope = ParseEnvelope(at(7));
    // The attached message's own structure becomes the single entry of Parts.
    if (at(8).IsList()) b.Parts.push_back(ParseBodyStructure(at(8)));
    b.Lines = at(9).Number().value_or(0);
    i = 10;
  } else if (b.MIMEType == "text") {
    b.Lines = at(7).Number().value_or(0);
    i = 8;
  }
  b.MD5 = NString(at(i));
  ParseDisposition(at(i + 1), b);
  ParseLanguage(at(i + 2), b);
  b.Location = NString(at(i + 3));
  return b;
}

Result<Message> ParseFetch(std::uint32_t seq_num, const Value& attributes) {
  if (!attributes.IsList()) return MakeError("malformed FETCH response", base::ErrorKind::kProtocol);
  Message m;
  m.SeqNum = seq_num;
  const auto& l = attributes.list;
  // Names and values alternate; a last name without a value is ignored.
  for (std::size_t i = 0; i + 1 < l.size(); i += 2) {
    const std::string name = base::ToUpper(l[i].Text());
    const Value& value = l[i + 1];
    if (name == "UID") {
      // 0 is not a valid UID, so it stands for "not reported".
      m.Uid = value.Number().value_or(0);
    } else if (name == "FLAGS") {
      m.Flags = ParseFlags(value);
    } else if (name == "ENVELOPE") {
      m.Envelope = ParseEnvelope(value);
    } else if (name == "BODYSTRUCTURE" || name == "BODY") {
      m.BodyStructure = ParseBodyStructure(value);
    } else if (name == "INTERNALDATE") {
      m.InternalDate = ParseInternalDate(value.Text());
    } else if (name == "RFC822.SIZE") {
      m.Size = value.Number();
    } else if (name == "RFC822") {
      // The older RFC822 names share the keys of their BODY[...] equivalents, so readers look in
      // one place: "" is the whole message.
      m.Sections[""] = NString(value);
    } else if (name == "RFC822.HEADER") {
      m.Sections["HEADER"] = NString(value);
    } else if (name == "RFC822.TEXT") {
      m.Sections["TEXT"] = NString(value);
    } else if (name.rfind("BODY[", 0) == 0 || name.rfind("BINARY[", 0) == 0) {
      std::size_t open = name.find('[');
      std::size_t close = name.rfind(']');
      if (close == std::string::npos || close < open) return MakeError("malformed FETCH section", base::ErrorKind::kProtocol);
      // The key is the text between the brackets, upper-cased along with the name: "BODY[Header]"
      // is stored as "HEADER". An origin after the bracket is left out, so "BODY[]<0>" is stored
      // under "". A NIL section becomes an empty string.
      m.Sections[name.substr(open + 1, close - open - 1)] = NString(value);
    }
    // Anything else (MODSEQ, X-GM-*...) is not ours to read.
  }
  return m;
}

// Changes only the field that the response reports and leaves the others alone, so it can be
// applied to one response after another. EXPUNGE and FETCH change nothing here.
void ApplyToMailbox(const Response& r, MailboxStatus& mb) {
  if (r.status) {
    const StatusResponse& s = *r.status;
    if (s.Code == "UIDVALIDITY") mb.UidValidity = s.UidValidity.value_or(0);
    else if (s.Code == "UIDNEXT") mb.UidNext = ToNumber(s.CodeArgs).value_or(0);
    else if (s.Code == "UNSEEN") mb.UnseenSeqNum = ToNumber(s.CodeArgs).value_or(0);
    else if (s.Code == "READ-ONLY") mb.ReadOnly = true;
    else if (s.Code == "READ-WRITE") mb.ReadOnly = false;
    else if (s.Code == "PERMANENTFLAGS") {
      // The arguments were kept as plain text, so the flag list is tokenized now; if it cannot be
      // read, the previous flags stay.
      Tokenizer t(s.CodeArgs);
      if (auto v = t.Next()) mb.PermanentFlags = ParseFlags(*v);
    }
    // A status response has no name or values, so nothing below applies to it.
    return;
  }
  if (r.name == "EXISTS") mb.Messages = r.number;
  else if (r.name == "RECENT") mb.Recent = r.number;
  else if (r.name == "FLAGS" && !r.values.empty()) mb.Flags = ParseFlags(r.values[0]);
}

// --- modified UTF-7 ------------------------------------------------------------------------

std::string EncodeMailboxName(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // Printable ASCII stands for itself, except '&', which opens an encoded run and is therefore
    // written "&-". Control characters and DEL are encoded like non-ASCII text.
    if (c >= 0x20 && c <= 0x7E) {
      out += c == '&' ? "&-" : std::string(1, static_cast<char>(c));
      ++i;
      continue;
    }
    // A run of other characters: UTF-16BE, Base64 with "," for "/", no padding.
    std::string utf16;
    while (i < utf8.size()) {
      unsigned char d = static_cast<unsigned char>(utf8[i]);
      if (d >= 0x20 && d <= 0x7E) break;
      char32_t cp = NextCodePoint(utf8, i);
      auto put = [&](char16_t u) {
        utf16.push_back(static_cast<char>(u >> 8));
        utf16.push_back(static_cast<char>(u & 0xFF));
      };
      if (cp >= 0x10000) {
        // Characters beyond 16 bits need a surrogate pair: U+1F600 leaves 0xF600, whose upper part
        // 0x3D gives D83D and lower part 0x200 gives DE00.
        cp -= 0x10000;
        put(static_cast<char16_t>(0xD800 + (cp >> 10)));
        put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        put(static_cast<char16_t>(cp));
      }
    }
    out.push_back('&');
    // Collects bytes and hands out 6 bits at a time. Only the low nbits bits matter; older ones
    // stay above them and are masked off or shifted out. U+00E9 is 00 E9, which yields "AO" with 4
    // bits left over.
    std::uint32_t bits = 0;
    int nbits = 0;
    for (unsigned char b : utf16) {
      bits = (bits << 8) | b;
      nbits += 8;
      while (nbits >= 6) {
        nbits -= 6;
        out.push_back(kB64[(bits >> nbits) & 0x3F]);
      }
    }
    // The leftover 2 or 4 bits are filled with zeros on the right: for U+00E9 the 1001 becomes
    // 100100 = 36, 'k', so the name reads "&AOk-".
    if (nbits > 0) out.push_back(kB64[(bits << (6 - nbits)) & 0x3F]);
    out.push_back('-');
  }
  return out;
}

// Gives nullopt for anything that is not well-formed modified UTF-7, which lets the callers above
// fall back to the raw bytes.
std::optional<std::string> DecodeMailboxName(std::string_view wire) {
  std::string out;
  std::size_t i = 0;
  while (i < wire.size()) {
    char c = wire[i];
    // Encoded names are printable ASCII throughout, so any other byte shows that the server sent
    // the name unencoded.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    // '-' is not in the Base64 alphabet, so the first one ends the run.
    std::size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int nbits = 0;
    std::u16string units;
    for (std::size_t k = i + 1; k < end; ++k) {
      int v = B64Value(wire[k]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      // Three characters bring 18 bits: one 16-bit unit and 2 bits that stay for the next.
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<char16_t>((bits >> nbits) & 0xFFFF));
      }
    }
    // What remains may only be the encoder's zero filling. Six bits or more would be a surplus
    // character, and nonzero bits would be lost data.
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) return std::nullopt;  // stray bits
    for (std::size_t k = 0; k < units.size(); ++k) {
      char32_t u = units[k];
      if (u >= 0xD800 && u <= 0xDBFF) {
        // A high surrogate must be followed directly by a low one. The increment of k below
        // consumes that second unit: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::nullopt;
        u = 0x10000 + ((u - 0xD800) << 10) + (units[++k] - 0xDC00);
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return std::nullopt;
      }
      AppendUtf8(out, u);
    }
    i = end + 1;
  }
  return out;
}

// --- dates ---------------------------------------------------------------------------------

std::optional<std::int64_t> ParseInternalDate(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // d[d]-Mon-yyyy hh:mm:ss +zzzz
  std::size_t dash = s.find('-');
  // From the dash on, "-Mon-yyyy hh:mm:ss +zzzz" takes 24 characters. This check keeps the fixed
  // offsets below inside the text.
  if (dash == std::string_view::npos || dash == 0 || dash > 2 || s.size() < dash + 24) return std::nullopt;
  // Gives nullopt unless the number fills the field exactly.
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, v);
    if (ec != std::errc() || p != s.data() + at + len) return std::nullopt;
    return v;
  };
  auto day = num(0, dash);
  std::string_view mon = s.substr(dash + 1, 3);
  // Stays 0 when no month name matches, which the test below treats as unreadable.
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (base::ToLower(mon) == base::ToLower(kMonths[m])) month = m + 1;
  std::size_t p = dash + 5;  // after "-Mon-"
  auto year = num(p, 4);
  if (s[p + 4] != ' ' || s[p + 7] != ':' || s[p + 10] != ':' || s[p + 13] != ' ') return std::nullopt;
  auto hh = num(p + 5, 2), mm = num(p + 8, 2), ss = num(p + 11, 2);
  char sign = s[p + 14];
  auto zh = num(p + 15, 2), zm = num(p + 17, 2);
  if (!day || !month || !year || !hh || !mm || !ss || !zh || !zm || (sign != '+' && sign != '-')) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days that the calendar lacks, such as 31-Feb.
  if (!ymd.ok()) return std::nullopt;
  std::int64_t t = sys_days(ymd).time_since_epoch().count() * 86400LL + *hh * 3600LL + *mm * 60LL + *ss;
  std::int64_t offset = *zh * 3600LL + *zm * 60LL;
  // The written time is local and ahead of UTC by a positive offset, so that offset is taken off:
  // "01-Jan-1970 02:00:00 +0200" is 7200 - 7200 = 0.
  return sign == '+' ? t - offset : t + offset;
}

// Gives the UTC day and drops the time of day; the day has no leading zero. 86400 becomes
// "2-Jan-1970".
std::string FormatSearchDate(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return std::to_string(tm.tm_mday) + "-" + kMonths[tm.tm_mon] + "-" + std::to_string(tm.tm_year + 1900);
}

// Written in UTC with a fixed +0000, so the result does not depend on the machine's time zone: 0
// becomes "01-Jan-1970 00:00:00 +0000".
std::string FormatInternalDate(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d +0000", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// --- commands ------------------------------------------------------------------------------

std::optional<std::string> Quote(std::string_view text) {
  // nullopt means that the text must travel as a literal. The limit counts bytes before escaping,
  // so the quoted form can be up to 2002 bytes long.
  if (text.size() > 1000) return std::nullopt;
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // A quoted string cannot carry these: CR or LF would end the command line, and NUL and 8-bit
    // bytes are not allowed in it.
    if (u >= 0x80 || c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Takes text as finished IMAP syntax and escapes nothing. It joins the preceding text part, so a
// new part begins only at the start or after a literal.
CommandText& CommandText::Raw(std::string_view text) {
  if (!parts_.empty() && !parts_.back().literal) {
    parts_.back().data.append(text);
  } else {
    parts_.push_back({std::string(text), false});
  }
  return *this;
}

CommandText& CommandText::String(std::string_view text) {
  // Quoted when possible, since a literal is sent apart from the text around it. A seven-byte
  // UTF-8 word with an umlaut goes out as a literal of 7 bytes.
  if (auto quoted = Quote(text)) return Raw(*quoted);
  parts_.push_back({std::string(text), true});
  return *this;
}

CommandText& CommandText::Literal(std::string_view data) {
  // Literal data is kept as a part of its own, even when empty, because its size has to be
  // announced before it.
  parts_.push_back({std::string(data), true});
  return *this;
}

bool CommandText::HasLiteral() const {
  return std::any_of(parts_.begin(), parts_.end(), [](const Part& p) { return p.literal; });
}

std::string CommandText::ForLog() const {
  std::string out;
  // Literals show only their size, as "{7}"; text parts, quoted strings included, appear in full.
  for (const Part& p : parts_) out += p.literal ? "{" + std::to_string(p.data.size()) + "}" : p.data;
  return out;
}

// Writes the criteria as keys separated by blanks, which the server combines with AND. Leaving out
// \Seen and searching since 86400 gives "UNSEEN SINCE 2-Jan-1970".
void AppendSearchCriteria(const SearchCriteria& c, CommandText& out) {
  bool first = true;
  // Puts a blank before every key but the first, and returns the command so that an argument can
  // be chained on.
  auto key = [&](std::string_view k) -> CommandText& {
    if (!first) out.Raw(" ");
    first = false;
    return out.Raw(k);
  };
  auto flag = [&](const std::string& f, bool with) {
    // System flags have search keys of their own, one for set and one for unset. The first column
    // is upper case because the flag is upper-cased before comparing; any other flag is searched
    // as a keyword.
    static const char* kSystem[][3] = {{"\\SEEN", "SEEN", "UNSEEN"},         {"\\DELETED", "DELETED", "UNDELETED"},
                                       {"\\FLAGGED", "FLAGGED", "UNFLAGGED"}, {"\\ANSWERED", "ANSWERED", "UNANSWERED"},
                                       {"\\DRAFT", "DRAFT", "UNDRAFT"}};
    for (const auto& s : kSystem) {
      if (base::ToUpper(f) == s[0]) {
        key(with ? s[1] : s[2]);
        return;
      }
    }
    key(with ? "KEYWORD " : "UNKEYWORD ").Raw(f);
  };
  if (c.All) key("ALL");
  if (c.Uid) key("UID ").Raw(c.Uid->String());
  for (const auto& f : c.WithFlags) flag(f, true);
  for (const auto& f : c.WithoutFlags) flag(f, false);
  if (c.Since) key("SINCE ").Raw(FormatSearchDate(*c.Since));
  if (c.Before) key("BEFORE ").Raw(FormatSearchDate(*c.Before));
  for (const auto& [field, value] : c.Header) {
    key("HEADER ").String(field);
    out.Raw(" ").String(value);
  }
  // SEARCH needs at least one key, so empty criteria ask for every message.
  if (first) key("ALL");
}

// Meant for reading, not sending: a value that would be a literal shows as its size only.
std::string FormatSearchCriteria(const SearchCriteria& criteria) {
  CommandText t;
  AppendSearchCriteria(criteria, t);
  return t.ForLog();
}

// --- sets ----------------------------------------------------------------------------------

SeqSet SeqSet::Of(const std::vector<std::uint32_t>& numbers) {
  std::vector<std::uint32_t> sorted = numbers;
  std::sort(sorted.begin(), sorted.end());
  SeqSet s;
  for (std::uint32_t n : sorted) {
    // 0 is no message number, and inside a range it stands for "*", so it must not get in.
    if (n == 0) continue;
    // The input is sorted, so a number can only touch the last range: 5, 3, 4, 9, 4 becomes 3:5
    // and 9.
    if (!s.ranges_.empty() && s.ranges_.back().second + 1 >= n) {
      s.ranges_.back().second = std::max(s.ranges_.back().second, n);
    } else {
      s.ranges_.emplace_back(n, n);
    }
  }
  return s;
}

SeqSet SeqSet::Range(std::uint32_t from, std::uint32_t to) {
  SeqSet s;
  s.AddRange(from, to);
  return s;
}

void SeqSet::AddRange(std::uint32_t from, std::uint32_t to) {
  // A range must start at a real number; a start of 0 adds nothing. An end of 0 means "*" and is
  // therefore exempt from the swap below.
  if (from == 0) return;
  if (to != 0 && to < from) std::swap(from, to);
  // Keep ranges sorted and merged; "*" (0) sorts last.
  auto end_of = [](std::uint64_t to_value) { return to_value == 0 ? UINT64_MAX : to_value; };
  // In 64 bits the open end can be larger than every message number, and adding 1 to the largest
  // 32-bit number does not wrap.
  std::uint64_t lo = from, hi = end_of(to);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  bool placed = false;
  for (auto [a, b] : ranges_) {
    std::uint64_t ra = a, rb = end_of(b);
    // Lies wholly before the new range with a gap between them. The open end is excluded first,
    // since adding 1 to it would wrap to 0.
    if (rb != UINT64_MAX && rb + 1 < lo) {
      merged.emplace_back(a, b);
    } else if (hi != UINT64_MAX && hi + 1 < ra) {
      // The first range beyond the new one fixes its place, which keeps the result sorted.
      if (!placed) merged.emplace_back(static_cast<std::uint32_t>(lo), hi == UINT64_MAX ? 0 : static_cast<std::uint32_t>(hi));
      placed = true;
      merged.emplace_back(a, b);
    } else {
      // Overlapping or adjacent ranges are absorbed: adding 4:9 to 1:3 and 10:12 grows to 1:9 and
      // then to 1:12.
      lo = std::min(lo, ra);
      hi = std::max(hi, rb);
    }
  }
  // Reached when no range lies beyond the new one, an empty set included.
  if (!placed) merged.emplace_back(static_cast<std::uint32_t>(lo), hi == UINT64_MAX ? 0 : static_cast<std::uint32_t>(hi));
  ranges_ = std::move(merged);
}

// Cuts only between ranges, so a single range longer than max_length still comes out whole. With a
// limit of 5, the ranges 1:3, 5 and 9:* give "1:3,5" and "9:*". An empty set gives no pieces.
std::vector<std::string> SeqSet::Split(std::size_t max_length) const {
  std::vector<std::string> out;
  std::string current;
  for (auto [a, b] : ranges_) {
    std::string piece = std::to_string(a);
    if (b == 0) piece += ":*";
    else if (b != a) piece += ":" + std::to_string(b);
    if (!current.empty() && current.size() + 1 + piece.size() > max_length) {
      out.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is emptied before reuse.
      current.clear();
    }
    if (!current.empty()) current.push_back(',');
    current += piece;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string SeqSet::String() const {
  // With no effective limit there is at most one piece, and none for an empty set.
  auto pieces = Split(SIZE_MAX);
  return pieces.empty() ? std::string() : pieces.front();
}

}  // namespace qvx::net::imap
