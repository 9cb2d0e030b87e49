// The descriptions of found values shared by every reader, and the float text the writers use.

#include "tarvel/contracts/found.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvel::contracts {
namespace {

// Plain notation runs from 0.00001 up to 1e15 in these rows; 1e16 and 1e-6 already take an
// exponent. A whole value in plain form keeps ".0", so 1.0 never reads as an integer.
TEST(Found, FloatTextIsShortestWithPlainNotationInTheMiddleRange) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {1000.0, "1000.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e20, "1e20"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {123.456, "123.456"},
      {-2.5e300, "-2.5e300"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(Found, StringsEscapeWhatDoesNotPrint) {
  EXPECT_EQ(found_string("a\"b\\c\n\r\t"), R"(string "a\"b\\c\n\r\t")");
  // The explicit length 3 keeps the leading NUL, which would otherwise end the text at once.
  EXPECT_EQ(found_string(std::string_view("\0\x01\x7f", 3)), R"(string "\0\u{1}\u{7f}")");
  // U+00AD and U+200B are invisible and so escaped, while the accented letter, the apostrophe and
  // the slash stay as they are.
  EXPECT_EQ(found_string("\xC2\xAD \xE2\x80\x8B \xC3\xA9 '/"), "string \"\\u{ad} \\u{200b} \xC3\xA9 '/\"");
}

}  // namespace
}  // namespace tarvel::contracts
