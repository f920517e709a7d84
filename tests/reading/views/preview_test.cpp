// The one-pass preview reader against the full parser: wherever it answers, its text is the
// full parser's (all of it, or a start longer than the preview's limit).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mime/html/sanitizer.hpp"
#include "mime/html/text_prefix.hpp"

namespace qvx::mime::html {
namespace {

// Runs the one-pass reader StripTagsPrefix beside the full parser StripTags on chosen and
// generated markup. AgreesWithFullParser reads a text whole with a huge limit, then every leading
// cut of it with a small one, and compares only the answers given as kDone. Lengths and starts are
// measured in UTF-8 characters by Chars and FirstChars. Common markup has to be read in one pass,
// hostile markup may be left to the full parser, and generated texts must be read in one pass
// often enough for the comparison to mean something.
std::size_t Chars(const std::string& s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes, whose top bits are 10. "é" is C3 A9
  // and counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Stops at the lead byte after the n-th character, so that character keeps its continuation bytes.
// With "éx" and n = 1, C3 lowers n to 0, A9 is passed over, and "x" ends the loop at two bytes. A
// shorter text comes back whole.
std::string FirstChars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == 0) break;
      --n;
    }
  }
  return s.substr(0, i);
}

// Checks one text whole and cut at every length; returns whether the whole text was read
// without the full parser.
bool AgreesWithFullParser(const std::string& html, std::size_t limit) {
  const std::string full = StripTags(html);
  // The limit is far above the length of these texts, so kDone here means that the entire text was
  // read.
  const auto whole = StripTagsPrefix(html, true, 1u << 30);
  // The input is declared complete, so asking for more would leave a caller waiting for bytes that
  // never come.
  EXPECT_NE(whole.state, PrefixState::kNeedMore) << html;
  if (whole.state == PrefixState::kDone) {
    EXPECT_EQ(whole.text, full) << html;
  }
  // Cuts go byte by byte, so they also fall inside tags, entities and UTF-8 sequences. The last
  // one is the whole text again, now under the small limit.
  for (std::size_t cut = 0; cut <= html.size(); ++cut) {
    const bool complete = cut == html.size();
    const auto head = StripTagsPrefix(std::string_view(html).substr(0, cut), complete, limit);
    // Asking for more or leaving the text to the full parser is a valid answer to a cut, and gives
    // no text to compare.
    if (head.state != PrefixState::kDone) continue;
    // Within the limit at the end of the input, the answer must be the full text. In other cases
    // the reader stopped early and must have passed the limit: with a limit of 10, it needs at
    // least 11 characters, and the first 10 must match.
    if (complete && Chars(head.text) <= limit) {
      EXPECT_EQ(head.text, full) << html;
    } else {
      EXPECT_GT(Chars(head.text), limit) << html << " cut at " << cut;
      EXPECT_EQ(FirstChars(head.text, limit), FirstChars(full, limit)) << html << " cut at " << cut;
    }
  }
  // Only the whole read decides the result; the cuts can fail the test but not change it.
  return whole.state == PrefixState::kDone;
}

TEST(PreviewReader, CommonMailMarkupIsReadInOnePass) {
  const std::vector<std::string> cases = {
      "Hello world",
      "<html><head><title>T</title><style>p{color:red}</style></head><body><p>Hi &amp; bye</p></body></html>",
      "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta charset=\"utf-8\">\r\n</head>\r\n<body>\r\n<div>Line one<br>Line "
      "two</div>\r\n</body>\r\n</html>\r\n",
      "   <p>leading blanks</p>   trailing  ",
      "<head> kept in head </head> after head <body>body</body> after body </html> after all",
      "<p class='a>b' data-x=\"1 > 2\" id=plain>quoted &gt; values</p>",
      "<!-- a comment --><p>x</p><!--><p>y</p><!---><p>z</p><!-- a --!> b",
      "<?xml version=\"1.0\"?><o:p>office</o:p><![if !supportLists]>item<![endif]>",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 &nbsp;&#233;&#x20AC;&quot;'\"",
      "<pre>\nfirst line kept</pre><pre>\r\nsecond</pre><listing>\rthird</listing>",
      "<script>if (a < b) { x = '</scrip'; }</script>after<SCRIPT type=x>y</SCRIPT >z",
      "<style>a{}</style\n>s<iframe src=x>inner <b>text</b></iframe>t<noembed>n</noembed>u",
      "a < b and c > d & e; AT & T",
      "<b>bold<i>both</b>italic</i> <a href=x>1<div>2</a>3</div>",
      "<title>only a title</title>",
      "<style>never closed",
  };
  for (const auto& html : cases) EXPECT_TRUE(AgreesWithFullParser(html, 10)) << html;
}

