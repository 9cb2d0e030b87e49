/*
 * Checks UTF-8 decoding, repair and encoding against byte strings at the edges of the standard.
 * Strict decoding refuses a broken text as a whole, while the lossy form puts U+FFFD in place of
 * the bad bytes and keeps the rest.
 */
#include <gtest/gtest.h>

#include "tarvel/contracts/utf8.hpp"

namespace tarvel::contracts {
namespace {

TEST(Utf8, StrictDecodingAndLossyRepair) {
  struct Case {
    std::string bytes;
    bool valid;
    // A sequence cut short gives one replacement, but the bytes of an overlong form, a surrogate
    // or a value out of range give one each.
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x8E\xAE", true, "\xF0\x9F\x8E\xAE"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x82", false, "\xEF\xBF\xBD"},  // cut short: one replacement
  };
  for (const auto& c : cases) {
    // Prints the bytes escaped, since some are not valid text.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    if (c.valid) {
      EXPECT_EQ(encode_utf8(*decode_utf8(c.bytes)), c.bytes);
    }
  }
}

TEST(Utf8, FirstInvalidByteIsFoundPastAsciiRuns) {
  const std::string ascii(19, 'a');
  EXPECT_EQ(first_invalid_utf8(ascii), std::string_view::npos);
  // The cut sequence starts after 19 + 2 + 19 = 40 bytes.
  EXPECT_EQ(first_invalid_utf8(ascii + "\xC3\xA9" + ascii + "\xE2\x82"), 2 * ascii.size() + 2);
  EXPECT_EQ(first_invalid_utf8("\xC3\xA9\xC3" + ascii), 2u);
  const Utf8Step cut = decode_utf8_at("\xF0\x9F\x8E", 0);
  EXPECT_FALSE(cut.valid);
  // Covers the whole cut sequence, so a caller steps over it in one go.
  EXPECT_EQ(cut.length, 3u);
}

TEST(Utf8, EncodingReplacesNonScalars) {
  // The first and last code points of each encoded length, from one byte to four.
  EXPECT_EQ(encode_utf8(U"\x7F\x80\x7FF\x800\xFFFF\x10000\x10FFFF"),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  // A surrogate and the first value past U+10FFFF.
  const char32_t bad[] = {0xD800, 0x110000};
  EXPECT_EQ(encode_utf8(std::u32string_view(bad, 2)), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarvel::contracts
