/*
 * Reads tags, references and characters from the front of an HTML text and builds the escaped
 * preview text without making a tree. Loop looks at the next character and hands it to one step,
 * which either moves the position past a whole construct or stops the run; Emit escapes and counts
 * the text that comes out. The mode only moves forward, from before the head to the body, and
 * decides whether blanks are kept. Each call starts a new Reader, so a longer start is read again
 * from its beginning.
 */
#include "mime/html/text_prefix.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace qvx::mime::html {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alnum(char c) { return Alpha(c) || Digit(c); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

template <std::size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Elements that change nothing about the text around them.
constexpr std::array<std::string_view, 58> kPlain = {
    "a",      "abbr",   "address", "article", "aside",  "b",      "bdi",    "bdo",  "big",    "blockquote",
    "br",     "center", "cite",    "code",    "dd",     "del",    "dfn",    "div",  "dl",     "dt",
    "em",     "figcaption", "figure", "font", "footer", "h1",     "h2",     "h3",   "h4",     "h5",
    "h6",     "header", "hgroup",  "hr",      "i",      "img",    "ins",    "kbd",  "li",     "main",
    "mark",   "nav",    "ol",      "p",       "q",      "s",      "samp",   "section", "small", "span",
    "strike", "strong", "sub",     "sup",     "tt",     "u",      "ul",     "var"};
// Empty elements of the document head.
constexpr std::array<std::string_view, 5> kHeadVoid = {"meta", "link", "base", "basefont", "bgsound"};
// Elements read as raw text up to their end tag and dropped with it; the first four belong to
// the head.
constexpr std::array<std::string_view, 6> kDropped = {"style", "script", "title", "noframes", "iframe", "noembed"};
// A newline right after their start tag is not text.
constexpr std::array<std::string_view, 2> kLeadingNewline = {"pre", "listing"};

// Where the text goes: before the head blanks are dropped, after it every character counts.
enum class Mode { kBeforeHead, kInHead, kAfterHead, kBody };

// Used for one run: Run moves the collected text out. The input is only viewed, so its buffer must
// outlive the reader.
class Reader {
 public:
  Reader(std::string_view in, bool complete, std::size_t max_chars) : in_(in), complete_(complete), max_(max_chars) {}

  StrippedPrefix Run() {
    const PrefixState s = Loop();
    StrippedPrefix out;
    out.state = s;
    // Text gathered before a stop is withheld: with kNeedMore or kUnknown the caller gets an empty
    // string, not a usable start.
    if (s == PrefixState::kDone) out.text = std::move(out_);
    return out;
  }

 private:
  enum class Step { kGo, kMore, kUnknown };

  // The text ran out inside a construct.
  Step Short() const { return complete_ ? Step::kUnknown : Step::kMore; }
  static PrefixState ToState(Step s) { return s == Step::kMore ? PrefixState::kNeedMore : PrefixState::kUnknown; }

  PrefixState Loop() {
    while (true) {
      // Strictly more than max_, so the caller can tell a text that must be clipped from one that
      // just fits: with a limit of 5, a single ampersand counts as the five characters of its
      // entity and reading goes on.
      if (chars_ > max_) return PrefixState::kDone;
      if (pos_ >= in_.size()) {
        // The next bytes could still add text, so a partial input that ends at or under the limit
        // asks for more, however complete it looks.
        if (!complete_) return PrefixState::kNeedMore;
        // An all-blank text comes back from StripTags as it is.
        const bool blank = std::all_of(in_.begin(), in_.end(), [](char c) { return Blank(c) || c == '\v'; });
        return blank ? PrefixState::kUnknown : PrefixState::kDone;
      }
      const char c = in_[pos_];
      Step s = Step::kGo;
      if (c == '<') {
        s = Markup();
      } else if (c == '&') {
        s = Reference();
      } else if (c == '\r') {
        ++pos_;
        if (pos_ < in_.size() && in_[pos_] == '\n') ++pos_;
        Emit("\n", true);
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        s = Multibyte();
      } else if ((static_cast<unsigned char>(c) < 0x20 && !Blank(c)) || c == 0x7F) {
        s = Step::kUnknown;
      } else {
        ++pos_;
        Emit(std::string_view(&c, 1), Blank(c));
      }
      if (s != Step::kGo) return ToState(s);
    }
  }

