/*
 * Turns a parsed HTML tree into plain text in one depth-first walk. The walk fills one shared
 * Writer, which holds back a blank until visible text follows on the same line, so outside pre the
 * indentation of the source leaves no trace. Block elements ask for a line break before and after
 * their children, and the finished text is trimmed at both ends.
 */
#include "mime/html/text_converter.hpp"

#include <array>
#include <algorithm>

namespace qvx::mime::html {
namespace {

bool IsBlock(std::string_view tag) {
  static constexpr std::array<std::string_view, 30> kBlocks = {
      "address", "article", "aside",  "blockquote", "center", "dd", "details", "div",   "dl", "dt",
      "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5",
      "h6",      "header",  "hr",     "li",         "main",   "nav", "ol",     "p",      "section", "table"};
  return std::find(kBlocks.begin(), kBlocks.end(), tag) != kBlocks.end() || tag == "tr" || tag == "ul" ||
         tag == "pre" || tag == "body";
}

bool Skipped(std::string_view tag) {
  return tag == "head" || tag == "script" || tag == "style" || tag == "title" || tag == "noscript" ||
         tag == "template" || tag == "iframe" || tag == "object";
}

struct Writer {
  std::string out;
  bool pending_space = false;

  // Adds a break only when the text is not already at the start of a line, so nested and adjacent
  // blocks share one: a div holding a p with "a", followed by a p with "b", gives two lines with
  // no empty one between.
  void NewLine() {
    pending_space = false;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
  }
  void Text(std::string_view s, bool pre) {
    if (pre) {
      out.append(s);
      pending_space = false;
      return;
    }
    for (char c : s) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        // Only noted here, since the blank may turn out to end a line. The flag outlives this
        // call, so a blank at the end of one text node still parts it from the next.
        pending_space = true;
        continue;
      }
      if (pending_space && !out.empty() && out.back() != '\n' && out.back() != ' ') out.push_back(' ');
      pending_space = false;
      out.push_back(c);
    }
  }
};

void Walk(const Node& n, Writer& w, bool pre) {
  if (n.type == NodeType::kText) {
    w.Text(n.text, pre);
    return;
  }
  if (n.type != NodeType::kElement && n.type != NodeType::kDocument) return;
  if (n.type == NodeType::kElement) {
    if (Skipped(n.tag)) return;
    if (n.tag == "br") {
      // Written directly and not through NewLine, so two br in a row leave an empty line.
      w.out.push_back('\n');
      w.pending_space = false;
      return;
    }
    if (n.tag == "img") {
      if (const std::string* alt = n.Attr("alt"); alt && !alt->empty()) w.Text(*alt, false);
      return;
    }
  }
  const bool block = n.type == NodeType::kElement && IsBlock(n.tag);
  if (block) w.NewLine();
  if (n.IsElement("li")) w.out.append("* ");
  const bool inner_pre = pre || n.IsElement("pre");
  for (const auto& c : n.children) {
    Walk(*c, w, inner_pre);
    // Cells are not blocks: this turns the cells "a" and "b" of one row into "a b".
    if (c->IsElement("td") || c->IsElement("th")) w.pending_space = true;
  }
  if (n.IsElement("a")) {
    const std::string* href = n.Attr("href");
    if (href && !href->empty() && href->rfind("mailto:", 0) != 0 && TextContent(n) != *href &&
        href->front() != '#') {
      w.Text(" (" + *href + ")", false);
    }
  }
  if (block) w.NewLine();
}

}  // namespace

std::string HtmlToText(const Node& document) {
  Writer w;
  Walk(document, w, false);
  std::string& s = w.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t start = 0;
  while (start < s.size() && (s[start] == '\n' || s[start] == ' ')) ++start;
  return s.substr(start);
}

std::string HtmlToText(std::string_view html) { return HtmlToText(*ParseDocument(html)); }

}  // namespace qvx::mime::html
