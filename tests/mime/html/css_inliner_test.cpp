/*
 * Checks that rules from a style element end up as style attributes on the elements they match.
 * Each case passes through the real parser, InlineCss and the serializer, so the expected text
 * also shows what those do, such as the added tbody and the normalised "color: red;" spacing.
 */
#include "mime/html/css_inliner.hpp"

#include <gtest/gtest.h>

#include "mime/html/dom.hpp"

namespace qvx::mime::html {
namespace {

// Searches for the end of the opening body tag instead of a fixed string, because a rule such as
// *{margin:0} can put a style attribute on body itself.
std::string Inline(const std::string& css, const std::string& body) {
  auto doc = ParseDocument("<html><head><style>" + css + "</style></head><body>" + body + "</body></html>");
  InlineCss(*doc);
  std::string out = Serialize(*doc);
  const size_t start = out.find('>', out.find("<body")) + 1;
  return out.substr(start, out.rfind("</body>") - start);
}

TEST(CssInliner, SelectorsAndCombinators) {
  struct Case {
    const char* css;
    const char* body;
    const char* expected;
  };
  // An id beats a class and a class beats a tag name, whatever the order of the rules. An existing
  // style attribute beats a plain rule but loses to !important. Rules with :hover, ::first-line or
  // @media leave the elements unchanged, and a semicolon inside a quoted url does not end the
  // declaration. For td, height:0 is also copied to the height attribute.
  const Case cases[] = {
      {"p{color:red}", "<p>x</p>", "<p style=\"color: red;\">x</p>"},
      {"*{margin:0}", "<b>x</b>", "<b style=\"margin: 0;\">x</b>"},
      {"#a{color:red} .c{color:blue}", "<p id=\"a\" class=\"c\">x</p>", "<p id=\"a\" class=\"c\" style=\"color: red;\">x</p>"},
      {".c{color:blue} p{color:red}", "<p class=\"c\">x</p>", "<p class=\"c\" style=\"color: blue;\">x</p>"},
      {"div p{color:red}", "<div><span><p>x</p></span></div><p>y</p>",
       "<div><span><p style=\"color: red;\">x</p></span></div><p>y</p>"},
      {"div>p{color:red}", "<div><span><p>x</p></span><p>y</p></div>",
       "<div><span><p>x</p></span><p style=\"color: red;\">y</p></div>"},
      {"h1+p{color:red}", "<h1>a</h1><p>b</p><p>c</p>", "<h1>a</h1><p style=\"color: red;\">b</p><p>c</p>"},
      {"h1~p{color:red}", "<h1>a</h1><div></div><p>b</p>",
       "<h1>a</h1><div></div><p style=\"color: red;\">b</p>"},
      {"[data-x]{color:red} a[href^=\"https\"]{color:blue}", "<p data-x=\"\">x</p><a href=\"https://e\">l</a>",
       "<p data-x=\"\" style=\"color: red;\">x</p><a href=\"https://e\" style=\"color: blue;\">l</a>"},
      {"a:hover{color:red} p::first-line{color:red} @media (max-width:600px){p{color:green}}", "<a>x</a><p>y</p>",
       "<a>x</a><p>y</p>"},
      {"p, .x { color : red ; } /* note */ td{height:0}", "<p>a</p><table><tr><td>c</td></tr></table>",
       "<p style=\"color: red;\">a</p><table><tbody><tr><td style=\"height: 0;\" height=\"0\">c</td></tr></tbody></table>"},
      {"p{color:red}", "<p style=\"color: blue\">x</p>", "<p style=\"color: blue;\">x</p>"},
      {"p{color:red !important}", "<p style=\"color: blue\">x</p>", "<p style=\"color: red;\">x</p>"},
      {"p{background:url(\"a;b.png\")}", "<p>x</p>", "<p style=\"background: url(&#34;a;b.png&#34;);\">x</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Inline(c.css, c.body), c.expected) << c.css;
}

TEST(CssInliner, DeepDescendantChainStaysFast) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "<div>";
  body += "<span>x</span>";
  // Twelve descendant steps over 200 ancestors: exponential without the failure memo.
  const std::string out = Inline("div div div div div div div div div div div div b{color:red}", body);
  // The body has no b element, so the rule matches nothing and no style attribute may appear.
  EXPECT_EQ(out.find("style"), std::string::npos);
}

}  // namespace
}  // namespace qvx::mime::html