  // Every piece of text passes through here. Blanks before the head vanish; the first visible
  // character sets the mode to kBody, since text opens the body. The count follows the escaped
  // form: "a", "<" and "b" add 1, 4 and 1, six in all.
  void Emit(std::string_view bytes, bool blank) {
    if (blank) {
      if (mode_ == Mode::kBeforeHead) return;
    } else {
      mode_ = Mode::kBody;
    }
    for (char c : bytes) {
      switch (c) {
        case '&': out_ += "&amp;"; chars_ += 5; break;
        case '<': out_ += "&lt;"; chars_ += 4; break;
        case '>': out_ += "&gt;"; chars_ += 4; break;
        case '"': out_ += "&#34;"; chars_ += 5; break;
        case '\'': out_ += "&#39;"; chars_ += 5; break;
        default:
          out_ += c;
          // Continuation bytes (10xxxxxx) add nothing, so a character of two to four bytes counts
          // once, at its first byte.
          if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars_;
      }
    }
  }

  // Characters that read the same however they are parsed: no C1 controls, no non-characters.
  static bool PlainCodePoint(std::uint32_t cp) {
    if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\f';
    if (cp >= 0x7F && cp <= 0x9F) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
    // True for the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, just as for
    // 0xFFFF.
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    return cp <= 0x10FFFF;
  }

  // Encodes the value as UTF-8 and sends it through Emit, so a decoded "<" is escaped again. For
  // 0xA0 the second branch gives C2 A0; it does not count as blank, so a no-break space opens the
  // body as a letter does.
  void EmitCodePoint(std::uint32_t cp) {
    std::string b;
    if (cp < 0x80) {
      b += static_cast<char>(cp);
    } else if (cp < 0x800) {
      b += static_cast<char>(0xC0 | (cp >> 6));
      b += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      b += static_cast<char>(0xE0 | (cp >> 12));
      b += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      b += static_cast<char>(0xF0 | (cp >> 18));
      b += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      b += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b += static_cast<char>(0x80 | (cp & 0x3F));
    }
    Emit(b, cp == ' ' || cp == '\t' || cp == '\n' || cp == '\f');
  }

  // One well-formed UTF-8 sequence.
  Step Multibyte() {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only start overlong two-byte forms, and F5 and above would pass 0x10FFFF, so
    // they end in kUnknown, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return Step::kUnknown;
    }
    if (pos_ + n > in_.size()) return Short();
    for (std::size_t i = 1; i < n; ++i) {
      const auto d = static_cast<unsigned char>(in_[pos_ + i]);
      if ((d & 0xC0) != 0x80) return Step::kUnknown;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms and surrogates: E0 80 80 decodes to 0
    // and ED A0 80 to 0xD800, and both are refused here.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || !PlainCodePoint(cp)) return Step::kUnknown;
    Emit(in_.substr(pos_, n), false);
    pos_ += n;
    return Step::kGo;
  }

  // A character reference: a few named ones and numeric ones; other text after "&" is left
  // to the full parser.
  Step Reference() {
    std::size_t p = pos_ + 1;
    if (p >= in_.size()) return Short();
    if (in_[p] == '#') {
      ++p;
      if (p >= in_.size()) return Short();
      const bool hex = in_[p] == 'x' || in_[p] == 'X';
      if (hex) ++p;
      const std::size_t digits = p;
      std::uint32_t cp = 0;
      while (p < in_.size() && (hex ? std::isxdigit(static_cast<unsigned char>(in_[p])) != 0 : Digit(in_[p]))) {
        // Seven digits at most keep the value within 32 bits: the largest, 0xFFFFFFF, still fits,
        // and PlainCodePoint then refuses it. An eighth digit stops the reader even when the first
        // ones are zeros.
        if (p - digits >= 7) return Step::kUnknown;
        const char d = Lower(in_[p]);
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(Digit(d) ? d - '0' : d - 'a' + 10);
        ++p;
      }
      if (p >= in_.size()) return Short();
      // Needs at least one digit, the closing ";" and a value from 0x20 up that PlainCodePoint
      // accepts. "&#x41;" gives 4 * 16 + 1 = 65, an "A".
      if (p == digits || in_[p] != ';' || cp < 0x20 || !PlainCodePoint(cp)) return Step::kUnknown;
      pos_ = p + 1;
      EmitCodePoint(cp);
      return Step::kGo;
    }
    if (!Alnum(in_[p])) {  // not a reference
      ++pos_;
      Emit("&", false);
      return Step::kGo;
    }
    const std::size_t start = p;
    while (p < in_.size() && Alnum(in_[p])) ++p;
    if (p >= in_.size()) return Short();
    // HTML accepts some names without the ";", depending on what follows, so such text is not
    // decided here.
    if (in_[p] != ';') return Step::kUnknown;
    const std::string_view name = in_.substr(start, p - start);
    std::uint32_t cp = 0;
    if (name == "amp") cp = '&';
    else if (name == "lt") cp = '<';
    else if (name == "gt") cp = '>';
    else if (name == "quot") cp = '"';
    else if (name == "apos") cp = '\'';
    else if (name == "nbsp") cp = 0xA0;
    else return Step::kUnknown;
    pos_ = p + 1;
    EmitCodePoint(cp);
    return Step::kGo;
  }

