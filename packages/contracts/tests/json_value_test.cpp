/*
 * Checks how JSON text becomes a value or an error carrying a message, a byte offset, a line and a
 * column. The tests feed literal texts to parse_json_value and look at the number form it picked,
 * the blanks it allows, the nesting limit and repeated members. Limits and duplicate refusal come
 * from an options argument; without it the depth limit is 128 and the last duplicate wins.
 */
#include "tarvel/contracts/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tarvel::contracts {
namespace {

using nlohmann::json;

TEST(JsonValue, NumbersKeepTheirFormAndMinusZeroIsAFloat) {
  const auto value =
      parse_json_value(R"([0, -0, -1, 18446744073709551615, 18446744073709551616, 5.0, -0.0, "-0"])");
  ASSERT_TRUE(value.has_value()) << value.error().message;
  const json& a = *value;
  EXPECT_TRUE(a[0].is_number_unsigned());
  // An integer has no minus zero, so `-0` must become a float or its sign is lost.
  ASSERT_TRUE(a[1].is_number_float());
  EXPECT_TRUE(std::signbit(a[1].get<double>()));
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value; the next element is one
  // more and falls back to a float.
  EXPECT_TRUE(a[3].is_number_unsigned());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(std::signbit(a[6].get<double>()));
  EXPECT_EQ(a[7], "-0");

  const auto alone = parse_json_value(" -0 ");
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->is_number_float() && std::signbit(alone->get<double>()));
}

TEST(JsonValue, AcceptsOnlyTheFourBlankBytesAroundOneValue) {
  EXPECT_TRUE(parse_json_value(" \t\r\n{\"a\" : [ 1 , 2 ] }\n ").has_value());
  struct Case {
    std::string text;
    // Counted in bytes from 0. `[1,]` gives 3, the bracket that came where a value was due;
    // `1e400`, too large for a double, gives 4, its last digit.
    std::size_t offset;
  };
  const Case refused[] = {
      {"", 0},
      {"\f{}", 0},
      {"\xEF\xBB\xBF{}", 0},
      {"{} x", 3},
      {"{}{}", 2},
      {"/* c */ {}", 0},
      {"[1,]", 3},
      {"\"\xC3\x28\"", 2},
      {R"("\ud800")", 7},
      {"1e400", 4},
      // The library stops reading at a NUL byte; here it is a byte like any other that no JSON holds.
      {std::string("{}\0", 3), 2},
      {std::string("{}\0garbage{", 12), 2},
      {std::string("{} \0{}", 6), 3},
      {std::string("1\0", 2), 1},
      {std::string("[1\0]", 5), 2},
      {std::string("\"a\0\"", 4), 2},
      {std::string("\0{}", 3), 0},
  };
  for (const auto& c : refused) {
    const auto value = parse_json_value(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_FALSE(value.error().message.empty()) << c.text;
    EXPECT_EQ(value.error().offset, c.offset) << c.text << ": " << value.error().message;
  }
}

TEST(JsonValue, NestingLimitCountsOpenContainers) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_value(nested(128)).has_value());
  const auto deep = parse_json_value(nested(129));
  ASSERT_FALSE(deep.has_value());
  // Offset 128 is the 129th opening bracket, so the refusal comes at the bracket that crosses the
  // limit.
  EXPECT_EQ(deep.error().offset, 128u);
  EXPECT_EQ(deep.error().message, "nesting too deep");
  // The empty array is the third open container here; a number in its place leaves only two.
  EXPECT_FALSE(parse_json_value(R"({"a":{"b":[]}})", {.max_depth = 2}).has_value());
  EXPECT_TRUE(parse_json_value(R"({"a":{"b":1}})", {.max_depth = 2}).has_value());
  // A very deep text is refused without exhausting anything.
  EXPECT_FALSE(parse_json_value(nested(1'000'000)).has_value());
}

TEST(JsonValue, DuplicateMembersRefusedOnlyWhenAsked) {
  const std::string text = "{\"a\":1,\n \"b\":{\"a\":2,\"\\u0061\":3}}";
  const auto last_wins = parse_json_value(text);
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ((*last_wins)["b"]["a"], 3);

  const auto refused = parse_json_value(text, {.reject_duplicate_members = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "duplicate field `a`");
  EXPECT_EQ(refused.error().offset, text.find("\"\\u0061\""));
  EXPECT_EQ(refused.error().line, 2u);
  // Columns start at 1 after the line break: the break is at byte 7 and the repeated name at byte
  // 20, which gives column 13.
  EXPECT_EQ(refused.error().column, text.find("\"\\u0061\"") - text.find('\n'));
}

}  // namespace
}  // namespace tarvel::contracts
