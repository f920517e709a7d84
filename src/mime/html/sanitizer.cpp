/*
 * Filters an HTML tree against a Policy that lists the permitted elements and the rules for their
 * attributes. SanitizeHtml parses the text, has Sanitize clean the tree in place and serializes
 * the result. SanitizeChildren rebuilds each child list from the top down: a node is dropped,
 * replaced by its content, or kept after FilterAttributes has tested its attributes, with
 * CheckValue choosing between a link check and a Pattern. NormaliseDocument then repairs the outer
 * structure. The rules point to patterns in one static object, so policies can be copied without
 * owning them.
 */
#include "mime/html/sanitizer.hpp"

#include <cctype>
#include <optional>

#include "mime/html/pattern.hpp"

namespace qvx::mime::html {
namespace {

// Value patterns of the body policy; compiled once, shared by every call.
struct Patterns {
  Pattern paragraph{R"(^[\p{L}\p{N}\s\-_',\[\]!\./\\\(\)]*\z)"};
  // Pattern::Find searches anywhere, hence the ^ at the start. \z is the very end, where $ would
  // also accept a final line break: 12 followed by a newline fails.
  Pattern integer{R"(^[0-9]+\z)"};
  Pattern number_or_percent{R"(^[0-9]+[%]?\z)"};
  // -.5e3 passes; "5." fails, since a digit has to follow the point.
  Pattern number{R"(^[-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?\z)"};
  // Each finer part is optional but needs the coarser ones before it: a year or a year and month
  // will do, while an hour needs its minutes.
  Pattern date_time{
      R"(^[0-9]{4}(-[0-9]{2}(-[0-9]{2}([ T][0-9]{2}(:[0-9]{2}){1,2}(.[0-9]{1,6})?Z?([\+-][0-9]{2}:[0-9]{2})?)?)?)?\z)"};
  Pattern list_type{R"((?i)^(circle|disc|square|a|A|i|I|1)\z)"};
  Pattern vertical_align{R"((?i)^(baseline|bottom|middle|top)\z)"};
  Pattern tokens{R"(^([\s\p{L}\p{N}_-]+)\z)"};
  Pattern identifier{R"([a-zA-Z0-9\:\-_\.]+)"};
  Pattern language{R"([a-zA-Z]{2,20})"};
  // The empty branch covers the attribute written without a value.
  Pattern open_flag{R"((?i)^(|open)\z)"};
  Pattern map_name{R"(^([\p{L}\p{N}_-]+)\z)"};
  // At least two numbers: 0,0,10 passes and 5 alone fails.
  Pattern coordinates{R"(^([0-9]+,)+[0-9]+\z)"};
  Pattern area_shape{R"((?i)^(default|circle|rect|poly)\z)"};
  Pattern map_reference{R"((?i)^#[\p{L}\p{N}_-]+\z)"};
  Pattern cell_scope{R"((?i)(?:row|col)(?:group)?)"};
  Pattern no_wrap{R"((?i)|nowrap)"};
  Pattern image_data{R"(^image/(gif|jpeg|png|webp);base64,)"};
};

// Built on the first call and kept until the program ends, so the pointers that Match puts into
// rules stay valid.
const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

AttributeRule Any() { return {}; }
AttributeRule Match(const Pattern& p) { return {.pattern = &p}; }
AttributeRule Link() { return {.link = true}; }
AttributeRule ImageSource() { return {.link = true, .image = true}; }

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '/') return 62;
  return -1;
}

// Standard padded Base64, as a whole.
bool IsPaddedBase64(std::string_view s) {
  // Padded Base64 comes in groups of four characters; an empty payload passes too.
  if (s.size() % 4 != 0) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=') {
      // Counts from the first = to the end. QQ== gives 2 and QUI= gives 1, which pass; Q=== gives
      // 3 and fails, and QQ=A fails on the next test.
      const size_t rest = s.size() - i;
      if (rest > 2) return false;
      if (rest == 2 && s[i + 1] != '=') return false;
      return true;
    }
    if (Base64Value(s[i]) < 0) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The scheme of a URL ("" when it has none), lower-cased.
