/*
 * Checks the parser, serializer, text converter and pretty printer on small documents, plus one
 * that is nested very deeply.
 */
#include <gtest/gtest.h>

#include "mime/html/dom.hpp"
#include "mime/html/pretty_printer.hpp"
#include "mime/html/text_converter.hpp"
#include "mime/safe_html.hpp"

namespace qvx::mime::html {
namespace {

TEST(HtmlEngine, TextConversion) {
  // Runs of blanks collapse to one, title and style text is left out, and a link is followed by
  // its address in brackets.
  EXPECT_EQ(HtmlToText("<html><head><title>T</title><style>p{}</style></head><body><p>Hello   <b>world</b></p>"
                       "<ul><li>one</li><li>two</li></ul>a<br>b <a href=\"https://e.example/\">link</a></body></html>"),
            "Hello world\n* one\n* two\na\nb link (https://e.example/)");
  // Inside pre the line break and the second line's indent stay, but the blanks at the very start
  // are trimmed.
  EXPECT_EQ(HtmlToText("<pre>  a\n  b</pre>"), "a\n  b");
}

TEST(HtmlEngine, PrettyPrinter) {
  EXPECT_EQ(PrettyPrint("<p>a<br>b</p>"),
            "<html>\n  <head>\n  </head>\n  <body>\n    <p>\n      a\n      <br>\n      b\n    </p>\n  </body>\n</html>\n");
}

TEST(HtmlEngine, DeepNestingIsFlattened) {
  std::string html;
  for (int i = 0; i < 5000; ++i) html += "<div>";
  html += "x";
  auto doc = ParseDocument(html);
  int depth = 0;
  const Node* n = doc.get();
  // Follows the last child down from the document node, so html and body count as steps too. The
  // walk must end at the text, which shows that flattening 5000 levels loses no content.
  while (!n->children.empty()) {
    n = n->children.back().get();
    ++depth;
  }
  EXPECT_LE(depth, kMaxDepth + 2);
  EXPECT_EQ(n->text, "x");
  EXPECT_NE(SafeHtml(html).find("x"), std::string::npos);
}

TEST(HtmlEngine, SerializerEscapesAndKeepsRawText) {
  auto doc = ParseDocument("<p title='a\"b&'>1 < 2</p><style>a > b {}</style>");
  const std::string out = Serialize(*doc);
  EXPECT_NE(out.find("<p title=\"a&#34;b&amp;\">1 &lt; 2</p>"), std::string::npos) << out;
  EXPECT_NE(out.find("<style>a > b {}</style>"), std::string::npos) << out;
}

}  // namespace
}  // namespace qvx::mime::html
