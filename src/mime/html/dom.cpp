/*
 * Turns HTML text into a tree of Node objects through gumbo and writes such a tree back out as
 * text. ParseDocument lets gumbo build its own tree, copies it with CopyTree into nodes that own
 * their strings, and then frees gumbo's. Serialize and TextContent walk the copy recursively,
 * which works because CopyTree caps the nesting at kMaxDepth. The Node methods keep each child's
 * parent pointer in step with the children vector, and SerializeInto relies on that pointer when
 * it decides whether a text is escaped.
 */
#include "mime/html/dom.hpp"
#include "base/text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace qvx::mime::html {
namespace {

std::string TagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  // gumbo has no name for unknown tags, so the name is cut out of the source text: a start tag
  // written as My-Tag with attributes yields my-tag.
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return base::ToLower(std::string_view(piece.data ? piece.data : "", piece.length));
}

Namespace ToNamespace(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG: return Namespace::kSvg;
    case GUMBO_NAMESPACE_MATHML: return Namespace::kMathMl;
    default: return Namespace::kHtml;
  }
}

// gumbo splits the prefix off foreign attributes. Putting it back turns href in the xlink
// namespace into xlink:href, so it is not mistaken for a plain href.
std::string AttrName(const GumboAttribute& a) {
  std::string name = base::ToLower(a.name ? a.name : "");
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink:" + name;
    case GUMBO_ATTR_NAMESPACE_XML: return "xml:" + name;
    case GUMBO_ATTR_NAMESPACE_XMLNS: return name == "xmlns" ? name : "xmlns:" + name;
    default: return name;
  }
}

const GumboVector* ChildrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}

// Copies gumbo's tree without recursion: an explicit stack of (source, target parent, depth).
void CopyTree(const GumboNode* source_root, Node* target_root) {
  struct Item {
    const GumboNode* src;
    Node* parent;
    int depth;
  };
  std::vector<Item> stack;
  auto push_children = [&](const GumboNode* src, Node* parent, int depth) {
    const GumboVector* kids = ChildrenOf(src);
    if (!kids) return;
    // Pushed last to first, so the first child is popped first and its own children come before
    // its siblings. Nodes thus arrive in document order, which AppendChild and the text merge
    // below need.
    for (unsigned i = kids->length; i-- > 0;) {
      stack.push_back({static_cast<const GumboNode*>(kids->data[i]), parent, depth});
    }
  };
  push_children(source_root, target_root, 1);
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    const GumboNode* src = item.src;
    auto node = std::make_unique<Node>();
    switch (src->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = src->v.element;
        node->type = NodeType::kElement;
        node->tag = TagName(el);
        node->ns = ToNamespace(el.tag_namespace);
        for (unsigned i = 0; i < el.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
          node->attributes.push_back({AttrName(*a), a->value ? a->value : ""});
        }
        // Too deep: the element's content joins the ancestor at the depth limit.
        Node* parent = item.parent;
        // The element's tag and attributes are lost here. Its children keep the same depth and
        // parent, so an element at depth 257 hands its content to the one at 256, however deep the
        // rest goes.
        if (item.depth > kMaxDepth) {
          push_children(src, parent, item.depth);
          continue;
        }
        Node* added = parent->AppendChild(std::move(node));
        push_children(src, added, item.depth + 1);
        continue;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        node->type = NodeType::kText;
        node->text = src->v.text.text ? src->v.text.text : "";
        break;
      case GUMBO_NODE_COMMENT:
        node->type = NodeType::kComment;
        node->text = src->v.text.text ? src->v.text.text : "";
        break;
      default:
        continue;
    }
    // Adjacent texts merge, as they would after a second parse.
    Node* parent = item.parent;
    // At the depth limit x, a dropped element holding y, and z arrive as three texts and become
    // the single text xyz.
    if (node->type == NodeType::kText && !parent->children.empty() &&
        parent->children.back()->type == NodeType::kText) {
      parent->children.back()->text += node->text;
      continue;
    }
    parent->AppendChild(std::move(node));
  }
}

// Elements whose text the parser reads raw; their text is written back unescaped.
bool IsRawTextElement(const Node& n) {
  static constexpr std::array<std::string_view, 8> kRaw = {"style", "script", "xmp", "iframe",
                                                           "noembed", "noframes", "plaintext", "noscript"};
  // The namespace matters: a style element inside SVG is parsed as ordinary markup, so its text
  // has to be escaped again.
  return n.type == NodeType::kElement && n.ns == Namespace::kHtml &&
         std::find(kRaw.begin(), kRaw.end(), n.tag) != kRaw.end();
}

