/*
 * Prints the tree recursively into one string, adding the line breaks and indentation itself and
 * leaving the spelling of tags and the escaping to the shared serializer.
 */
#include "mime/html/pretty_printer.hpp"
#include "mime/html/whitespace.hpp"

namespace qvx::mime::html {
namespace {

bool KeepsText(const Node& n) {
  return n.IsElement("pre") || n.IsElement("textarea") || n.IsElement("script") || n.IsElement("style");
}

void Indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

void Print(const Node& n, std::string& out, int level) {
  switch (n.type) {
    case NodeType::kDocument:
      for (const auto& c : n.children) Print(*c, out, level);
      return;
    case NodeType::kText: {
      const std::string_view t = TrimHtmlSpace(n.text);
      // White space between elements vanishes here, so old indentation does not add up.
      if (t.empty()) return;
      Indent(out, level);
      AppendEscaped(out, t);
      out.push_back('\n');
      return;
    }
    case NodeType::kComment:
    case NodeType::kDoctype:
      Indent(out, level);
      out.append(Serialize(n)).push_back('\n');
      return;
    case NodeType::kElement:
      break;
  }
  // Serialized whole, as indentation inside would become part of the text.
  if (KeepsText(n)) {
    Indent(out, level);
    out.append(Serialize(n)).push_back('\n');
    return;
  }
  Indent(out, level);
  // The start tag alone: serialize a shallow copy.
  Node shallow;
  shallow.tag = n.tag;
  shallow.ns = n.ns;
  shallow.attributes = n.attributes;
  std::string tag = Serialize(shallow);
  // The copy has no children, so its end tag follows at once: the name plus three characters, 1 +
  // 3 = 4 for p.
  if (!IsVoidElement(n.tag)) tag.resize(tag.size() - (n.tag.size() + 3));  // drop "</tag>"
  out.append(tag).push_back('\n');
  if (IsVoidElement(n.tag)) return;
  for (const auto& c : n.children) Print(*c, out, level + 1);
  Indent(out, level);
  out.append("</").append(n.tag).append(">\n");
}

}  // namespace

std::string PrettyPrint(const Node& document) {
  std::string out;
  Print(document, out, 0);
  return out;
}

// The parsed tree is a temporary that lives until the string has been built.
std::string PrettyPrint(std::string_view html) { return PrettyPrint(*ParseDocument(html)); }

}  // namespace qvx::mime::html
