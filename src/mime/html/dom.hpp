#pragma once
// Our small mutable HTML tree. The parser reads HTML into it; the sanitiser, the CSS inliner,
// the text converter and the pretty-printer work on it; one serializer writes it out.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::mime::html {

enum class NodeType { kDocument, kElement, kText, kComment, kDoctype };
enum class Namespace { kHtml, kSvg, kMathMl };

struct Attribute {
  std::string name;  // lower case
  std::string value;
};

struct Node {
  NodeType type = NodeType::kElement;
  std::string tag;  // elements: lower-case name
  Namespace ns = Namespace::kHtml;
  std::vector<Attribute> attributes;
  std::string text;  // text and comment content; the doctype's name
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;

  bool IsElement(std::string_view name) const { return type == NodeType::kElement && tag == name; }
  const std::string* Attr(std::string_view name) const;
  void SetAttr(std::string_view name, std::string value);
  void RemoveAttr(std::string_view name);

  Node* AppendChild(std::unique_ptr<Node> child);
  // Replaces child `index` by its own children (the element goes, its content stays).
  void Unwrap(std::size_t index);
};

// Elements nested deeper than this are attached to their ancestor at this depth, so every
// walk over the tree stays within a bounded depth (browsers flatten the same way).
inline constexpr int kMaxDepth = 256;

// Parses a whole document; the result always has html, head and body elements.
std::unique_ptr<Node> ParseDocument(std::string_view html);

// Void elements have no content and no end tag.
bool IsVoidElement(std::string_view tag);

// HTML escaping of text and of attribute values (&, <, >, " and ').
void AppendEscaped(std::string& out, std::string_view text);

// Writes the tree out as HTML (the document's children for a document node).
std::string Serialize(const Node& node);

// Every element below `root` in document order.
template <class F>
void ForEachElement(Node& root, F&& f) {
  for (auto& child : root.children) {
    if (child->type == NodeType::kElement) {
      f(*child);
      ForEachElement(*child, f);
    }
  }
}

// The text content of a node (its text descendants joined).
std::string TextContent(const Node& node);

}  // namespace qvx::mime::html
