// Splitting, limits and the stored form of per-game launch options.

#include <gtest/gtest.h>

#include "tarvel/json/codec.hpp"
#include "tarvel/play/options.hpp"

namespace tarvel::play::options {
namespace {

using Args = std::vector<std::string>;

// Pieces that touch join into one argument whether quoted or not, so "b c"d becomes b cd. Blank
// text gives no arguments, while an empty pair of quotes gives one empty argument.
TEST(ExtraArgs, SplitsLikeAShell) {
  struct Case {
    std::string text;
    Args args;
  };
  // A backslash depends on where it stands. Outside quotes it is dropped and the next character
  // kept, so C:\dir becomes C:dir; inside single quotes it is plain text; inside double quotes it
  // goes before a quote or another backslash but stays before y. One that ends the text still
  // starts an argument, hence the empty last one. The wide and no-break spaces split like ordinary
  // blanks.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {R"(a  "b c"d)", {"a", "b cd"}},
      {"''", {""}},
      {R"("")", {""}},
      {R"(C:\dir)", {"C:dir"}},
      {"a\u3000b", {"a", "b"}},
      {"a\u00a0b\u2003c", {"a", "b", "c"}},
      {R"('x\y')", {R"(x\y)"}},
      {R"("x\y\"\\")", {R"(x\y"\)"}},
      {R"(a\ b)", {"a b"}},
      {R"(a \)", {"a", ""}},
      {R"(\)", {""}},
      {"é'ü ß'", {"éü ß"}},
  };
  for (const auto& c : cases) {
    auto args = parse_extra_args(c.text);
    ASSERT_TRUE(args) << c.text;
    EXPECT_EQ(*args, c.args) << c.text;
  }
}

TEST(ExtraArgs, Refusals) {
  // The explicit lengths keep the NUL bytes, which would otherwise end the strings early. The last
  // text has both faults, and the unclosed quote is the one reported.
  const std::pair<std::string, std::string> cases[] = {
      {R"("abc\)", "The extra arguments have an unclosed quote."},
      {"'abc", "The extra arguments have an unclosed quote."},
      {std::string("a\0b", 3), "The extra arguments contain a NUL character."},
      {std::string("\0 'x", 4), "The extra arguments have an unclosed quote."},
  };
  for (const auto& [text, message] : cases) {
    auto args = parse_extra_args(text);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error().code, "invalid-options");
    EXPECT_EQ(args.error().message, message);
  }
}

TEST(LaunchOptionsLimits, LengthCountAndNames) {
  // Exactly 8192 bytes pass; the one added below makes 8193 and is refused.
  LaunchOptions ok{std::string(8192, 'a'), {}, false};
  EXPECT_TRUE(validate_launch_options(ok));
  ok.extra_args.push_back('a');
  EXPECT_EQ(validate_launch_options(ok).error().message, "The extra arguments are too long.");

  LaunchOptions many;
  // V0 to V63 fill the limit of 64, and their empty values are accepted. V64 is the 65th.
  for (int i = 0; i < 64; ++i) many.env[std::string("V").append(std::to_string(i))] = "";
  EXPECT_TRUE(validate_launch_options(many));
  many.env["V64"] = "x";
  EXPECT_EQ(validate_launch_options(many).error().message, "Too many environment variables.");

  // The third case has a good name but a NUL in its value, and gets the same message about the
  // name. The fourth shows that quotes, backslashes and control characters are escaped in the
  // message.
  const std::pair<std::map<std::string, std::string>, std::string> names[] = {
      {{{"PATH=X", "1"}}, R"("PATH=X" can't be used as an environment variable name.)"},
      {{{"", "1"}}, R"("" can't be used as an environment variable name.)"},
      {{{"A", std::string("x\0", 2)}}, R"("A" can't be used as an environment variable name.)"},
      {{{std::string("a\"\\\0\t\x01", 6), "1"}},
       R"("a\"\\\0\t\u{1}" can't be used as an environment variable name.)"},
  };
  for (const auto& [env, message] : names) {
    const auto valid = validate_launch_options({"", env, false});
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().code, "invalid-options");
    EXPECT_EQ(valid.error().message, message);
  }
}

TEST(LaunchOptionsStore, KeepsOnlyNonDefaultsAndReadsBadEntriesAsDefaults) {
  settings::Settings s;
  EXPECT_EQ(load_launch_options(s, "demo"), LaunchOptions{});
  // An array where an object belongs must not block storing: the store call replaces it.
  s.tail["gameOptions"] = nlohmann::json::array();
  const LaunchOptions mine{" ", {{"B", "2"}, {"A", "1"}}, true};
  ASSERT_TRUE(store_launch_options(s, "demo", mine));
  EXPECT_EQ(load_launch_options(s, "demo"), mine);
  // The stored text has its keys sorted, while launch_options_json puts extraArgs first, so the
  // two strings differ for equal options.
  EXPECT_EQ(json::value_to_text(s.tail["gameOptions"]),
            R"({"demo":{"env":{"A":"1","B":"2"},"extraArgs":" ","skipCloudSaves":true}})");
  EXPECT_EQ(launch_options_json(mine), R"({"extraArgs":" ","env":{"A":"1","B":"2"},"skipCloudSaves":true})");

  // An unclosed quote fails the store, and the earlier entry must survive it.
  EXPECT_FALSE(store_launch_options(s, "demo", {"'", {}, false}));
  EXPECT_EQ(load_launch_options(s, "demo"), mine);

  // Storing the defaults removes the game's entry instead of writing an empty one.
  ASSERT_TRUE(store_launch_options(s, "demo", {}));
  EXPECT_EQ(json::value_to_text(s.tail["gameOptions"]), "{}");

  // A string in place of the flag reads as the defaults. An entry may also be an array, taken in
  // the order extra arguments, environment, flag; here the missing flag reads as false.
  s.tail["gameOptions"] = nlohmann::json::parse(R"({"demo":{"skipCloudSaves":"yes"},"b":["x",{"K":"v"}]})");
  EXPECT_EQ(load_launch_options(s, "demo"), LaunchOptions{});
  EXPECT_EQ(load_launch_options(s, "b"), (LaunchOptions{"x", {{"K", "v"}}, false}));
}

}  // namespace
}  // namespace tarvel::play::options
