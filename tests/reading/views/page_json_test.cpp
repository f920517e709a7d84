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
