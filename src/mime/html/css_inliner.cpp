/*
 * Moves the rules of a document's style elements into the style attributes of the elements they
 * match. InlineCss first gathers the rules from the whole tree, then sorts them by weight, then
 * visits the elements and merges the matching declarations, so a style element late in the
 * document also reaches elements before it. ParseRules splits the CSS and leans on FindTopLevel
 * and SkipBlock to respect strings and nesting. Selectors are parsed left to right but matched
 * right to left. Rules and selectors that cannot be inlined are skipped without an error, and the
 * style elements themselves stay in the tree.
 */
#include "mime/html/css_inliner.hpp"
#include "base/text.hpp"
#include "mime/html/whitespace.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <tuple>

namespace qvx::mime::html {
namespace {

// Removes comments; keeps strings intact.
std::string StripComments(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  for (size_t i = 0; i < css.size();) {
    const char c = css[i];
    if (c == '"' || c == '\'') {
      // An escape counts as two characters, so an escaped quote does not end the string. That step
      // can carry j past the end, hence the clamp below.
      size_t j = i + 1;
      while (j < css.size() && css[j] != c) j += css[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, css.size());
      out.append(css.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      const size_t end = css.find("*/", i + 2);
      i = end == std::string_view::npos ? css.size() : end + 2;
      out.push_back(' ');
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Finds `what` at bracket depth 0 outside strings, from `from`.
size_t FindTopLevel(std::string_view s, size_t from, std::string_view what) {
  // `what` is a set of characters, and the first one met counts. In "url(a;b);c" a search for ";"
  // gives 8, since the one at 5 lies inside brackets.
  int depth = 0;
  for (size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      ++i;
      while (i < s.size() && s[i] != c) i += s[i] == '\\' ? 2 : 1;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    // Tested before the depth changes, so a closing bracket can itself be searched for, as
    // ReadSimpleSelector does with "]" from just after the "[".
    if (depth == 0 && what.find(c) != std::string_view::npos) return i;
    if (c == '(' || c == '[') ++depth;
    if ((c == ')' || c == ']') && depth > 0) --depth;
  }
  return std::string_view::npos;
}

// Skips a block that starts at `open` (a "{"), nested blocks included; returns the index after it.
size_t SkipBlock(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      ++i;
      while (i < s.size() && s[i] != c) i += s[i] == '\\' ? 2 : 1;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return i + 1;
  }
  return s.size();
}

enum class Combinator { kNone, kDescendant, kChild, kAdjacent, kSibling };

struct AttributeTest {
  std::string name;
  char op = 0;  // 0: present, '=', '~', '|', '^', '$', '*'
  std::string value;
};

struct Compound {
  std::string tag;  // "" or "*": any
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<AttributeTest> attributes;
  Combinator combinator = Combinator::kNone;  // how this compound relates to the one before it
};

struct Selector {
  std::vector<Compound> parts;  // left to right
  // Ids, then classes and attribute tests, then types. Tuples compare from the left, so one id
  // (1,0,0) outweighs (0,12,3).
  std::tuple<int, int, int> specificity{0, 0, 0};
  bool needs_memo = false;  // two or more searching combinators: backtracking can blow up
};

struct Rule {
  Selector selector;
  std::vector<Declaration> declarations;
  // Position across all style elements, which settles ties between equal specificities.
  size_t order = 0;
};

// Bytes from 0x80 up count as letters, so UTF-8 names pass whole. The cast is needed because
// isalnum is undefined for negative values.
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Takes the character after a backslash as it stands, so "a\:b" reads as "a:b". Moves i past what
// was read; an empty result means that no name starts there.
std::string ReadIdent(std::string_view s, size_t& i) {
  std::string out;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[i + 1]);
      i += 2;
    } else if (IsIdentChar(s[i])) {
      out.push_back(s[i++]);
    } else {
      break;
    }
  }
  return out;
}

// The inside of "[...]": a name, and an operator with its value when there is one.
std::optional<AttributeTest> ParseAttributeTest(std::string_view inner) {
  AttributeTest test;
  size_t k = 0;
  test.name = base::ToLower(ReadIdent(inner, k));
  if (test.name.empty()) return std::nullopt;
  while (k < inner.size() && inner[k] == ' ') ++k;
  if (k >= inner.size()) return test;
  if (inner[k] == '=') {
    test.op = '=';
    ++k;
  } else if (k + 1 < inner.size() && inner[k + 1] == '=' && std::string_view("~|^$*").find(inner[k]) != std::string_view::npos) {
    test.op = inner[k];
    k += 2;
  } else {
    return std::nullopt;
  }
  std::string_view v = TrimHtmlSpace(inner.substr(k));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  } else {
    size_t m = 0;
    std::string ident = ReadIdent(v, m);
    if (m != v.size()) return std::nullopt;  // flags such as " i" are not supported
    test.value = std::move(ident);
  }
  if (test.value.empty()) test.value = std::string(v);
  return test;
}

// The counts a selector's specificity is made of.
struct SpecificityCount {
  int ids = 0, classes = 0, types = 0;
};

// One simple selector at `i` added to `current`; false when it is not supported.
bool ReadSimpleSelector(std::string_view text, size_t& i, Compound& current, SpecificityCount& count) {
  const char c = text[i];
  if (c == '*') {
    current.tag.assign(1, '*');
    ++i;
  } else if (c == '#') {
    ++i;
    std::string id = ReadIdent(text, i);
    if (id.empty()) return false;
    current.ids.push_back(std::move(id));
    ++count.ids;
  } else if (c == '.') {
    ++i;
    std::string cls = ReadIdent(text, i);
    if (cls.empty()) return false;
    current.classes.push_back(std::move(cls));
    ++count.classes;
  } else if (c == '[') {
    const size_t close = FindTopLevel(text, i + 1, "]");
    if (close == std::string_view::npos) return false;
    std::optional<AttributeTest> test = ParseAttributeTest(TrimHtmlSpace(text.substr(i + 1, close - i - 1)));
    i = close + 1;
    if (!test) return false;
    current.attributes.push_back(std::move(*test));
    ++count.classes;
  } else if (IsIdentChar(c)) {
    // A type name must come first in its compound, so "[lang]p" is refused.
    if (!current.tag.empty() || !current.ids.empty() || !current.classes.empty() || !current.attributes.empty()) {
      return false;
    }
    current.tag = base::ToLower(ReadIdent(text, i));
    ++count.types;
  } else {
    return false;  // pseudo-classes, pseudo-elements, namespaces
  }
  return true;
}

// Two or more searching combinators: backtracking can blow up.
bool NeedsMemo(const Selector& sel) {
  // Child and adjacent steps have one candidate each and do not branch; descendant and sibling
  // steps may try many, and two of them multiply.
  int searching = 0;
  for (const auto& part : sel.parts) {
    searching += part.combinator == Combinator::kDescendant || part.combinator == Combinator::kSibling;
  }
  return searching >= 2;
}

// A blank or a combinator closes the current compound, and `pending` carries the relation over to
// the next one. For "a > b" the first blank sets descendant, ">" replaces it with child, the
// second blank changes nothing, and "b" gets child.
std::optional<Selector> ParseSelector(std::string_view text) {
  Selector sel;
  Compound current;
  bool have_current = false;
  Combinator pending = Combinator::kNone;
  SpecificityCount count;
  size_t i = 0;
  auto flush = [&]() {
    if (have_current) {
      sel.parts.push_back(std::move(current));
      current = Compound{};
      have_current = false;
    }
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i;
      // Must run before flush(), which clears have_current. A blank after a combinator leaves that
      // combinator in place.
      if (have_current && pending == Combinator::kNone) pending = Combinator::kDescendant;
      flush();
      continue;
    }
    if (c == '>' || c == '+' || c == '~') {
      if (sel.parts.empty() && !have_current) return std::nullopt;
      flush();
      pending = c == '>' ? Combinator::kChild : c == '+' ? Combinator::kAdjacent : Combinator::kSibling;
      ++i;
      continue;
    }
    if (!have_current) {
      current.combinator = sel.parts.empty() ? Combinator::kNone : pending;
      if (!sel.parts.empty() && pending == Combinator::kNone) return std::nullopt;
      pending = Combinator::kNone;
      have_current = true;
    }
    if (!ReadSimpleSelector(text, i, current, count)) return std::nullopt;
  }
  // A trailing ">", "+" or "~" has nothing on its right and is refused; a trailing blank does no
  // harm.
  if (pending != Combinator::kNone && pending != Combinator::kDescendant) return std::nullopt;
  flush();
  if (sel.parts.empty()) return std::nullopt;
  sel.specificity = {count.ids, count.classes, count.types};
  sel.needs_memo = NeedsMemo(sel);
  return sel;
}

