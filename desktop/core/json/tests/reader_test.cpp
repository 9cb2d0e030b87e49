// The text reader's syntax, value kinds, error texts and places.

#include <gtest/gtest.h>

#include <string>

#include "test_records.hpp"

namespace tarvel::json::test {
namespace {

// One input and the exact text it must give. The input is a C string, so one that holds a NUL byte
// can't stand in such a table.
struct Case {
  const char* text;
  const char* expected;  // the error's text form, or "ok"
};

// Takes the table by reference so that it stays an array the loop can walk. Each row is traced
// with its input, as a failed row doesn't stop the others and must be told apart from them.
void expect_cases(const auto& cases, auto read) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text), c.expected);
  }
}

TEST(Reader, SyntaxErrorsCarryTheirTextsAndPlaces) {
  // Price has no member x, so values of x are skipped, yet still checked. 1e400 is well formed but
  // too large for a double and is reported at its last digit, byte 10. 1e-400 rounds to zero and
  // 0.000e999999999999 is zero whatever its exponent, so both pass.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
      {"{\"model\" \"free\"}", "expected `:` at line 1 column 10"},
      {"{\"model\"", "EOF while parsing an object at line 1 column 8"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{3:1}", "key must be a string at line 1 column 2"},
      {"{\"display\":\"x\" \"model\":\"free\"}", "expected `,` or `}` at line 1 column 16"},
      {"{\"display\":\"x\",}", "trailing comma at line 1 column 16"},
      {"{\"display\":\"x\",", "EOF while parsing a value at line 1 column 15"},
      {"{\"display\":\"x\",3}", "key must be a string at line 1 column 16"},
      {"[\"free\" \"x\"]", "expected `,` or `]` at line 1 column 9"},
      {"[\"free\",", "EOF while parsing a value at line 1 column 8"},
      {"[\"free\"", "EOF while parsing a list at line 1 column 7"},
      {"{\"display\":\"x\",\"model\":\"free\"} x", "trailing characters at line 1 column 32"},
      {"{\"display\":\"x\",\"model\":\"free\"} \n\t\r ", "ok"},
      {"[\"free\",\"x\",1]", "trailing characters at line 1 column 13"},
      {"[\"free\",\"x\",]", "trailing comma at line 1 column 13"},
      {"[\"free\",\"x\"", "EOF while parsing a list at line 1 column 11"},
      {"{\"x\":nul}", "expected ident at line 1 column 9"},
      {"{\"x\":tru", "EOF while parsing a value at line 1 column 8"},
      {"{\"x\":?}", "expected value at line 1 column 6"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":-}", "invalid number at line 1 column 7"},
      {"{\"x\":-", "EOF while parsing a value at line 1 column 6"},
      {"{\"x\":1.}", "invalid number at line 1 column 8"},
      {"{\"x\":1.", "EOF while parsing a value at line 1 column 7"},
      {"{\"x\":1e}", "invalid number at line 1 column 8"},
      {"{\"x\":1e+", "EOF while parsing a value at line 1 column 8"},
      {"{\"x\":1e400}", "number out of range at line 1 column 10"},
      {"{\"x\":-1e400}", "number out of range at line 1 column 11"},
      {"{\"x\":1e-400,\"model\":\"free\",\"display\":\"\"}", "ok"},
      {"{\"x\":0.000e999999999999,\"model\":\"free\",\"display\":\"\"}", "ok"},
      {"{\n  \"display\": \"x\"\n}", "missing field `model` at line 3 column 1"},
  };
  expect_cases(cases, outcome<Price>);
  // A NUL byte after the value is one more byte of text, never its end.
  EXPECT_EQ(outcome<Price>(std::string("{\"display\":\"x\",\"model\":\"free\"}\0", 31)),
            "trailing characters at line 1 column 31");
  // The length is given because a literal converted without one ends at its first NUL. The array
  // takes 12 bytes, so the NUL is byte 13 and the second pair of brackets makes 15.
  EXPECT_EQ(outcome<Price>(std::string("[\"free\",\"x\"]\0[]", 15)),
            "trailing characters at line 1 column 13");
}

