// Enumerations from names, from JSON text (string and single-member object forms), from parsed values and
// from command arguments.

#include <gtest/gtest.h>

#include "tarvel/contracts/json_value.hpp"
#include "test_records.hpp"

namespace tarvel::json::test {
namespace {

// Folds both outcomes into one string, the name of the enumerator or the error with its place, so
// a table row can expect either.
template <class E>
std::string from_text(std::string_view text) {
  auto result = from_json_text<E>(text);
  return result ? std::string(enum_text(*result)) : result.error().text();
}

// The same folding for the route through a parsed value. The text must be valid JSON here, since a
// parse failure fails the test.
template <class E>
std::string from_value(std::string_view text) {
  auto value = contracts::parse_json_value(text);
  EXPECT_TRUE(value) << text;
  auto result = enum_from_json_value<E>(*value);
  return result ? std::string(enum_text(*result)) : result.error().text();
}

// Has no place at its end, so it fits the routes that start from a bare name or a parsed value.
constexpr char kUnknownNightly[] = "unknown variant `nightly`, expected one of `stable`, `beta`, `internal`";

// Names are compared byte by byte, so case, blanks and underscores count. Model turns unknown
// names into Other, while Channel refuses them, even `other`.
TEST(Enumeration, NamesMatchExactlyOrFallToTheCatchAll) {
  EXPECT_EQ(enum_from_name<Model>("test-paid").value(), Model::TestPaid);
  for (const char* name : {"Free", "free ", "", "other", "test_paid"}) {
    EXPECT_EQ(enum_from_name<Model>(name).value(), Model::Other) << name;
  }
  EXPECT_EQ(enum_from_name<Channel>("nightly").error().text(), kUnknownNightly);
  EXPECT_EQ(enum_from_name<Channel>("").error().text(),
            "unknown variant ``, expected one of `stable`, `beta`, `internal`");
  // The first 23 characters are exactly the part that quotes the refused name.
  EXPECT_EQ(enum_from_name<Channel>("other").error().message.substr(0, 23), "unknown variant `other`");
  // With two names the message joins them with `or`; the longer list above uses `one of`.
  EXPECT_EQ(enum_from_name<Pair>("up").error().text(), "unknown variant `up`, expected `left` or `right`");
}

// The columns pin down how far the reader got. An unknown name is refused at its closing quote,
// column 10 in {"nightly":5}, so the 5 is never reached. A second member is reported at column 14,
// the end of the first null, and not at the comma in column 15.
TEST(Enumeration, FromJsonText) {
  const struct {
    const char* text;
    const char* expected;
  } channel[] = {
      {R"("beta")", "beta"},
      {R"("st\u0061ble")", "stable"},
      {R"({"beta":null})", "beta"},
      {R"( { "beta" : null } )", "beta"},
      {R"("nightly")",
       "unknown variant `nightly`, expected one of `stable`, `beta`, `internal` at line 1 column 9"},
      {R"({"nightly":5})",
       "unknown variant `nightly`, expected one of `stable`, `beta`, `internal` at line 1 column 10"},
      {R"({"beta":3})", "invalid type: integer `3`, expected unit at line 1 column 9"},
      {R"({"beta":nul})", "expected ident at line 1 column 12"},
      {R"({"beta" null})", "expected `:` at line 1 column 9"},
      {R"({3:null})", "key must be a string at line 1 column 2"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"stable":null,"beta":null})", "expected value at line 1 column 14"},
      {R"({"stable":null )", "EOF while parsing an object at line 1 column 15"},
      {R"({"stable")", "EOF while parsing an object at line 1 column 9"},
      {R"({"stable":)", "EOF while parsing a value at line 1 column 10"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"3", "expected value at line 1 column 1"},
      {R"(["beta"])", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : channel) EXPECT_EQ(from_text<Channel>(c.text), c.expected) << c.text;

  // The catch-all accepts an unknown key as well, but the payload must still be null, so the 3 in
  // column 11 is refused.
  EXPECT_EQ(from_text<Model>(R"({"banner":null})"), "other");
  EXPECT_EQ(from_text<Model>(R"({"banner":3})"),
            "invalid type: integer `3`, expected unit at line 1 column 11");
  EXPECT_EQ(from_text<Model>(R"("Free")"), "other");
}

// Shows that the object form goes through the same nesting limit as ordinary brackets.
TEST(Enumeration, ObjectFormTakesOneUnitOfTheNestingBudget) {
  // 127 levels of lists, then the object form of the enumeration as the 128th.
  std::string text;
  // The lists are left unclosed because reading stops at the refused brace and never gets to their
  // ends.
  for (int i = 0; i < 127; ++i) text += "[";
  text += "{\"beta\":null}";
  TextReader reader(text);
  for (int i = 0; i < 127; ++i) {
    ASSERT_EQ(reader.peek(), '[');
    ASSERT_TRUE(reader.open_bracket());
  }
  Channel channel{};
  EXPECT_FALSE(read_value(reader, channel));
  // Column 128 is the brace itself, after 127 list brackets.
  EXPECT_EQ(reader.error().text(), "recursion limit exceeded at line 1 column 128");
}

// The same inputs as in text, but with some other messages: an object with no member or with two
// is judged by its size, and no place is given. An unknown name is still reported before its
// payload.
TEST(Enumeration, FromParsedValues) {
  EXPECT_EQ(from_value<Channel>(R"("beta")"), "beta");
  EXPECT_EQ(from_value<Channel>(R"({"stable":null})"), "stable");
  EXPECT_EQ(from_value<Channel>(R"("nightly")"), kUnknownNightly);
  EXPECT_EQ(from_value<Channel>(R"({"nightly":5})"), kUnknownNightly);
  EXPECT_EQ(from_value<Channel>(R"({"stable":5})"), "invalid type: integer `5`, expected unit");
  EXPECT_EQ(from_value<Channel>("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_value<Channel>(R"({"stable":null,"beta":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_value<Channel>("7"), "invalid type: integer `7`, expected string or map");
  EXPECT_EQ(from_value<Channel>("null"), "invalid type: null, expected string or map");
  // A minus zero is kept as a double by the parser, so it is described as floating point and not
  // as an integer.
  EXPECT_EQ(from_value<Channel>("-0"), "invalid type: floating point `-0.0`, expected string or map");
  EXPECT_EQ(from_value<Model>(R"({"banner":null})"), "other");
  EXPECT_EQ(from_value<Model>(R"({"banner":3})"), "invalid type: integer `3`, expected unit");
}

// A missing argument (a null pointer) and a JSON null both succeed with an empty optional. The
// string and object forms work as elsewhere, and a wrong type is still an error.
TEST(Enumeration, CommandArgument) {
  EXPECT_EQ(enum_from_command_argument<Channel>(nullptr).value(), std::nullopt);
  // A default-built value of this library is JSON null.
  const nlohmann::json null_value;
  EXPECT_EQ(enum_from_command_argument<Channel>(&null_value).value(), std::nullopt);
  const nlohmann::json beta = "beta";
  EXPECT_EQ(enum_from_command_argument<Channel>(&beta).value(), Channel::Beta);
  const nlohmann::json object = {{"beta", nullptr}};
  EXPECT_EQ(enum_from_command_argument<Channel>(&object).value(), Channel::Beta);
  const nlohmann::json one = 1;
  EXPECT_EQ(enum_from_command_argument<Channel>(&one).error().text(),
            "invalid type: integer `1`, expected string or map");
}

// Writing uses the enumerator's own name, so the catch-all loses what was read.
TEST(Enumeration, WrittenAsTheirTextsAlways) {
  EXPECT_EQ(to_json_value(Model::Other), "other");
  EXPECT_EQ(to_compact_text(Channel::Internal), "\"internal\"");
  // `subscription` is not a known model, so it is read as Other and comes back as `other`, while
  // `display` is unchanged.
  const auto read_back = from_json_text<Price>(R"({"model":"subscription","display":"x"})");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(to_compact_text(*read_back), R"({"model":"other","display":"x"})");
}

}  // namespace
}  // namespace tarvel::json::test