// Compares whole words with case, so "btn" does not match the class "btn-large".
bool HasClass(const Node& el, std::string_view cls) {
  const std::string* value = el.Attr("class");
  if (!value) return false;
  std::string_view s = *value;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i && s.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

bool AttributeMatches(const Node& el, const AttributeTest& t) {
  const std::string* v = el.Attr(t.name);
  if (!v) return false;
  const std::string_view s = *v;
  switch (t.op) {
    case 0: return true;
    case '=': return s == t.value;
    case '~': {
      if (t.value.empty() || t.value.find(' ') != std::string::npos) return false;
      size_t i = 0;
      while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (s.substr(i, j - i) == t.value) return true;
        i = j;
      }
      return false;
    }
    // "en" matches "en" and "en-US" but not "english".
    case '|': return s == t.value || (s.size() > t.value.size() && s.substr(0, t.value.size()) == t.value && s[t.value.size()] == '-');
    // An empty value would otherwise match any string as prefix, suffix or substring, so these
    // three operators refuse it.
    case '^': return !t.value.empty() && s.substr(0, t.value.size()) == t.value;
    case '$': return !t.value.empty() && s.size() >= t.value.size() && s.substr(s.size() - t.value.size()) == t.value;
    case '*': return !t.value.empty() && s.find(t.value) != std::string_view::npos;
    default: return false;
  }
}