  // Skips the attributes of a tag from `p` to just past its ">".
  Step SkipAttributes(std::size_t& p) const {
    // Works on the caller's p and leaves pos_ alone, so the tag takes effect only after its ">" is
    // found. A quoted value is skipped as a whole: in title="a>b" the first ">" does not end the
    // tag.
    while (true) {
      while (p < in_.size() && Blank(in_[p])) ++p;
      if (p >= in_.size()) return Short();
      const char c = in_[p];
      if (c == '>') {
        ++p;
        return Step::kGo;
      }
      if (c == '/') {
        ++p;
        continue;
      }
      ++p;  // the name's first character, which may be "="
      while (p < in_.size() && !Blank(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
      while (p < in_.size() && Blank(in_[p])) ++p;
      if (p >= in_.size()) return Short();
      if (in_[p] != '=') continue;
      ++p;
      while (p < in_.size() && Blank(in_[p])) ++p;
      if (p >= in_.size()) return Short();
      const char q = in_[p];
      if (q == '"' || q == '\'') {
        const std::size_t close = in_.find(q, p + 1);
        if (close == std::string_view::npos) return Short();
        p = close + 1;
      } else if (q == '>') {
        ++p;
        return Step::kGo;
      } else {
        while (p < in_.size() && !Blank(in_[p]) && in_[p] != '>') ++p;
      }
    }
  }

  // A tag name: letters, digits and one inner ":" (office documents' own elements).
  static bool KnownShape(std::string_view name, bool& prefixed) {
    prefixed = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      // One inner colon marks a prefixed name: "o:p" passes and is later treated like a plain
      // element, while "o:" and "a:b:c" fail, as does a name with a hyphen.
      if (c == ':' && i > 0 && i + 1 < name.size() && !prefixed) {
        prefixed = true;
        continue;
      }
      if (!((c >= 'a' && c <= 'z') || Digit(c))) return false;
    }
    return !name.empty();
  }

  Step Markup() {
    if (pos_ + 1 >= in_.size()) return Short();
    const char n = in_[pos_ + 1];
    if (Alpha(n)) return Tag(false);
    if (n == '/') {
      if (pos_ + 2 >= in_.size()) return Short();
      return Alpha(in_[pos_ + 2]) ? Tag(true) : Step::kUnknown;
    }
    if (n == '!') return Declaration();
    if (n == '?') return SkipTo(pos_ + 2, ">");
    ++pos_;  // a "<" that starts nothing is text
    Emit("<", false);
    return Step::kGo;
  }

  // Drops everything up to and including the next `end`.
  Step SkipTo(std::size_t from, std::string_view end) {
    const std::size_t at = in_.find(end, from);
    if (at == std::string_view::npos) return Short();
    pos_ = at + end.size();
    return Step::kGo;
  }

  Step Declaration() {
    const std::size_t p = pos_ + 2;
    // p cannot pass the end, as Markup has seen the character after "<", so the difference does
    // not wrap. Seven characters also cover the fixed reads below, at p and at q.
    if (in_.size() - p < 7) {
      if (!complete_) return Step::kMore;
      return Step::kUnknown;
    }
    if (in_.substr(p, 2) == "--") {
      const std::size_t q = p + 2;
      // A ">" or "->" right after the opening dashes closes the comment at once. The search below
      // starts after those dashes, so it would miss this end and run on to a later one.
      if (in_[q] == '>') {
        pos_ = q + 1;
        return Step::kGo;
      }
      if (in_.substr(q, 2) == "->") {
        pos_ = q + 2;
        return Step::kGo;
      }
      const std::size_t a = in_.find("-->", q), b = in_.find("--!>", q);
      if (a == std::string_view::npos && b == std::string_view::npos) return Short();
      // The nearer of the two endings closes the comment. A missing one is npos, the largest
      // value, so it loses the comparison.
      pos_ = a < b ? a + 3 : b + 4;
      return Step::kGo;
    }
    // A doctype, or a bogus comment ("<![if ...]>"): both end at the first ">".
    return SkipTo(p, ">");
  }

  // Reads the tag up to its ">" before the name takes effect. End tags leave the mode alone except
  // for head, body, html and br. A name that no branch covers, such as table, stops the reader in
  // a start tag and in an end tag alike.
  Step Tag(bool end) {
    std::size_t p = pos_ + (end ? 2 : 1);
    const std::size_t start = p;
    while (p < in_.size() && !Blank(in_[p]) && in_[p] != '/' && in_[p] != '>') ++p;
    if (p >= in_.size()) return Short();
    std::string name(in_.substr(start, p - start));
    for (char& c : name) c = Lower(c);
    bool prefixed = false;
    if (!KnownShape(name, prefixed)) return Step::kUnknown;
    if (Step s = SkipAttributes(p); s != Step::kGo) return s;
    const bool plain = prefixed || In(kPlain, name);
    if (end) {
      if (name == "head") {
        if (mode_ == Mode::kBeforeHead || mode_ == Mode::kInHead) mode_ = Mode::kAfterHead;
      } else if (name == "body" || name == "html" || name == "br") {
        mode_ = Mode::kBody;
      } else if (!plain && !In(kDropped, name) && !In(kHeadVoid, name) && !In(kLeadingNewline, name)) {
        return Step::kUnknown;
      }
      pos_ = p;
      return Step::kGo;
    }
    if (name == "html") {
    } else if (name == "head") {
      if (mode_ == Mode::kBeforeHead) mode_ = Mode::kInHead;
    } else if (name == "body") {
      mode_ = Mode::kBody;
    } else if (In(kHeadVoid, name)) {
      if (mode_ == Mode::kBeforeHead) mode_ = Mode::kInHead;
    } else if (In(kDropped, name)) {
      const bool head = name != "iframe" && name != "noembed";
      // iframe and noembed give no text but still open the body, so blanks after them are kept.
      if (!head) mode_ = Mode::kBody;
      else if (mode_ == Mode::kBeforeHead) mode_ = Mode::kInHead;
      return RawText(name, p);
    } else if (In(kLeadingNewline, name)) {
      mode_ = Mode::kBody;
      if (p >= in_.size()) return Short();
      // A reference here could itself stand for the newline that is not text, so the full parser
      // decides.
      if (in_[p] == '&') return Step::kUnknown;
      if (in_[p] == '\r') {
        ++p;
        if (p >= in_.size() && !complete_) return Step::kMore;
        if (p < in_.size() && in_[p] == '\n') ++p;
      } else if (in_[p] == '\n') {
        ++p;
      }
    } else if (plain) {
      mode_ = Mode::kBody;
    } else {
      return Step::kUnknown;
    }
    pos_ = p;
    return Step::kGo;
  }

  // The content of a raw-text element from `p`, dropped up to and with its end tag; to the
  // end of the text when it has none.
  Step RawText(const std::string& name, std::size_t p) {
    std::size_t from = p;
    while (true) {
      const std::size_t lt = in_.find("</", from);
      // Just past the name in a possible end tag. The character there must exist, as it tells
      // "</style>" from "</styles>".
      const std::size_t after = lt == std::string_view::npos ? in_.size() : lt + 2 + name.size();
      if (lt == std::string_view::npos || after >= in_.size()) {
        if (!complete_) return Step::kMore;
        // No end tag: the element runs to the end of the text.
        if (name == "script" && in_.find("<!--", p) != std::string_view::npos) return Step::kUnknown;
        pos_ = in_.size();
        return Step::kGo;
      }
      const char next = in_[after];
      if (EqualsIgnoringCase(in_.substr(lt + 2, name.size()), name) && (Blank(next) || next == '/' || next == '>')) {
        // Script text with "<!--" has escaping rules of its own.
        if (name == "script" && in_.substr(p, lt - p).find("<!--") != std::string_view::npos) return Step::kUnknown;
        std::size_t q = after;
        if (Step s = SkipAttributes(q); s != Step::kGo) return s;
        pos_ = q;
        return Step::kGo;
      }
      from = lt + 2;
    }
  }

  std::string_view in_;
  bool complete_;
  std::size_t max_;
  std::size_t pos_ = 0;
  std::string out_;
  std::size_t chars_ = 0;
  Mode mode_ = Mode::kBeforeHead;
};

}  // namespace

StrippedPrefix StripTagsPrefix(std::string_view html, bool complete, std::size_t max_chars) {
  return Reader(html, complete, max_chars).Run();
}

}  // namespace qvx::mime::html
