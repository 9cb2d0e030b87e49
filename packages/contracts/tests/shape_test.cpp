/*
 * Checks how parsed JSON values are read as safe integers, described in error texts and matched
 * against declared shapes. Texts go through the real parser first, because the number form it
 * picks (unsigned, signed or float) decides which refusal a bad number gets. The integer table
 * also holds read_safe_integer and the safe_integer shape to the same verdict on each row.
 */
#include "tarvel/contracts/shape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tarvel/contracts/found.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/contracts/safe_integer.hpp"

namespace tarvel::contracts {
namespace {

// A text that does not parse fails the test but yields null, so the caller can carry on without
// reading an absent value.
nlohmann::json parse(const std::string& text) {
  auto value = parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(nullptr);
}

TEST(SafeInteger, ReadsWholeNumbersInRangeWhateverTheirForm) {
  // This wording is for numbers stored as integers. 9007199254740992 gets it, while
  // 9007199254740992.0 is a float and gets the other one, as does 18446744073709551616, which is
  // too large for 64 bits and parses as a float.
  const std::string kAbove = "number above 2^53 - 1";
  const std::string kNotWhole = "not a whole number from 0 to 2^53 - 1";
  struct Case {
    std::string text;
    std::uint64_t value;  // when `refusal` is empty
    std::string refusal;
  };
  // A fraction too fine for a double is lost in parsing, so 1.0000000000000000001 arrives as
  // exactly 1 and is accepted.
  const Case cases[] = {
      {"0", 0, ""},
      {"9007199254740991", 9007199254740991, ""},
      {"9007199254740992", 0, kAbove},
      {"18446744073709551615", 0, kAbove},
      {"-1", 0, "negative number"},
      {"-1.0", 0, kNotWhole},
      {"-1e3", 0, kNotWhole},
      {"5.0", 5, ""},
      {"5e0", 5, ""},
      {"0.5e1", 5, ""},
      {"1e3", 1000, ""},
      {"-0", 0, ""},
      {"2.5", 0, kNotWhole},
      {"9007199254740992.0", 0, kNotWhole},
      {"1e16", 0, kNotWhole},
      {"18446744073709551616", 0, kNotWhole},
      {"1.0000000000000000001", 1, ""},
      {"\"5\"", 0, "invalid type: string \"5\", expected a whole number from 0 to 2^53 - 1"},
      {"true", 0, "invalid type: boolean `true`, expected a whole number from 0 to 2^53 - 1"},
      {"null", 0, "invalid type: null, expected a whole number from 0 to 2^53 - 1"},
      {"[1]", 0, "invalid type: sequence, expected a whole number from 0 to 2^53 - 1"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    const auto read = read_safe_integer(value);
    EXPECT_EQ(match_shape(shape::safe_integer(), value), c.refusal.empty()) << c.text;
    if (c.refusal.empty()) {
      // Stops here on failure, since the next line reads the value.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
      EXPECT_EQ(*read, c.value) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error(), c.refusal) << c.text;
    }
  }
  // JSON text cannot express NaN, so the number is passed in directly.
  EXPECT_FALSE(safe_integer_from_number(std::nan("")).has_value());
  // A value built in code holds 5 as a signed integer; it is still the unsigned form's 5.
  EXPECT_EQ(read_safe_integer(nlohmann::json(5)), 5u);
  EXPECT_EQ(read_safe_integer(nlohmann::json(-5)).error(), "negative number");
}

TEST(SafeInteger, DescribesFoundValuesLikeTheTextReader) {
  // The `.0` tells a reader that the value was a float and not the integer 1.
  EXPECT_EQ(found_value(parse("1.0")), "floating point `1.0`");
  EXPECT_EQ(found_value(parse("1e20")), "floating point `1e20`");
  EXPECT_EQ(found_value(parse("1.5e-7")), "floating point `1.5e-7`");
  EXPECT_EQ(found_value(parse("-3")), "integer `-3`");
  EXPECT_EQ(found_value(parse(R"("a\"b\n\u0001")")), R"(string "a\"b\n\u{1}")");
  EXPECT_EQ(found_value(parse("{}")), "map");
}

TEST(Shape, MatchesEachKindStrictly) {
  const Shape platforms = shape::one_of({"linux-x64", "windows-x64", "macos-arm64", "macos-x64"});
  const Shape strings = shape::array_of(shape::string());
  // `a` is required and `b` optional. Null counts as absent for `b` but is refused for `a`, and an
  // unlisted member is refused even when null.
  const Shape ab = shape::object({{"a", shape::string()}}, {{"b", shape::safe_integer()}});
  struct Case {
    // Points at the shapes above, which must outlive the table.
    const Shape* shape;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {&platforms, R"("windows-x64")", true},
      {&platforms, R"("Windows-x64")", false},
      {&platforms, R"("windows-x64 ")", false},
      {&platforms, R"("")", false},
      {&strings, "[]", true},
      {&strings, R"(["a", ""])", true},
      {&strings, R"(["a", 1])", false},
      {&strings, R"(["a", null])", false},
      {&strings, R"("a")", false},
      {&ab, R"({"a": "x"})", true},
      {&ab, R"({"a": "x", "b": null})", true},
      {&ab, R"({"a": "x", "b": 7.0})", true},
      {&ab, R"({"a": "x", "b": "7"})", false},
      {&ab, R"({"a": null})", false},
      {&ab, R"({"a": "x", "c": null})", false},
      {&ab, "{}", false},
      {&ab, R"(["x"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(match_shape(*c.shape, parse(c.text)), c.matches) << c.text;

  const Shape empty = shape::object({});
  EXPECT_TRUE(match_shape(empty, parse("{}")));
  // No members are declared, so any member is one too many.
  EXPECT_FALSE(match_shape(empty, parse(R"({"a": null})")));
  EXPECT_FALSE(match_shape(shape::one_of({}), parse(R"("")")));
  EXPECT_TRUE(match_shape(shape::boolean(), parse("false")));
  // Numbers do not stand in for booleans.
  EXPECT_FALSE(match_shape(shape::boolean(), parse("0")));
}

}  // namespace
}  // namespace tarvel::contracts