bool CompoundMatches(const Node& el, const Compound& c) {
  if (el.type != NodeType::kElement) return false;
  if (!c.tag.empty() && c.tag != "*" && c.tag != el.tag) return false;
  for (const auto& id : c.ids) {
    const std::string* v = el.Attr("id");
    if (!v || *v != id) return false;
  }
  for (const auto& cls : c.classes) {
    if (!HasClass(el, cls)) return false;
  }
  for (const auto& a : c.attributes) {
    if (!AttributeMatches(el, a)) return false;
  }
  return true;
}

// Scans the siblings from the first one and remembers the last element seen, so text and other
// nodes in between are passed over. Null when no element comes before.
const Node* PreviousElement(const Node& el) {
  if (!el.parent) return nullptr;
  const Node* prev = nullptr;
  for (const auto& c : el.parent->children) {
    if (c.get() == &el) return prev;
    if (c->type == NodeType::kElement) prev = c.get();
  }
  return nullptr;
}

// Null at the top, where the parent is not an element; this ends the upward walks in MatchesFrom.
const Node* ParentElement(const Node& el) {
  return el.parent && el.parent->type == NodeType::kElement ? el.parent : nullptr;
}

// (node, part index) pairs known not to match: keeps descendant and sibling searches linear.
using FailedSet = std::set<std::pair<const Node*, size_t>>;