std::optional<std::string> SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;  // ":x" is not a URL
      return AsciiLower(url.substr(0, i));
    }
    const bool alpha = std::isalpha(static_cast<unsigned char>(c)) != 0;
    const bool ok = alpha || (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::string();
  }
  return std::string();
}

// Well-formed: no control characters, no blanks, every "%" followed by two hex digits.
bool WellFormedUrl(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7F) return false;
    if (c == '%') {
      // i + 2 must still be an index into url: %41 passes, while %4 at the end fails.
      if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
        return false;
      }
    }
  }
  return true;
}

bool ValidDataAttributeName(std::string_view name) {
  if (name.size() <= 5 || name.substr(0, 5) != "data-") return false;
  const std::string_view rest = name.substr(5);
  if (rest.size() > 3 && AsciiLower(rest.substr(0, 3)) == "xml") return false;
  for (char c : rest) {
    // Beyond the documented rule (no upper case, no ";"), keep names to characters that
    // cannot change how the serialized tag reads.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Compares whole, case-sensitive tokens between spaces, so follow is not found in nofollow.
bool HasToken(std::string_view list, std::string_view token) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    size_t j = i;
    while (j < list.size() && list[j] != ' ') ++j;
    if (list.substr(i, j - i) == token) return true;
    i = j;
  }
  return false;
}

void AddToken(Node& el, std::string_view attr, std::string_view token) {
  const std::string* current = el.Attr(attr);
  if (!current) {
    el.SetAttr(attr, std::string(token));
  } else if (!HasToken(*current, token)) {
    // current points into the attributes, so the joined string is built before SetAttr overwrites
    // it. Skipping a token already present keeps repeated runs from piling them up.
    el.SetAttr(attr, *current + " " + std::string(token));
  }
}

// May change value: a link is stored without its surrounding blanks. A rule with neither link nor
// pattern accepts any value.
bool CheckValue(const AttributeRule& rule, std::string& value) {
  if (rule.link) {
    const std::string_view trimmed = TrimBlanks(value);
    if (!IsSafeLink(trimmed, rule.image)) return false;
    // trimmed is a view of value's own buffer, hence the copy before the assignment.
    value = std::string(trimmed);
    return true;
  }
  return rule.pattern == nullptr || rule.pattern->Find(value);
}

void FilterAttributes(Node& el, const AttributeRules& own, const Policy& policy) {
  std::vector<Attribute> kept;
  for (auto& a : el.attributes) {
    const AttributeRule* rule = nullptr;
    // The element's own rule wins outright: if it refuses the value, the global rule is not tried.
    // Data attributes come last, and their values are kept as they are.
    if (auto it = own.find(a.name); it != own.end()) {
      rule = &it->second;
    } else if (auto g = policy.global_attributes.find(a.name); g != policy.global_attributes.end()) {
      rule = &g->second;
    } else if (policy.allow_data_attributes && ValidDataAttributeName(a.name)) {
      kept.push_back(std::move(a));
      continue;
    }
    if (rule && CheckValue(*rule, a.value)) kept.push_back(std::move(a));
  }
  el.attributes = std::move(kept);
}

