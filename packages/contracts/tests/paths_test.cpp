/*
 * Checks which relative paths are acceptable and which single rule is reported when a path breaks
 * several. Tables of paths go through paths::check_path, and the rows that break two rules at once
 * pin the order: rules on the whole path come first, then the segments from left to right. The
 * reserved device names, the error codes and RelPath::parse, which gives the same errors, are
 * tested on their own.
 */
#include "tarvel/contracts/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "tarvel/contracts/rel_path.hpp"

namespace paths = tarvel::contracts::paths;
using paths::PathError;

namespace {

// A path of `length` bytes made of 99-byte segments, judged acceptable by every rule but the length.
std::string long_path(std::size_t length) {
  // A slash goes at indexes 99, 199 and so on. Lengths 4096 and 4097 both end in an `x`, so no
  // empty last segment gets in the way.
  std::string path;
  while (path.size() < length) path += path.size() % 100 == 99 ? '/' : 'x';
  return path;
}

// Compares as text, so a failed expectation prints the rule's code instead of raw enum bytes.
std::string describe(const std::optional<PathError>& error) {
  return error ? std::string(paths::code(*error)) : std::string("acceptable");
}

struct PathCase {
  std::string path;
  // No value means the path is acceptable.
  std::optional<PathError> expected;
};

void expect_cases(std::initializer_list<PathCase> cases) {
  // The message is cut to 80 bytes because some paths here run to thousands.
  for (const auto& c : cases)
    EXPECT_EQ(describe(paths::check_path(c.path)), describe(c.expected)) << c.path.substr(0, 80);
}

TEST(CheckPath, AcceptablePaths) {
  expect_cases({
      {"a/b/c.txt", std::nullopt},
      {"C", std::nullopt},
      {"a b/c", std::nullopt},
      {" x", std::nullopt},
      {"caf\u00e9/save.dat", std::nullopt},
      {"a\u00a0b", std::nullopt},
      {".hidden/x", std::nullopt},
      {"x/...a", std::nullopt},
      {"COM\u2074", std::nullopt},
      {"console/COM10/xCON", std::nullopt},
      {std::string(255, 'a'), std::nullopt},
      {long_path(4096), std::nullopt},
  });
}

// Rows that break two rules fix the order: length, leading slash, backslash, control character,
// drive letter, invalid character, normal form, and only then the segments. `C:` followed by a tab
// is thus a control character error, and `z:a?b` a drive letter error. A drive needs an ASCII
// letter, so `1:x` is merely an invalid character.
TEST(CheckPath, WholePathRulesInOrder) {
  expect_cases({
      {"", PathError::Empty},
      {long_path(4097), PathError::TooLong},
      {std::string("/").append(long_path(4096)), PathError::TooLong},
      {"/a", PathError::Absolute},
      {"/a\\b", PathError::Absolute},
      {"a\\b", PathError::Backslash},
      {"a\\\t", PathError::Backslash},
      {"a\tb", PathError::ControlChar},
      {"a\x7f", PathError::ControlChar},
      {"a\u0085", PathError::ControlChar},
      {"a\u009f", PathError::ControlChar},
      {std::string("a\0b", 3), PathError::ControlChar},
      {"C:\t", PathError::ControlChar},
      {"C:/game.exe", PathError::DriveLetter},
      {"c:x", PathError::DriveLetter},
      {"C:", PathError::DriveLetter},
      {"z:a?b", PathError::DriveLetter},
      {"ab:c", PathError::InvalidChar},
      {"1:x", PathError::InvalidChar},
      {"\u00e9:x", PathError::InvalidChar},
      {"a?b", PathError::InvalidChar},
      {"a|b", PathError::InvalidChar},
      {"a<b", PathError::InvalidChar},
      {"a>b", PathError::InvalidChar},
      {"a\"b", PathError::InvalidChar},
      {"a*b", PathError::InvalidChar},
      {"e\u0301?", PathError::InvalidChar},
      {"e\u0301", PathError::NotNfc},
      {"e\u0301/../x", PathError::NotNfc},
      {"\u212b", PathError::NotNfc},  // the Angstrom sign normalises to the letter
  });
}

// Broken UTF-8 shares the code for text that is not in normal form, and the earlier character
// rules still win over it.
TEST(CheckPath, IllFormedUtf8HasNoNormalForm) {
  expect_cases({
      {"a\xff", PathError::NotNfc},
      {"a\xc3", PathError::NotNfc},
      {"\xed\xa0\x80", PathError::NotNfc},  // an encoded surrogate
      {"\xc0\xaf", PathError::NotNfc},      // an overlong "/"
      {"\xc2:x", PathError::InvalidChar},   // a broken lead byte never hides a whole character
  });
}

// The first bad segment decides, so `a /.` reports the trailing space and not the dot. Within a
// segment, length comes before a trailing dot (255 letters and a dot are 256 bytes), and a
// trailing dot before a reserved name, as `con.` shows.
TEST(CheckPath, SegmentRulesInOrderFirstSegmentFirst) {
  expect_cases({
      {"./a", PathError::DotSegment},
      {"a/./..", PathError::DotSegment},
      {"a/../b", PathError::DotDot},
      {"..", PathError::DotDot},
      {"...", PathError::TrailingDotSpace},
      {"a//b", PathError::EmptySegment},
      {"a/", PathError::EmptySegment},
      {"a/ /b", PathError::TrailingDotSpace},
      {"a /.", PathError::TrailingDotSpace},
      {"CON/..", PathError::ReservedName},
      {"a./CON", PathError::TrailingDotSpace},
      {"con.", PathError::TrailingDotSpace},
      {std::string(256, 'a'), PathError::SegmentTooLong},
      {std::string(255, 'a') + ".", PathError::SegmentTooLong},
      {std::string(254, 'a') + ".", PathError::TrailingDotSpace},
      {"x/" + std::string(256, 'a') + "/..", PathError::SegmentTooLong},
      {"saves/CON", PathError::ReservedName},
      {"aux.json/x", PathError::ReservedName},
      {"CONIN$", PathError::ReservedName},
      {"conout$.log", PathError::ReservedName},
      {"lpt\u00b2/x", PathError::ReservedName},
  });
  // A 4096-byte path is still judged segment by segment.
  std::string at_limit = long_path(4094);
  // Turns the last `x` into a slash, so that the two dots form a segment of their own and the
  // length comes to exactly 4096.
  at_limit.back() = '/';
  at_limit += "..";
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_EQ(describe(paths::check_path(at_limit)), "path-dotdot");
}

TEST(IsReservedName, FoldingRules) {
  // Case is ignored, and so is what follows the first dot, along with spaces before it: `Nul
  // .tar.gz` is still `nul`. COM and LPT need exactly one digit, plain or superscript one to
  // three. Leading spaces and full-width letters are not folded away.
  const std::pair<std::string, bool> cases[] = {
      {"nul.txt", true},     {"Nul .tar.gz", true},
      {"com1", true},        {"lpt\u00b2", true},
      {"COM\u00b9", true},   {"com\u00b3.x", true},
      {"Com0", true},        {"conin$", true},
      {"CONOUT$", true},     {"CON ", true},
      {"lpt9.tar.gz", true}, {"prn", true},
      {"console", false},    {"COM10", false},
      {"xCON", false},       {" CON", false},
      {"", false},           {".CON", false},
      {"COM\u2074", false},  {"COM\u00b9\u00b9", false},
      {"CON\t", false},      {"\uff23\uff2f\uff2e", false},
      {"COM\xc2", false},    {"LPT", false},
      {"COM", false},        {"CONOUT", false},
  };
  for (const auto& [segment, reserved] : cases)
    EXPECT_EQ(paths::is_reserved_name(segment), reserved) << segment;
}

TEST(PathError, EveryKindHasItsOwnCode) {
  std::set<std::string_view> seen;
  // Relies on ReservedName being the last enumerator and on values without gaps from 0; a kind
  // added after it would escape this loop.
  for (int i = 0; i <= static_cast<int>(PathError::ReservedName); ++i) {
    const auto code = paths::code(static_cast<PathError>(i));
    EXPECT_TRUE(code.starts_with("path-")) << code;
    // The insert reports false when two kinds share a code.
    EXPECT_TRUE(seen.insert(code).second) << code;
  }
  EXPECT_EQ(seen.size(), 14u);
}

TEST(RelPath, ParseKeepsTheTextOrGivesTheRule) {
  const auto ok = tarvel::contracts::RelPath::parse("bin/game");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text(), "bin/game");
  const auto refused = tarvel::contracts::RelPath::parse("bin/../game");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PathError::DotDot);
}

}  // namespace
