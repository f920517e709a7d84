// The page writer gives the very bytes of the general encoder, for plain text and for every
// text it has to hand back to it.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "reading/page_json.hpp"

namespace qvx::reading {
namespace {

using nlohmann::json;

std::string Encoded(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

TEST(PageJsonTest, WritesTheBytesOfTheEncoder) {
  const std::string texts[] = {
      "",
      "plain text, with <b>markup</b> &amp; entities",
      "quote \" and backslash \\ and slash /",
      std::string("control \x01\x1f\t\n\r\b\f end"),
      "DEL \x7f kept",
      "line one\nline \"two\"\t\xc3\xa9t\xc3\xa9 \\ \x1b[0m\n",                  // escapes between UTF-8
      "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad",   // well-formed, 2 to 4 bytes
      "\xc0\xaf overlong",                                                  // not UTF-8
      "\xed\xa0\x80 surrogate",                                             // not UTF-8
      "\xf4\x90\x80\x80 above the range",                                   // not UTF-8
      "\xe0\x9f\xbf overlong three",                                        // not UTF-8
      "cut at the end \xe2\x82",                                            // truncated
      "lone \x80 continuation",
      "\xff\xfe",
  };
  for (const auto& t : texts) {
    const json page{{"emails", json::array({{{"inline_content", t}, {"id", 7}}})}, {t, t}, {"meta", {{"err", t}}}};
    EXPECT_EQ(CompactJson(page), Encoded(page)) << t;
  }
}

TEST(PageJsonTest, WritesTheBytesOfTheEncoderForRandomTexts) {
  // Bytes drawn mostly from the edges of the UTF-8 ranges and the characters that need escaping.
  const unsigned char alphabet[] = {0x00, 0x08, 0x09, 0x0a, 0x1f, 0x20, '"', '\\', 'a', 0x7f, 0x80, 0x8f, 0x90,
                                    0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  std::uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u; };
  for (int i = 0; i < 5000; ++i) {
    std::string t;
    const auto length = next() % 9;
    for (std::uint32_t k = 0; k < length; ++k) t += static_cast<char>(alphabet[(next() >> 8) % sizeof alphabet]);
    const json page{{"text", t}};
    ASSERT_EQ(CompactJson(page), Encoded(page)) << i;
  }
}

TEST(PageJsonTest, WritesEveryKindOfValue) {
  const json page{
      {"emails", json::array()},
      {"conversations", json::array({json::object(), json::array(), nullptr})},
      {"meta",
       {{"total", 5000},
        {"negative", -12},
        {"smallest", std::numeric_limits<std::int64_t>::min()},
        {"largest", std::numeric_limits<std::uint64_t>::max()},
        {"unsigned", 42u},
        {"next_page", true},
        {"previous_page", false},
        {"unread_email_count", nullptr},
        {"ratio", 0.1},
        {"whole", 3.0},
        {"folder", {{"b", 1}, {"a", {{"d", "x"}, {"c", json::array({1, "2", 3.5})}}}}}}},
  };
  EXPECT_EQ(CompactJson(page), Encoded(page));
  EXPECT_EQ(CompactJson(json::object()), "{}");
}

}  // namespace
}  // namespace qvx::reading