void SerializeInto(std::string& out, const Node& n) {
  switch (n.type) {
    case NodeType::kDocument:
      for (const auto& c : n.children) SerializeInto(out, *c);
      return;
    case NodeType::kDoctype:
      out.append("<!DOCTYPE ").append(n.text.empty() ? "html" : n.text).append(">");
      return;
    case NodeType::kComment:
      out.append("<!--").append(n.text).append("-->");
      return;
    case NodeType::kText:
      // The parent decides, so a text node without a parent is escaped.
      if (n.parent && IsRawTextElement(*n.parent)) {
        out.append(n.text);
      } else {
        AppendEscaped(out, n.text);
      }
      return;
    case NodeType::kElement:
      break;
  }
  out.push_back('<');
  out.append(n.tag);
  for (const auto& a : n.attributes) {
    out.push_back(' ');
    out.append(a.name);
    out.append("=\"");
    AppendEscaped(out, a.value);
    out.push_back('"');
  }
  out.push_back('>');
  if (IsVoidElement(n.tag) && n.ns == Namespace::kHtml) return;
  for (const auto& c : n.children) SerializeInto(out, *c);
  out.append("</").append(n.tag).append(">");
}

void TextInto(std::string& out, const Node& n) {
  if (n.type == NodeType::kText) out.append(n.text);
  for (const auto& c : n.children) TextInto(out, *c);
}

}  // namespace

// The pointer leads into the attributes vector, so SetAttr or RemoveAttr can leave it dangling.
// Null means absent; an attribute without a value gives an empty string.
const std::string* Node::Attr(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

void Node::SetAttr(std::string_view name, std::string value) {
  for (auto& a : attributes) {
    if (a.name == name) {
      a.value = std::move(value);
      return;
    }
  }
  attributes.push_back({std::string(name), std::move(value)});
}

void Node::RemoveAttr(std::string_view name) {
  std::erase_if(attributes, [&](const Attribute& a) { return a.name == name; });
}

// The returned pointer stays valid when children grows, since the vector moves the owning pointers
// and not the nodes.
Node* Node::AppendChild(std::unique_ptr<Node> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return children.back().get();
}

// index must be in range. The element is held in gone until its children have moved out; with
// children a, b, c and b holding x and y, Unwrap(1) gives a, x, y, c.
void Node::Unwrap(std::size_t index) {
  std::unique_ptr<Node> gone = std::move(children[index]);
  for (auto& c : gone->children) c->parent = this;
  auto at = children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
  children.insert(at, std::make_move_iterator(gone->children.begin()), std::make_move_iterator(gone->children.end()));
}

bool IsVoidElement(std::string_view tag) {
  static constexpr std::array<std::string_view, 16> kVoid = {"area", "base", "br", "col", "embed", "hr",
                                                             "img", "input", "keygen", "link", "meta", "param",
                                                             "source", "track", "wbr", "basefont"};
  return std::find(kVoid.begin(), kVoid.end(), tag) != kVoid.end();
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      // A NUL becomes U+FFFD, written as its three UTF-8 bytes.
      case '\0': out.append("\xEF\xBF\xBD"); break;
      default: out.push_back(c);
    }
  }
}

std::unique_ptr<Node> ParseDocument(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 16;  // errors are not used; keep their list short
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  auto doc = std::make_unique<Node>();
  doc->type = NodeType::kDocument;
  // Added before the copy so that it comes first. Public and system identifiers are not carried
  // over, just the name.
  if (output->document->v.document.has_doctype) {
    auto dt = std::make_unique<Node>();
    dt->type = NodeType::kDoctype;
    dt->text = base::ToLower(output->document->v.document.name ? output->document->v.document.name : "html");
    doc->AppendChild(std::move(dt));
  }
  CopyTree(output->document, doc.get());
  // The copy has to be finished before gumbo's tree is freed; afterwards nothing in doc points
  // into that tree or into html.
  gumbo_destroy_output(&options, output);
  return doc;
}

std::string Serialize(const Node& node) {
  std::string out;
  SerializeInto(out, node);
  return out;
}

std::string TextContent(const Node& node) {
  std::string out;
  TextInto(out, node);
  return out;
}

}  // namespace qvx::mime::html