TEST(Reader, StringsDecodeEscapesAndRefuseBrokenOnes) {
  // Price has no member named skip, so those rows pass over the string without decoding it. Raw
  // control characters and unknown escapes are still refused there, both at byte 11.
  const Case cases[] = {
      {R"({"model":"free","display":"a\tb"})", "ok"},
      {"{\"model\":\"free\",\"display\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 29"},
      {"{\"skip\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"model":"free","display":"\x"})", "invalid escape at line 1 column 29"},
      {R"({"model":"free","display":"\u12G4"})", "invalid escape at line 1 column 33"},
      {R"({"model":"free","display":"\u12)", "EOF while parsing a string at line 1 column 31"},
      {R"({"model":"free","display":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 33"},
      {R"({"model":"free","display":"\ud800x"})", "unexpected end of hex escape at line 1 column 34"},
      {R"({"model":"free","display":"\ud800\n"})", "unexpected end of hex escape at line 1 column 35"},
      {R"({"model":"free","display":"\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 39"},
      {R"({"model":"free","display":"abc)", "EOF while parsing a string at line 1 column 30"},
      {"{\"model\":\"free\",\"display\":\"a\xFF"
       "b\"}",
       "invalid unicode code point at line 1 column 29"},
      {"{\"model\":\"free\",\"display\":\"\\n\xC3\"}", "invalid unicode code point at line 1 column 30"},
      {"{\"m\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      // A skipped string is not tested for UTF-8 nor for paired surrogates.
      {"{\"skip\":\"\xFF\\udc00\",\"model\":\"free\",\"display\":\"\"}", "ok"},
      {R"({"skip":"\q"})", "invalid escape at line 1 column 11"},
  };
  expect_cases(cases, outcome<Price>);

  auto price =
      from_json_text<Price>(R"({"mod\u0065l":"free","display":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(price) << price.error().text();
  EXPECT_EQ(price->display, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Reader, StringsAreCheckedAtEveryOffset) {
  // Plain runs are scanned several bytes at a time; a byte that matters must be found wherever it stands.
  for (std::size_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const std::string lead(k, 'a');
    const std::string head = R"({"model":"free","display":")";
    // head is 27 bytes long, so this is column 28 for k = 0 and column 47 for k = 19.
    const std::size_t at = head.size() + k + 1;  // column of the byte after the lead
    EXPECT_EQ(outcome<Price>(head + lead + "\xFF" + std::string(9, 'b') + "\"}"),
              "invalid unicode code point at line 1 column " + std::to_string(at));
    EXPECT_EQ(outcome<Price>(head + lead + "\x01" + std::string(9, 'b') + "\"}"),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at));
    // The plain run before the escape must be copied whole and the scan taken up again after it,
    // with no byte lost or doubled.
    auto price = from_json_text<Price>(head + lead + "\\n\xC3\xA9" + std::string(9, 'b') + "\"}");
    ASSERT_TRUE(price);
    EXPECT_EQ(price->display, lead + "\n\xC3\xA9" + std::string(9, 'b'));
    EXPECT_EQ(outcome<Price>(head + lead),
              "EOF while parsing a string at line 1 column " + std::to_string(at - 1));
  }
}

// The spelling sets a number's kind before the member's range applies. A point or an exponent
// makes it floating point, so u64 refuses 1e3 though it is whole. So does -0, whose sign an
// integer can't keep, and 18446744073709551616, one past the largest u64.
TEST(Reader, NumberKindsAndRanges) {
  // size, rating and delta are read by their C++ types, while v goes through read_safe_integer,
  // which has its own texts. A refused number is reported at its last byte: in {"rating":256} the
  // digits are bytes 11 to 13.
  const Case cases[] = {
      {R"({"size":18446744073709551615})", "ok"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"size":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 11"},
      {R"({"size":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
      {R"({"size":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 10"},
      {R"({"size":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28"},
      {R"({"size":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 11"},
      {R"({"size":null})", "invalid type: null, expected u64 at line 1 column 12"},
      {R"({"size":[1]})", "invalid type: sequence, expected u64 at line 1 column 8"},
      {R"({"rating":255})", "ok"},
      {R"({"rating":256})", "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {R"({"rating":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {R"({"rating":5.0})", "invalid type: floating point `5.0`, expected u8 at line 1 column 13"},
      {R"({"delta":-9223372036854775808})", "ok"},
      {R"({"delta":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {R"({"v":9007199254740991})", "ok"},
      {R"({"v":9007199254740992})", "number above 2^53 - 1 at line 1 column 21"},
      {R"({"v":-1})", "negative number at line 1 column 7"},
      {R"({"v":1.5})", "not a whole number from 0 to 2^53 - 1 at line 1 column 8"},
      {R"({"v":"1"})",
       "invalid type: string \"1\", expected a whole number from 0 to 2^53 - 1 at line 1 column 8"},
      {R"({"v":[ ]})",
       "invalid type: sequence, expected a whole number from 0 to 2^53 - 1 at line 1 column 8"},
      {R"({"v":{"a":1}})",
       "invalid type: map, expected a whole number from 0 to 2^53 - 1 at line 1 column 6"},
      {R"({"v":true})",
       "invalid type: boolean `true`, expected a whole number from 0 to 2^53 - 1 at line 1 column 9"},
  };
  expect_cases(cases, outcome<Numbers>);

  // For v the value counts and not the spelling: 1.0, 1e0 and 10e-1 are all the whole number 1.
  for (const char* text : {R"({"v":1})", R"({"v":1.0})", R"({"v":1e0})", R"({"v":10e-1})"}) {
    auto numbers = from_json_text<Numbers>(text);
    ASSERT_TRUE(numbers) << text;
    EXPECT_EQ(numbers->version, 1U) << text;
  }
  // v takes -0 as 0, though size refuses the same spelling above.
  auto zero = from_json_text<Numbers>(R"({"v":-0,"delta":-5,"size":0,"rating":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, (Numbers{0, 0, -5, 0}));
}

// 127 brackets may be open at once, and the 128th is refused at its own column. Deep's array form
// and its items take turns, so the innermost pair of nested(127) is a Deep whose items are left
// off.
TEST(Reader, NestingBudgetIs128) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(outcome<Deep>(nested(127)), "ok");
  EXPECT_EQ(outcome<Deep>(nested(128)), "recursion limit exceeded at line 1 column 128");

  // The budget is given back as each level closes: many levels side by side are fine.
  std::string wide = "[[";
  for (int i = 0; i < 500; ++i) {
    if (i > 0) wide += ",";
    // Each piece stands inside two open brackets, so the depth peaks at 102. If closing gave
    // nothing back, the budget would run out within the second piece.
    wide += nested(100);
  }
  wide += "]]";
  EXPECT_EQ(outcome<Deep>(wide), "ok");
}

TEST(Reader, SkippedValuesNestWithoutLimitOrRecursion) {
  // x is unknown to Price, so its value is skipped and the budget of 128 doesn't apply. Five bytes
  // come before the brackets, hence column 100005 for the end of the input.
  const std::string open(100000, '[');
  EXPECT_EQ(outcome<Price>("{\"x\":" + open), "EOF while parsing a list at line 1 column 100005");
  // Objects and arrays alternate through 100,000 levels, so the skip must remember the kind of
  // each open bracket to check the one that closes it.
  const std::string mixed = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "{\"a\":[";
    s += "1";
    for (int i = 0; i < 50000; ++i) s += "]}";
    return s;
  }();
  EXPECT_EQ(outcome<Price>("{\"x\":" + mixed + ",\"model\":\"free\",\"display\":\"\"}"), "ok");

  // A skipped value gets the same syntax errors as one that is read. After [ alone a brace is
  // "expected value", while a bracket after [1, is a trailing comma.
  const Case cases[] = {
      {R"({"x":[1,2,{"a":[true,false,null,"s",-1.5e3]}],"model":"free","display":""})", "ok"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"x":[})", "expected value at line 1 column 7"},
      {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
  };
  expect_cases(cases, outcome<Price>);
}

// A word or number of the wrong kind is reported at its last byte, so null gives column 4. A
// sequence offered to a map is refused before its bracket is taken, which leaves column 0.
TEST(Reader, TopLevelValuesOfEveryKind) {
  EXPECT_EQ(from_json_text<std::vector<std::string>>(R"(["a","b"])").value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(outcome<std::vector<std::string>>("null"),
            "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(outcome<std::vector<std::string>>("[1]"),
            "invalid type: integer `1`, expected a string at line 1 column 2");
  using BoolMap = std::map<std::string, bool>;
  EXPECT_EQ(outcome<BoolMap>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(outcome<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  // The letter n commits an optional to null, so the fault is the i in column 2 and not the kind
  // of value.
  EXPECT_EQ(outcome<std::optional<std::string>>("nil"), "expected ident at line 1 column 2");
  EXPECT_EQ(from_json_text<std::optional<std::string>>(" null ").value(), std::nullopt);
  EXPECT_EQ(from_json_text<std::int64_t>("-42").value(), -42);

  // A key repeated in a map is no error, unlike a repeated record member. The later value stands,
  // so b is 3.
  const auto map = from_json_text<std::map<std::string, std::uint64_t>>(R"({"b":1,"a":2,"b":3,"ab":4})");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, std::uint64_t>{{"a", 2}, {"ab", 4}, {"b", 3}}));
}

}  // namespace
}  // namespace tarvel::json::test