// Matches parts[0..index] with parts[index] on `el`, right to left.
bool MatchesFrom(const Node& el, const std::vector<Compound>& parts, size_t index, FailedSet* failed) {
  // Within one selector the outcome for a pair depends on nothing else, so a failure can be kept.
  // A set must not be shared between selectors, as the index would then mean another compound.
  // Success is not stored: the first one ends the whole search.
  if (failed && failed->contains({&el, index})) return false;
  const bool ok = [&] {
  if (!CompoundMatches(el, parts[index])) return false;
  if (index == 0) return true;
  switch (parts[index].combinator) {
    case Combinator::kChild: {
      const Node* p = ParentElement(el);
      return p && MatchesFrom(*p, parts, index - 1, failed);
    }
    case Combinator::kDescendant: {
      // An ancestor that fits by itself may still fail further left, so the walk goes on: for "div
      // > p span" the nearest p may sit in a td while an outer one sits in a div.
      for (const Node* p = ParentElement(el); p; p = ParentElement(*p)) {
        if (MatchesFrom(*p, parts, index - 1, failed)) return true;
      }
      return false;
    }
    case Combinator::kAdjacent: {
      const Node* p = PreviousElement(el);
      return p && MatchesFrom(*p, parts, index - 1, failed);
    }
    case Combinator::kSibling: {
      for (const Node* p = PreviousElement(el); p; p = PreviousElement(*p)) {
        if (MatchesFrom(*p, parts, index - 1, failed)) return true;
      }
      return false;
    }
    case Combinator::kNone: return false;
  }
  return false;
  }();
  if (!ok && failed) failed->insert({&el, index});
  return ok;
}

void ParseRules(std::string_view css_text, std::vector<Rule>& rules) {
  const std::string css = StripComments(css_text);
  const std::string_view s = css;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ';')) ++i;
    if (i >= s.size()) break;
    // Old pages wrap their CSS in HTML comment marks; just the marks are skipped, and the rules
    // between them count.
    if (s.substr(i, 4) == "<!--" || s.substr(i, 3) == "-->") {
      i += s[i] == '<' ? 4 : 3;
      continue;
    }
    if (s[i] == '@') {
      // At-rules cannot be inlined: skip the statement or its block.
      const size_t end = FindTopLevel(s, i, ";{");
      if (end == std::string_view::npos) break;
      // An "@import" ends at its semicolon, while an "@media" block is dropped with all the rules
      // inside it.
      i = s[end] == ';' ? end + 1 : SkipBlock(s, end);
      continue;
    }
    const size_t open = FindTopLevel(s, i, "{");
    if (open == std::string_view::npos) break;
    const size_t close = SkipBlock(s, open);
    const std::string_view prelude = s.substr(i, open - i);
    // `close` is one past the "}", so the inside is close - open - 2 long: "{a:b}" with open 0 and
    // close 5 gives 3. The test keeps the unsigned subtraction from wrapping when "{" is the last
    // character.
    const std::string_view body = s.substr(open + 1, close > open + 1 ? close - open - 2 : 0);
    i = close;
    const auto declarations = ParseDeclarations(body);
    if (declarations.empty()) continue;
    size_t start = 0;
    // Each selector of a list becomes a rule with its own copy of the declarations. An unsupported
    // one is left out alone: "a:hover, p" still gives the rule for p.
    while (start <= prelude.size()) {
      size_t comma = FindTopLevel(prelude, start, ",");
      if (comma == std::string_view::npos) comma = prelude.size();
      if (auto sel = ParseSelector(TrimHtmlSpace(prelude.substr(start, comma - start)))) {
        rules.push_back({std::move(*sel), declarations, rules.size()});
      }
      start = comma + 1;
    }
  }
}

