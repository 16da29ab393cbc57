/*
 * Checks the echo helpers against exact strings: quoting and escaping under byte limits, bounding
 * of whole messages, JSON previews that stop at their limit, and path steps for object keys.
 */
#include "echo.hpp"

#include <gtest/gtest.h>

namespace zarc {
namespace {

TEST(Echo, QuotesEscapedAndBounded) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"MatMul", kEchoLimit, "\"MatMul\""},
      {"Mat\nMul", kEchoLimit, "\"Mat\\nMul\""},
      {std::string("a\0b", 3), kEchoLimit, "\"a\\u0000b\""},
      {"bell\a \"q\" \\", kEchoLimit, "\"bell\\u0007 \\\"q\\\" \\\\\""},
      {"caf\xc3\xa9", kEchoLimit, "\"caf\xc3\xa9\""},                    // printable UTF-8 stays
      {"x\xc2\x85y\xe2\x80\xa8z", kEchoLimit, "\"x\\u0085y\\u2028z\""},  // C1 control, line separator
      {"bad\xff\xc3", kEchoLimit, "\"bad\\xff\\xc3\""},                  // not UTF-8
      {"abcdefgh", 5, "\"abcde\"...(3 more bytes)"},
      {"ab\xc3\xa9xyz", 3, "\"ab\"...(5 more bytes)"},  // never half a character
      {std::string(1 << 20, 'k'), kEchoLimit, "\"" + std::string(64, 'k') + "\"...(1048512 more bytes)"},
  };
  for (const Case& c : cases) {
    // Tags each failure with its expected string, so the failing row of the table can be found.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quote(c.text, c.limit), c.expected);
  }
  EXPECT_EQ(one_line("y: bad \"name\"\nnext", 100), "y: bad \"name\"\\nnext");
  // A 5000-byte message is cut after kMessageLimit, which is 2048 bytes. That leaves 2952 bytes
  // for the marker to report, so the result is the limit plus the marker's length.
  EXPECT_EQ(one_line(std::string(5000, 'm')).size(), kMessageLimit + std::string("...(2952 more bytes)").size());
}

TEST(Echo, PreviewsValuesWithoutWalkingThemWhole) {
  using nlohmann::json;
  EXPECT_EQ(preview(json(-1)), "-1");
  EXPECT_EQ(preview(json("64")), "\"64\"");
  EXPECT_EQ(preview(json::parse(R"({"a":[1,2],"b":null})")), R"({"a":[1,2],"b":null})");
  // With a limit of 8, the walk appends "[1,2,3,4" (8 bytes) and then a comma, reaching 9 bytes
  // and ending the loop. end_preview cuts back to 8 bytes and adds "...".
  EXPECT_EQ(preview(json::parse("[1,2,3,4,5,6,7,8,9]"), 8), "[1,2,3,4...");
  // 100,000 nested arrays: the preview stops after the limit, with no recursion on the way.
  json deep = json::array();
  // Each pass wraps the previous array in a new one, so the value is nested 100,000 deep.
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  // Each step opens one array. After 65 brackets the output is past 64 bytes, so the walk stops
  // and the output is cut to 64.
  EXPECT_EQ(preview(deep), std::string(64, '[') + "...");
}

TEST(Echo, MemberPathsQuoteKeysThatAreNotIdentifiers) {
  EXPECT_EQ(member_path("$.m", "label"), "$.m.label");
  // The space makes the key fail the identifier test, so it is quoted in brackets.
  EXPECT_EQ(member_path("$.m", "row start"), "$.m[\"row start\"]");
  EXPECT_EQ(member_path("$.m", "a\nb"), "$.m[\"a\\nb\"]");
  // An empty key is never an identifier, so it too takes the bracketed form.
  EXPECT_EQ(member_path("$.m", ""), "$.m[\"\"]");
}

}  // namespace
}  // namespace zarc
