// The record rules: object and positional forms, required, optional, defaulted and left-off members,
// repeated and unknown names, and which error wins.

#include <gtest/gtest.h>

#include "test_records.hpp"

namespace tarvel::json::test {
namespace {

TEST(Record, ObjectFormTakesMembersInAnyOrderAndSkipsUnknownOnes) {
  const Price expected{Model::TestPaid, "9 coins"};
  // In the third text Model differs from model in case, so it is unknown and its 1 is skipped. The
  // last text gives the enumeration as an object holding null, and repeats an unknown name, which
  // is no error.
  for (
      const char* text : {
          R"({"model":"test-paid","display":"9 coins"})",
          R"({"display":"9 coins","model":"test-paid"})",
          R"( { "extra" : [ {"a":[[{}]]}, 1e5 ], "display" : "9 coins" , "Model": 1, "model" : "test-paid" } )",
          R"(["test-paid","9 coins"])",
          R"({"model":{"test-paid":null},"display":"9 coins","extra":1,"extra":2})",
      }) {
    auto price = from_json_text<Price>(text);
    ASSERT_TRUE(price) << text << ": " << price.error().text();
    EXPECT_EQ(*price, expected) << text;
  }
}

// A repeated name is refused after the blanks that follow it and before its colon: at 24 when the
// colon follows at once, at 26 with two blanks between. Its value isn't read by then, so the
// malformed tru doesn't matter.
TEST(Record, RuleErrorsPointAtTheClosingBracketOrTheRepeatedName) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{}", "missing field `model` at line 1 column 2"},
      {R"({"display":"x"})", "missing field `model` at line 1 column 15"},
      {R"({"Model":"free","display":"x"})", "missing field `model` at line 1 column 30"},
      {"[]", "invalid length 0, expected struct Price with 2 elements at line 1 column 2"},
      {"[\"free\" ] ", "invalid length 1, expected struct Price with 2 elements at line 1 column 9"},
      {R"({"display":"a","display":tru})", "duplicate field `display` at line 1 column 24"},
      {"{\"display\":\"a\",\"display\"  :1}", "duplicate field `display` at line 1 column 26"},
      // A malformed value wins over a missing member, which is judged only at "}".
      {R"({"display":"x","extra":tru})", "expected ident at line 1 column 27"},
      {"null", "invalid type: null, expected struct Price at line 1 column 4"},
      {"\"free\"", "invalid type: string \"free\", expected struct Price at line 1 column 6"},
      {R"({"model":null,"display":"x"})", "expected value at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Price>(c.text), c.expected) << c.text;

  // A record of one member brings out the singular "element" in the text.
  EXPECT_EQ(outcome<Single>("[]"),
            "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

TEST(Record, OptionalMembersAreNoneWhenAbsentOrNullButAreStillCountedAsSeen) {
  auto item = from_json_text<Item>(R"({"id":"a","note":null})");
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (Item{"a", std::nullopt, std::nullopt, std::nullopt}));

  // An empty string is a value and not none. The nested price may use the array form although the
  // record around it is an object.
  item = from_json_text<Item>(R"({"id":"a","note":"","price":["free","0"]})");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->note, "");
  EXPECT_EQ(item->price, (Price{Model::Free, "0"}));

  EXPECT_EQ(outcome<Item>(R"({"id":"a","note":null,"note":"b"})"),
            "duplicate field `note` at line 1 column 28");
  EXPECT_EQ(outcome<Item>(R"({"id":"a","note":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 18");
  EXPECT_EQ(outcome<Item>(R"({"id":null})"), "invalid type: null, expected a string at line 1 column 10");
  // The missing member is Price's, so the place is the inner closing brace, byte 20, not the outer
  // one.
  EXPECT_EQ(outcome<Item>(R"({"id":"a","price":{}})"), "missing field `model` at line 1 column 20");
}

TEST(Record, PositionalFormNeedsEveryElementExceptThoseThatMayBeLeftOff) {
  EXPECT_EQ(from_json_text<Item>(R"(["a",null,null])").value(), (Item{"a", {}, {}, {}}));
  EXPECT_EQ(from_json_text<Item>(R"(["a",null,null,"c"])").value(), (Item{"a", {}, {}, "c"}));
  // Being optional isn't enough to be left off an array. price lacks the mark, so two elements
  // fail, while the three above pass because caption has it.
  EXPECT_EQ(outcome<Item>(R"(["a",null])"),
            "invalid length 2, expected struct Item with 4 elements at line 1 column 10");
  EXPECT_EQ(outcome<Item>(R"(["a",null,null,null,1])"), "trailing characters at line 1 column 21");

  // A left-off member is skipped and the count goes on to the next one.
  EXPECT_EQ(outcome<Rules>("[true]"),
            "invalid length 2, expected struct Rules with 3 elements at line 1 column 6");
  // Elements go to members by position, so the null is needed to hold unity's place before
  // platforms.
  EXPECT_EQ(from_json_text<Rules>("[true,null,{}]").value(), (Rules{true, std::nullopt, {}}));
}

TEST(Record, DefaultedMembersTakeTheirDefaultWhenAbsentAndRefuseNull) {
  EXPECT_EQ(from_json_text<Numbers>("{}").value(), Numbers{});
  // Only members marked so may be left off the positional form.
  EXPECT_EQ(outcome<Numbers>("[7]"),
            "invalid length 1, expected struct Numbers with 4 elements at line 1 column 3");
  EXPECT_EQ(from_json_text<Deep>("[]").value(), Deep{});
  // The default stands in for an absent member. A null that is present is read as a value, and u64
  // refuses it.
  EXPECT_EQ(outcome<Numbers>(R"({"size":null})"), "invalid type: null, expected u64 at line 1 column 12");
  EXPECT_EQ(from_json_text<Deep>("{}").value(), Deep{});
}

TEST(Record, StrictRecordsRefuseUnknownNames) {
  EXPECT_EQ(from_json_text<Sealed>(R"({"kid":"k","v":1.0})").value(), (Sealed{1, "k"}));
  // The expected names are listed in declared order, and the place is the closing quote of the
  // unknown name, byte 24.
  EXPECT_EQ(outcome<Sealed>(R"({"v":1,"kid":"k","extra":1})"),
            "unknown field `extra`, expected `v` or `kid` at line 1 column 24");
  EXPECT_EQ(outcome<Sealed>(R"({"v":1})"), "missing field `kid` at line 1 column 7");
  EXPECT_EQ(outcome<Sealed>(R"([1])"),
            "invalid length 1, expected struct Sealed with 2 elements at line 1 column 3");
}

TEST(Record, MapsSortKeysAndKeepTheLaterValue) {
  auto rules = from_json_text<Rules>(
      R"({"enabled":false,"platforms":{"windows-x64":["a"],"linux-x64":[],"windows-x64":["b"]}})");
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->platforms.size(), 2U);
  EXPECT_EQ(rules->platforms.begin()->first, "linux-x64");
  // The later list replaces the earlier one and isn't joined to it, so "a" is gone and the size
  // above counts the key once.
  EXPECT_EQ(rules->platforms.at("windows-x64"), std::vector<std::string>{"b"});
  EXPECT_EQ(outcome<Rules>(R"({"enabled":1,"platforms":{}})"),
            "invalid type: integer `1`, expected a boolean at line 1 column 12");
  EXPECT_EQ(outcome<Rules>(R"({"enabled":true,"platforms":[]})"),
            "invalid type: sequence, expected a map at line 1 column 28");
}

}  // namespace
}  // namespace tarvel::json::test