// A width or height of "0" or "Npx" as an attribute value.
std::optional<std::string> PixelValue(std::string_view value) {
  value = TrimHtmlSpace(value);
  if (value == "0") return std::string("0");
  if (value.size() > 2 && base::ToLower(value.substr(value.size() - 2)) == "px") {
    std::string_view number = value.substr(0, value.size() - 2);
    // Decimals are cut: "12.5px" gives "12". "100%", "auto" and "-5px" give no value.
    size_t dot = number.find('.');
    std::string_view whole = number.substr(0, dot);
    if (whole.empty() || !std::all_of(whole.begin(), whole.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    return std::string(whole);
  }
  return std::nullopt;
}

std::string WriteDeclarations(const std::vector<Declaration>& decls) {
  std::string out;
  for (const auto& d : decls) {
    if (!out.empty()) out.push_back(' ');
    out.append(d.property).append(": ").append(d.value).append(";");
  }
  return out;
}

// The last value wins but keeps the place of the first one. The important flag is dropped, as the
// order of the calls has already settled it.
void Merge(std::vector<Declaration>& into, const Declaration& d) {
  for (auto& existing : into) {
    if (existing.property == d.property) {
      existing.value = d.value;
      return;
    }
  }
  into.push_back({d.property, d.value, false});
}

}  // namespace

// Serves both the rule bodies and the style attribute. A piece without a colon, a name or a value
// is dropped without affecting the rest.
std::vector<Declaration> ParseDeclarations(std::string_view text) {
  std::vector<Declaration> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = FindTopLevel(text, i, ";");
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = TrimHtmlSpace(text.substr(i, end - i));
    i = end + 1;
    // The first colon splits, so later ones, as in a URL, stay in the value.
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    std::string property = base::ToLower(TrimHtmlSpace(item.substr(0, colon)));
    std::string_view value = TrimHtmlSpace(item.substr(colon + 1));
    bool important = false;
    // Blanks around the word are allowed: "red ! important" gives "red" with the flag set.
    if (const size_t bang = value.rfind('!'); bang != std::string_view::npos &&
                                              base::ToLower(TrimHtmlSpace(value.substr(bang + 1))) == "important") {
      important = true;
      value = TrimHtmlSpace(value.substr(0, bang));
    }
    if (property.empty() || value.empty()) continue;
    if (!std::all_of(property.begin(), property.end(), [](char c) { return IsIdentChar(c); })) continue;
    out.push_back({std::move(property), std::string(value), important});
  }
  return out;
}

void InlineCss(Node& document) {
  std::vector<Rule> rules;
  // Style elements of another namespace, such as SVG, are not read.
  ForEachElement(document, [&](Node& el) {
    if (el.tag == "style" && el.ns == Namespace::kHtml) ParseRules(TextContent(el), rules);
  });
  if (rules.empty()) return;
  // Cascade order: specificity, then source order; important declarations come after the
  // element's own style attribute.
  std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) {
    return std::tie(a.selector.specificity, a.order) < std::tie(b.selector.specificity, b.order);
  });
  ForEachElement(document, [&](Node& el) {
    if (el.tag == "style" || el.tag == "head" || el.tag == "title" || el.tag == "meta" || el.tag == "script") return;
    // The pointers stay valid because `rules` is not changed after the sort. They keep the cascade
    // order, so later merges win.
    std::vector<const Rule*> matched;
    for (const auto& rule : rules) {
      const auto& parts = rule.selector.parts;
      if (!CompoundMatches(el, parts.back())) continue;  // the cheap test first
      FailedSet failed;
      if (MatchesFrom(el, parts, parts.size() - 1, rule.selector.needs_memo ? &failed : nullptr)) {
        matched.push_back(&rule);
      }
    }
    if (matched.empty()) return;
    std::vector<Declaration> merged;
    for (const Rule* r : matched) {
      for (const auto& d : r->declarations) {
        if (!d.important) Merge(merged, d);
      }
    }
    // Values for the width and height attributes come from the sheets alone, so this copy is taken
    // before the element's own style is merged. With a sheet width of 600px and an own width of
    // 50%, the style says 50% and the attribute says 600.
    std::vector<Declaration> sheet_sizes = merged;
    if (const std::string* own = el.Attr("style")) {
      for (const auto& d : ParseDeclarations(*own)) Merge(merged, d);
    }
    for (const Rule* r : matched) {
      for (const auto& d : r->declarations) {
        if (d.important) {
          Merge(merged, d);
          Merge(sheet_sizes, d);
        }
      }
    }
    el.SetAttr("style", WriteDeclarations(merged));
    for (const auto& d : sheet_sizes) {
      if (d.property == "width" || d.property == "height") {
        if (auto px = PixelValue(d.value)) el.SetAttr(d.property, *px);
      }
    }
  });
}

}  // namespace qvx::mime::html