TEST(PreviewReader, HostileMarkupAgreesOrGoesToTheFullParser) {
  const std::vector<std::string> cases = {
      "<table>fostered<tr><td>cell</td></tr>after</table>",
      "<script><!-- <script>x</script> y --></script>z",
      "<svg><style>s</style><title>t</title></svg>text<math><mi>m</mi></math>",
      "<textarea>\n<b>raw</b></textarea><xmp><i>raw</i></xmp><plaintext><p>all raw",
      "<select><option>a<option>b</select><template>t</template><noscript>n</noscript>",
      "<object><p>o</object>after<nostyle>n</nostyle>x<frameset><frame></frameset>",
      std::string("nul\0inside", 10),
      "bad \xC3 utf8 \xED\xA0\x80 surrogate \xC2\x85 control \xEF\xB7\x90 nonchar",
      "5 &lt 6 &ampx; &AMP; &notit; &#0; &#x110000; &#128; &#; &#x; &",
      "<p unclosed=\"quote>text",
      "<",
      "text <!-- never closed",
      "\r\n\t ",
      "",
      "<p>" + std::string(300, 'x') + "</p><table><tr>" + std::string(50, 'y') + "</table>",
      std::string(600, '<') + "b>",
  };
  // The result is ignored on purpose: refusing these texts is allowed, a differing answer is not.
  for (const auto& html : cases) AgreesWithFullParser(html, 10);
}

// Generated texts from pieces of markup, some the reader follows and some it leaves alone.
TEST(PreviewReader, GeneratedTextsAgreeWithTheFullParser) {
  const std::vector<std::string> pieces = {
      "<p>", "</p>", "<div class=\"a\">", "</div>", "<br/>", "<b>", "</b>", "<i>", "</i>", "<a href='x'>", "</a>",
      "<html>", "<head>", "</head>", "<body>", "</body>", "</html>", "<meta name=x>", "<title>t&amp;</title>",
      "<style>s{}</style>", "<script>1<2</script>", "<!-- c -->", "<!DOCTYPE html>", "<table>", "<td>", "</table>",
      "<pre>", "\n", "\r\n", "\r", " ", "\t", "text", "&amp;", "&nbsp;", "&#65;", "&lt;", "&", "<", ">", "'", "\"",
      "\xC3\xA9", "<o:p>", "</o:p>", "<svg>", "</svg>", "<textarea>", "</textarea>", "<ul><li>", "<h1>", "</br>",
      "<noscript>", "</noscript>", "<select>", "<![if x]>", "<?php x ?>", "<img src=x>",
      "<P ALIGN=center>", "<BR>", "<Title>x</TITLE >", "&#10;", "&#32;", "<!--->", "</head >", "<link/>",
      "<span title='&lt;'/>", "</style>", "<iframe>", "</iframe>", "<body a=1>"};
  // The fixed seed repeats the same texts on every run with one standard library. Another library
  // may map the numbers differently, as the distribution's method is not fixed by the standard.
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(1, 24);
  int read_in_one_pass = 0;
  for (int i = 0; i < 600; ++i) {
    std::string html;
    // Pieces are joined without regard to nesting, so tags are often left open, closed twice or
    // misplaced.
    for (std::size_t n = length(rng); n > 0; --n) html += pieces[pick(rng)];
    read_in_one_pass += AgreesWithFullParser(html, 12) ? 1 : 0;
  }
  EXPECT_GT(read_in_one_pass, 50);  // the reader is exercised, not only its refusals
}

}  // namespace
}  // namespace qvx::mime::html
