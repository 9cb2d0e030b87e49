/*
 * Pins the conversion between milliseconds since 1970 and timestamp text in both directions, along
 * with the decimal parser that reads a slice of a string. Tables of fixed cases cover leap days,
 * times before 1970 and spellings that must be refused. A walk over about eight centuries then
 * feeds the formatter's output to the parser, so a mistake in either direction shows up as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tarvel/clock/time_text.hpp"

namespace tarvel::clock {
namespace {

TEST(TimeText, FormatKnownInstants) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // Times before 1970 must round down, not toward zero: -1 is the last millisecond of 1969. The
  // pair around 4'107'542'400'000 shows that 2100 has no 29 February. Outside years 0 to 9999 the
  // year part grows to five digits or gives its first place to the sign.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {1'709'208'000'000, "2024-02-29T12:00:00.000Z"},
      {4'107'542'399'999, "2100-02-28T23:59:59.999Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, "-001-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_timestamp(c.ms), c.text);
  }
}

TEST(TimeText, FormatNeverOverflowsAtTheEnds) {
  for (const std::int64_t ms :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    const std::string text = format_timestamp(ms);
    EXPECT_EQ(text.back(), 'Z');
    // A four-digit year makes exactly 24 characters; these extremes lie some 292 million years
    // from 1970, so their text must be longer.
    EXPECT_GT(text.size(), 24u);
  }
}

TEST(TimeText, ParseAcceptsOnlyTheExactForm) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Year 0 counts as a leap year: 1 March is 60 days (5'184'000'000 ms) after the
  // -62'167'219'200'000 of its 1 January. Centuries not divisible by 400, such as 2100, have no
  // leap day.
  const Case cases[] = {
      {"2024-02-29T12:00:00.000Z", 1'709'208'000'000},
      {"2000-02-29T00:00:00.000Z", 951'782'400'000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"0000-03-01T00:00:00.000Z", -62'162'035'200'000},
      {"2023-02-29T12:00:00.000Z", std::nullopt},
      {"2100-02-29T00:00:00.000Z", std::nullopt},
      {"2024-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00.000Z", std::nullopt},
      {"2024-01-01T00:00:60.000Z", std::nullopt},
      {"2024-01-01t00:00:00.000Z", std::nullopt},
      {"2024-01-01T00:00:00.000z", std::nullopt},
      {"2024-01-01T00:00:00.000+00:00", std::nullopt},
      {" 2024-01-01T00:00:00.000Z", std::nullopt},
      {"2024-01-01T00:00:00.0000Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timestamp(c.text), c.ms);
  }
}

TEST(TimeText, EveryAcceptedTextFormatsBackUnchanged) {
  // Walk in steps of a little over three days across leap-year rules and era edges, and through the time of
  // day.
  const std::int64_t start = *parse_timestamp("1599-12-25T00:00:00.000Z");
  const std::int64_t end = *parse_timestamp("2401-03-05T00:00:00.000Z");
  // The odd part of the step, 3'723'001 ms, is 1 h 2 min 3.001 s, so hours, minutes, seconds and
  // milliseconds all shift along the walk.
  for (std::int64_t ms = start; ms < end; ms += 3 * 86'400'000 + 3'723'001) {
    const std::string text = format_timestamp(ms);
    ASSERT_EQ(parse_timestamp(text), ms) << text;
  }
}

TEST(TimeText, ParseDecimalParts) {
  struct Case {
    std::string text;
    std::size_t start;
    std::size_t end;
    std::optional<std::int64_t> value;
  };
  // `end` is exclusive: 2 to 12 in "x=1700000000;" takes the ten digits and leaves the semicolon.
  // The lowest value has no positive counterpart in 64 bits, so it cannot be reached by negating a
  // parsed positive number.
  const Case cases[] = {
      {"+7", 0, 2, 7},
      {"-12", 0, 3, -12},
      {"0042", 0, 4, 42},
      {"x=1700000000;", 2, 12, 1'700'000'000},
      {"9223372036854775807", 0, 19, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", 0, 20, std::numeric_limits<std::int64_t>::min()},
      {"", 0, 0, std::nullopt},
      {"+", 0, 1, std::nullopt},
      {"-", 0, 1, std::nullopt},
      {"1a", 0, 2, std::nullopt},
      {" 1", 0, 2, std::nullopt},
      {"+-1", 0, 3, std::nullopt},
      {"9223372036854775808", 0, 19, std::nullopt},
      {"-9223372036854775809", 0, 20, std::nullopt},
      {"1\xC3\xA9", 0, 2, std::nullopt},  // ends inside a character
      {"\xC3\xA9"
       "1",
       1, 3, std::nullopt},        // starts inside a character
      {"12", 1, 3, std::nullopt},  // outside the text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(parse_decimal(c.text, c.start, c.end), c.value);
  }
}

}  // namespace
}  // namespace tarvel::clock