// One pass over the children: an unwrapped element's content takes its place and is looked
// at in turn, through a stack, so long runs of unwrapped siblings stay linear.
void SanitizeChildren(Node& parent, const Policy& policy) {
  // A stack with the next node on top. Children a, X holding b and c, and d, with X unwrapped,
  // come off as a, b, c, d, and b and c are then judged as children of parent.
  std::vector<std::unique_ptr<Node>> pending;
  pending.reserve(parent.children.size());
  for (auto it = parent.children.rbegin(); it != parent.children.rend(); ++it) pending.push_back(std::move(*it));
  parent.children.clear();
  auto unwrap = [&](std::unique_ptr<Node> gone) {
    for (auto it = gone->children.rbegin(); it != gone->children.rend(); ++it) pending.push_back(std::move(*it));
  };
  auto keep = [&](std::unique_ptr<Node> node) {
    node->parent = &parent;
    parent.children.push_back(std::move(node));
  };
  while (!pending.empty()) {
    std::unique_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    Node& c = *node;
    // The doctype goes too, so the cleaned text starts without one.
    if (c.type == NodeType::kComment || c.type == NodeType::kDoctype || c.type == NodeType::kDocument) continue;
    if (c.type == NodeType::kText) {
      keep(std::move(node));
      continue;
    }
    // Tested before the element list, so an element named in both is dropped.
    if (policy.drop_with_content.contains(c.tag)) continue;
    auto listed = policy.elements.find(c.tag);
    // A base element would re-point every relative link of the interface, and a refresh
    // would navigate it away: neither ever stays.
    const bool forbidden = c.tag == "base" || (c.tag == "meta" && c.Attr("http-equiv") != nullptr);
    // SVG and MathML elements would read as other elements once written out as HTML, and
    // the document's own frame elements belong only where the parser puts them.
    const bool foreign = c.ns != Namespace::kHtml;
    const bool misplaced = (c.tag == "html" && parent.type != NodeType::kDocument) ||
                           ((c.tag == "head" || c.tag == "body") && !parent.IsElement("html"));
    if (listed == policy.elements.end() || forbidden || foreign || misplaced) {
      unwrap(std::move(node));  // its content, if any, is looked at in place
      continue;
    }
    FilterAttributes(c, listed->second, policy);
    if (policy.rewrite_links && (c.tag == "a" || c.tag == "area")) {
      if (const std::string* href = c.Attr("href")) {
        // Worked out before AddToken, which may grow the attributes vector and leave href
        // dangling. An a element whose link has a host gets rel "nofollow noopener" and target
        // _blank; with /x it gets just nofollow.
        const bool host = c.tag == "a" && UrlHasHost(*href);
        AddToken(c, "rel", "nofollow");
        if (host) {
          c.SetAttr("target", "_blank");
          AddToken(c, "rel", "noopener");
        }
      }
    }
    // Counts what is left after filtering: a link whose href was refused is replaced by its
    // content.
    if (c.attributes.empty() && policy.need_attributes.contains(c.tag)) {
      unwrap(std::move(node));
      continue;
    }
    // The recursion stays bounded for parsed trees, as unwrapping makes a tree shallower and never
    // deeper.
    SanitizeChildren(c, policy);
    keep(std::move(node));
  }
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

Node* ChildElement(Node& parent, std::string_view tag) {
  for (auto& c : parent.children) {
    if (c->IsElement(tag)) return c.get();
  }
  return nullptr;
}

// Keeps the document in the shape a second parse would give it: html holds head and body,
// and head holds only what a parser leaves there, so cleaning twice gives the same text.
void NormaliseDocument(Node& doc) {
  Node* html = ChildElement(doc, "html");
  if (!html) return;
  Node* head = ChildElement(*html, "head");
  Node* body = ChildElement(*html, "body");
  // Happens when the policy unwraps body, or when the document has a frameset in its place.
  if (!body) {
    auto fresh = std::make_unique<Node>();
    fresh->tag = "body";
    body = html->AppendChild(std::move(fresh));
  }
  if (!head) return;
  std::vector<std::unique_ptr<Node>> moved;
  for (size_t i = 0; i < head->children.size();) {
    Node& c = *head->children[i];
    // Unwrapping can leave other nodes in head, such as the content of an unlisted element.
    const bool stays = c.IsElement("title") || c.IsElement("meta") ||
                       (c.type == NodeType::kText && c.text.find_first_not_of(" \t\r\n\f") == std::string::npos);
    if (stays) {
      ++i;
      continue;
    }
    moved.push_back(std::move(head->children[i]));
    // i stays as it is, since the next child has moved to this index.
    head->children.erase(head->children.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Head comes before body, so the nodes go to the front of body in their old order. The parent
  // pointers are set by hand because AppendChild is not used.
  for (auto& m : moved) m->parent = body;
  body->children.insert(body->children.begin(), std::make_move_iterator(moved.begin()),
                        std::make_move_iterator(moved.end()));
}

}  // namespace

// image admits embedded images on top of the ordinary links. Other URLs are relative or use a
// scheme named here: host.name:80/x is refused, because host.name reads as the scheme.
bool IsSafeLink(std::string_view value, bool image) {
  const std::string_view url = TrimBlanks(value);
  const auto scheme = SchemeOf(url);
  if (!scheme) return false;
  if (*scheme == "data") {
    if (!image) return false;
    const std::string_view rest = url.substr(5);
    if (rest.find('?') != std::string_view::npos || rest.find('#') != std::string_view::npos) return false;
    for (char c : rest) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    }
    static constexpr std::string_view kPrefixes[] = {"image/gif;base64,", "image/jpeg;base64,", "image/png;base64,",
                                                     "image/webp;base64,"};
    // The media type is compared with exact case, and what follows has to be Base64 as a whole.
    for (auto prefix : kPrefixes) {
      if (rest.substr(0, prefix.size()) == prefix) return IsPaddedBase64(rest.substr(prefix.size()));
    }
    return false;
  }
  if (!WellFormedUrl(url)) return false;
  if (scheme->empty()) return true;  // relative
  // cid refers to another part of the same message, as mails do for their inline images.
  return *scheme == "http" || *scheme == "https" || *scheme == "mailto" || *scheme == "cid";
}

bool UrlHasHost(std::string_view value) {
  std::string_view url = TrimBlanks(value);
  const auto scheme = SchemeOf(url);
  if (!scheme) return false;
  if (!scheme->empty()) url.remove_prefix(scheme->size() + 1);
  if (url.substr(0, 2) != "//") return false;
  url.remove_prefix(2);
  const size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  // user@host:80 leaves host:80; user@ leaves nothing and counts as no host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty();
}

Policy SanitizationPolicy() {
  const Patterns& p = P();
  Policy policy;
  for (const char* name : {"style", "background", "align", "bgcolor", "color", "border", "dir"}) {
    policy.global_attributes[name] = Any();
  }
  policy.global_attributes["class"] = Match(p.tokens);
  policy.global_attributes["id"] = Match(p.identifier);
  policy.global_attributes["lang"] = Match(p.language);
  policy.global_attributes["title"] = Match(p.paragraph);
  policy.allow_data_attributes = true;

  auto& e = policy.elements;
  e["html"] = {{"xmlns", Any()}, {"xml:lang", Any()}};
  for (const char* name : {"head", "body", "title", "center", "base"}) e[name] = {};
  e["meta"] = {{"charset", Any()}, {"content", Any()}, {"http-equiv", Any()}, {"name", Any()}, {"scheme", Any()}};
  e["font"] = {{"face", Any()}};
  for (const char* name : {"article", "aside", "figure", "figcaption", "section", "summary", "hgroup", "h1", "h2",
                           "h3", "h4", "h5", "h6", "br", "div", "hr", "p", "span", "wbr", "b", "i", "u", "s",
                           "strike", "tt", "small", "pre", "em", "strong", "sub", "sup", "mark", "code", "samp",
                           "var", "dfn", "abbr", "acronym", "cite", "bdi", "bdo", "rp", "rt", "ruby", "dl", "dt",
                           "dd", "caption"}) {
    e[name] = {};
  }
  e["details"] = {{"open", Match(p.open_flag)}};
  e["blockquote"] = {{"cite", Link()}};
  e["q"] = {{"cite", Link()}};
  e["time"] = {{"datetime", Match(p.date_time)}};
  e["del"] = {{"cite", Match(p.paragraph)}, {"datetime", Match(p.date_time)}};
  // Copies the rules as they stand, so del has to be filled in first; ul, colgroup and th work the
  // same way.
  e["ins"] = e["del"];
  e["a"] = {{"href", Link()}};
  e["map"] = {{"name", Match(p.map_name)}};
  e["area"] = {{"href", Link()},
               {"alt", Match(p.paragraph)},
               {"coords", Match(p.coordinates)},
               {"rel", Match(p.tokens)},
               {"shape", Match(p.area_shape)}};
  e["img"] = {{"src", ImageSource()},
              {"alt", Any()},
              {"height", Match(p.number_or_percent)},
              {"width", Match(p.number_or_percent)},
              {"usemap", Match(p.map_reference)}};
  e["ol"] = {{"type", Match(p.list_type)}};
  e["ul"] = e["ol"];
  e["li"] = {{"type", Match(p.list_type)}, {"value", Match(p.integer)}};
  e["table"] = {{"height", Match(p.number_or_percent)},
                {"width", Match(p.number_or_percent)},
                {"summary", Match(p.paragraph)},
                {"cellpadding", Match(p.integer)},
                {"cellspacing", Match(p.integer)}};
  e["col"] = {{"height", Match(p.number_or_percent)},
              {"width", Match(p.number_or_percent)},
              {"span", Match(p.integer)},
              {"valign", Match(p.vertical_align)}};
  e["colgroup"] = e["col"];
  for (const char* name : {"thead", "tr", "tbody", "tfoot"}) e[name] = {{"valign", Match(p.vertical_align)}};
  e["td"] = {{"abbr", Match(p.paragraph)},
             {"colspan", Match(p.integer)},
             {"rowspan", Match(p.integer)},
             {"headers", Match(p.tokens)},
             {"height", Match(p.number_or_percent)},
             {"width", Match(p.number_or_percent)},
             {"scope", Match(p.cell_scope)},
             {"valign", Match(p.vertical_align)},
             {"nowrap", Match(p.no_wrap)}};
  e["th"] = e["td"];
  e["meter"] = {{"value", Match(p.number)}, {"min", Match(p.number)},  {"max", Match(p.number)},
                {"low", Match(p.number)},   {"high", Match(p.number)}, {"optimum", Match(p.number)}};
  e["progress"] = {{"value", Match(p.number)}, {"max", Match(p.number)}};

  // Unwrapping these would turn script or style code into visible text. InlineCss has to run
  // before this, as the style elements it reads are gone afterwards.
  policy.drop_with_content = {"script", "style", "iframe", "frame", "frameset", "object", "noscript",
                              "noembed", "noframes", "nostyle"};
  policy.need_attributes = {"a", "area", "base", "bdo", "font", "img", "map", "meta", "meter", "progress"};
  policy.rewrite_links = true;
  return policy;
}

// Lists no elements, so whatever is not dropped is replaced by its content and text is left.
Policy StripPolicy() {
  Policy policy;
  policy.drop_with_content = {"frame", "frameset", "iframe", "noembed", "noframes", "noscript",
                              "nostyle", "object", "script", "style", "title"};
  return policy;
}

// root itself is not tested, just what is below it. The shape is repaired for a whole document
// under a policy that lists elements; under StripPolicy there is no html element left to repair.
void Sanitize(Node& root, const Policy& policy) {
  SanitizeChildren(root, policy);
  if (root.type == NodeType::kDocument && !policy.elements.empty()) NormaliseDocument(root);
}

std::string SanitizeHtml(std::string_view html, const Policy& policy) {
  // Returned unchanged, since parsing would wrap it in html, head and body.
  if (IsBlank(html)) return std::string(html);
  auto doc = ParseDocument(html);
  Sanitize(*doc, policy);
  return Serialize(*doc);
}

// The result is still HTML: an ampersand in the text is written escaped.
std::string StripTags(std::string_view html) { return SanitizeHtml(html, StripPolicy()); }

}  // namespace qvx::mime::html
