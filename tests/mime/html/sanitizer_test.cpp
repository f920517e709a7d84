/*
 * Checks the HTML cleaner from three sides: tables of exact results, whole documents with styles,
 * and a shared list of hostile vectors judged by general rules. Most tests call SafeHtml on a
 * string and compare the text that comes out. The vector test also parses the result again and
 * checks every element against the policy, and the last test covers the link checks by themselves.
 */
#include <gtest/gtest.h>

#include "mime/html/dom.hpp"
#include "mime/html/sanitizer.hpp"
#include "mime/safe_html.hpp"
#include "xss_vectors.hpp"

namespace qvx::mime {
namespace {

// Without both body tags the input comes back whole, so a failed comparison shows everything. The
// 6 is the length of the opening tag, which is matched without attributes.
std::string Body(const std::string& html) {
  const size_t start = html.find("<body>");
  const size_t end = html.rfind("</body>");
  if (start == std::string::npos || end == std::string::npos) return html;
  return html.substr(start + 6, end - start - 6);
}

TEST(SafeHtml, KeepsAllowedDropsTheRest) {
  struct Case {
    const char* in;
    const char* body;
  };
  // Elements that are not allowed are unwrapped and keep their text, while a script goes with its
  // content. An anchor that loses its href and a font without attributes are unwrapped too, and an
  // image without an acceptable src disappears. Links with a host get "nofollow noopener" and a
  // new window; mailto and relative links get just nofollow. In the padding case the base64 text
  // has 11 characters instead of 12, not a multiple of four, so the image is dropped.
  const Case cases[] = {
      {"<a href=\"javascript:alert(1)\">x</a>", "x"},
      {"<img src=\"cid:part1\">", "<img src=\"cid:part1\">"},
      {"<a href=\"https://example.com/p?q=1\">x</a>",
       "<a href=\"https://example.com/p?q=1\" rel=\"nofollow noopener\" target=\"_blank\">x</a>"},
      {"<a href=\"mailto:a@b.example\">m</a>", "<a href=\"mailto:a@b.example\" rel=\"nofollow\">m</a>"},
      {"<a href=\"/rel\" target=\"_top\">r</a>", "<a href=\"/rel\" rel=\"nofollow\">r</a>"},
      {"<a href=\"//host.example/x\">h</a>",
       "<a href=\"//host.example/x\" rel=\"nofollow noopener\" target=\"_blank\">h</a>"},
      {"<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"<custom>text</custom>", "text"},
      {"x<!-- secret -->y", "xy"},
      {"<p onclick=\"x()\" class=\"a b\" id=\"i\" title=\"t\">p</p>", "<p class=\"a b\" id=\"i\" title=\"t\">p</p>"},
      {"<p lang=\"1\">p</p>", "<p>p</p>"},  // lang needs two letters in a row
      {"<td>c</td>", "c"},                  // foster rules of the parser
      {"<table width=\"50%\" cellpadding=\"x\"><tr><td nowrap=\"\" colspan=\"2\">c</td></tr></table>",
       "<table width=\"50%\"><tbody><tr><td nowrap=\"\" colspan=\"2\">c</td></tr></tbody></table>"},
      {"<img src=\"data:image/png;base64,iVBORw0KGgo=\">", "<img src=\"data:image/png;base64,iVBORw0KGgo=\">"},
      {"<img src=\"data:image/png;base64,iVBORw0KGgo\">", ""},  // padding missing
      {"<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", ""},
      {"<img src=\" https://example.com/i.png \" width=\"10px\">", "<img src=\"https://example.com/i.png\">"},
      {"<img src=\"https://example.com/a b.png\">", ""},
      {"<font face=\"Arial\" onmouseover=\"x\">f</font>", "<font face=\"Arial\">f</font>"},
      {"<font>f</font>", "f"},
      {"<div data-foo=\"1\" data-xmlfoo=\"2\" data-Bar=\"3\" data-=\"4\">d</div>", "<div data-foo=\"1\" data-bar=\"3\">d</div>"},  // names are read in lower case
      {"<ol type=\"I\"><li value=\"3\" type=\"disc\">l</li></ol>", "<ol type=\"I\"><li value=\"3\" type=\"disc\">l</li></ol>"},
      {"<time datetime=\"2023-03-14T09:30:00Z\">t</time>", "<time datetime=\"2023-03-14T09:30:00Z\">t</time>"},
      {"<p>&lt;b&gt; &amp; \"q\"</p>", "<p>&lt;b&gt; &amp; &#34;q&#34;</p>"},
      {"<p align=\"center\" dir=\"rtl\" style=\"color: red\">s</p>",
       "<p align=\"center\" dir=\"rtl\" style=\"color: red\">s</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(SafeHtml(c.in)), c.body) << c.in;
}

TEST(SafeHtml, RefreshAndBaseNeverSurvive) {
  const std::string out = SafeHtml(
      "<html><head><base href=\"https://evil.example/\"><meta http-equiv=\"refresh\" content=\"0;url=https://evil.example/\">"
      "<meta charset=\"utf-8\"></head><body>x</body></html>");
  EXPECT_EQ(out.find("base"), std::string::npos) << out;
  EXPECT_EQ(out.find("refresh"), std::string::npos) << out;
  // The charset meta must survive, which shows that the refresh is removed for what it does and
  // not because every meta element is dropped.
  EXPECT_NE(out.find("<meta charset=\"utf-8\">"), std::string::npos) << out;
}

TEST(SafeHtml, InlinesDocumentStyles) {
  // The font size is 20px because !important in the sheet beats the 10px of the attribute, while
  // the colour is added from the p rule. A width of 120px on an image also becomes the attribute
  // width="120".
  const std::string out = SafeHtml(
      "<html><head><style>p { color: red; } .big { font-size: 20px !important; } img.w { width: 120px }</style></head>"
      "<body><p class=\"big\" style=\"font-size: 10px\">x</p><img class=\"w\" src=\"cid:i\"></body></html>");
  EXPECT_EQ(out.find("<style"), std::string::npos);
  EXPECT_NE(out.find("<p class=\"big\" style=\"color: red; font-size: 20px;\">x</p>"), std::string::npos) << out;
  EXPECT_NE(out.find("<img class=\"w\" src=\"cid:i\" style=\"width: 120px;\" width=\"120\">"), std::string::npos) << out;
}

TEST(SafeHtml, NbspStaysAnEntityAndBlankStaysAsIs) {
  EXPECT_EQ(Body(SafeHtml("<p>a&nbsp;b&nbsp;&nbsp;c</p>")), "<p>a&nbsp;b&nbsp;&nbsp;c</p>");
  // Empty and blank input comes back as it is, without the html, head and body wrapper that any
  // real text such as "hi" receives.
  EXPECT_EQ(SafeHtml(""), "");
  EXPECT_EQ(SafeHtml(" \r\n\t"), " \r\n\t");
}

TEST(SafeHtml, WholeDocumentComesOut) {
  EXPECT_EQ(SafeHtml("hi"), "<html><head></head><body>hi</body></html>");
}

TEST(StripHtmlTags, NoMarkupAtAll) {
  // The result is still escaped text: the ampersand stays an entity, and a lone bracket or quote
  // is turned into one. Text inside script, style and title is dropped.
  EXPECT_EQ(StripHtmlTags("<p>Hello <b>you</b> &amp; me</p><script>x()</script><style>p{}</style>"),
            "Hello you &amp; me");
  EXPECT_EQ(StripHtmlTags("<title>T</title>a < b \"q\""), "a &lt; b &#34;q&#34;");
}

// Every vector, cleaned: only listed elements, no event handler, only safe links, and a
// second cleaning changes nothing (a result that mutates on re-parse would show here).
TEST(StripHtmlTags, NestedAndManyUnwrappedElementsKeepTheirOrder) {
  // Unwrapping must put children where their parent stood: b, two levels down, has to land between
  // a and c. The empty w leaves nothing behind.
  EXPECT_EQ(StripHtmlTags("<x><y>a<z>b</z></y>c</x>d<w></w>e"), "abcde");
  std::string html, text;
  // Makes 40000 elements to unwrap. The blank after each span belongs to the div and must stay
  // between the numbers, giving "0 1 2 " and so on.
  for (int i = 0; i < 20000; ++i) {
    html += "<div><span>" + std::to_string(i) + "</span> </div>";
    text += std::to_string(i) + " ";
  }
  EXPECT_EQ(StripHtmlTags(html), text);
}

TEST(SafeHtml, XssVectorsComeOutInert) {
  const html::Policy policy = html::SanitizationPolicy();
  for (const auto& vector : test::XssVectors()) {
    const std::string once = SafeHtml(vector);
    EXPECT_EQ(SafeHtml(once), once) << vector;
    // The output is parsed again so that the checks apply to the elements a reader would build
    // from it and not just to its text.
    auto doc = html::ParseDocument(once);
    html::ForEachElement(*doc, [&](html::Node& el) {
      EXPECT_TRUE(policy.elements.contains(el.tag)) << el.tag << " in " << once;
      EXPECT_NE(el.tag, "base");
      for (const auto& a : el.attributes) {
        // rfind with position 0 tests for a prefix: onclick gives 0 and fails, while content gives
        // npos and passes.
        EXPECT_NE(a.name.rfind("on", 0), 0u) << a.name << " in " << once;
        if (a.name == "href" || a.name == "src" || a.name == "cite") {
          // The second argument is true for src alone, since data: images are accepted there but
          // not in href or cite.
          EXPECT_TRUE(html::IsSafeLink(a.value, a.name == "src")) << a.value;
        }
        // These characters would end the name or open new markup once the attribute is written
        // out.
        EXPECT_EQ(a.name.find_first_of("\"'<>=/ "), std::string::npos) << a.name;
      }
    });
    // Text may mention them, escaped; markup may not.
    std::string lower = once;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* bad : {"<script", "<iframe", "<svg", "<math", "<style", "<base", "<object", "<embed"}) {
      EXPECT_EQ(lower.find(bad), std::string::npos) << once;
    }
  }
}

TEST(SafeLinks, Table) {
  // Schemes are compared without regard to case, so CID: passes. A percent sign needs two hex
  // digits, which %zz lacks; a line break inside a scheme is refused, and so is a fragment after a
  // data: image.
  EXPECT_TRUE(html::IsSafeLink("https://a.example/x%20y", false));
  EXPECT_TRUE(html::IsSafeLink("relative/path?x=1#f", false));
  EXPECT_TRUE(html::IsSafeLink("CID:x", true));
  EXPECT_FALSE(html::IsSafeLink("https://a.example/%zz", false));
  EXPECT_FALSE(html::IsSafeLink("ftp://a.example/", false));
  EXPECT_FALSE(html::IsSafeLink("data:image/png;base64,AAAA", false));
  EXPECT_TRUE(html::IsSafeLink("data:image/png;base64,AAAA", true));
  EXPECT_FALSE(html::IsSafeLink("data:image/png;base64,AAAA#x", true));
  EXPECT_FALSE(html::IsSafeLink("java\nscript:x", false));
  EXPECT_TRUE(html::UrlHasHost("https://user@host/x"));
  // The at sign in a mailto address does not make a host; of the links tried here, the one with a
  // part after // has one, even with a user name in front.
  EXPECT_FALSE(html::UrlHasHost("mailto:a@b"));
  EXPECT_FALSE(html::UrlHasHost("/path"));
}

}  // namespace
}  // namespace qvx::mime
