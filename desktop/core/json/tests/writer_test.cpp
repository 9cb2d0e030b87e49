// Writers (JSON value, compact and indented text) and string escapes.

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_records.hpp"

namespace tarvel::json::test {
namespace {

TEST(Writer, ValueKeepsMembersInByteOrderAndAbsentOptionalsAsNull) {
  const Item item{"a", std::nullopt, Price{Model::TestPaid, "1"}, std::nullopt};
  // The value sorts members by name at each level, so display comes before model inside price too.
  // The compact text below keeps the declared order.
  EXPECT_EQ(value_to_text(to_json_value(item)),
            R"({"caption":null,"id":"a","note":null,"price":{"display":"1","model":"test-paid"}})");
  EXPECT_EQ(to_compact_text(item),
            R"({"id":"a","note":null,"price":{"model":"test-paid","display":"1"},"caption":null})");
}

TEST(Writer, MembersMarkedSoAreLeftOutWhenNone) {
  EXPECT_EQ(value_to_text(to_json_value(Query{})), "{}");
  EXPECT_EQ(value_to_text(to_json_value(Query{"c2", std::nullopt})), R"({"cursor":"c2"})");
  EXPECT_EQ(value_to_text(to_json_value(Query{std::nullopt, 50U})), R"({"limit":50})");
}

// A path's bytes that are not UTF-8: the value repairs each broken sequence as a whole, the declared
// text each byte alone.
struct Place {
  std::filesystem::path where;
  std::vector<Item> items;
  std::map<std::string, Numbers> numbers;
  friend bool operator==(const Place&, const Place&) = default;
};
constexpr auto describe(Tag<Place>) {
  return record<Place>("Place", field<&Place::where>("where"), field<&Place::items>("items"),
                       field<&Place::numbers>("numbers"));
}

// The value's text is written straight from the record, without the value, and must be the same bytes.
TEST(Writer, ValueTextIsTheTextOfTheValue) {
  // Input on which the two paths could differ: a three-byte sequence cut short (E2 82), a lone FF,
  // a C3 at the end of a string, map keys out of order and one empty, and integers at the ends of
  // their ranges.
  const Place place{"/games/\xE2\x82/\xFF\"q\"",
                    {Item{"a", std::nullopt, Price{Model::TestPaid, "1\n\xC3"}, "c"}, Item{"b", "n", {}, {}}},
                    {{"z\xC3\xA9", Numbers{UINT64_MAX, 255, INT64_MIN, 0}}, {"", Numbers{}}, {"a", {}}}};
  const auto same = [](const auto& value) {
    return to_value_text(value) == value_to_text(to_json_value(value));
  };
  EXPECT_TRUE(same(place)) << to_value_text(place) << "\n" << value_to_text(to_json_value(place));
  EXPECT_TRUE(same(Rules{true, Price{Model::Other, "x"}, {{"b", {"x"}}, {"a", {}}}}));
  EXPECT_TRUE(same(Query{}));
  EXPECT_TRUE(same(Query{"c", 5U}));
  EXPECT_TRUE(same(Deep{{Deep{}, Deep{{Deep{}}}}}));
  EXPECT_TRUE(same(std::vector<Sealed>{{1, "k"}}));
  EXPECT_TRUE(same(std::optional<Item>{}));
  // The checks above compare the two paths with each other, so a fault common to both would pass
  // them. These fixed texts pin the output itself.
  EXPECT_EQ(to_value_text(Query{"c", 5U}), R"({"cursor":"c","limit":5})");
  EXPECT_EQ(to_value_text(place.items[1]), R"({"caption":null,"id":"b","note":"n","price":null})");
  // The declared form keeps its own order and its byte-by-byte repair.
  EXPECT_EQ(to_compact_text(Place{"\xE2\x82", {}, {}}),
            "{\"where\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"items\":[],\"numbers\":{}}");
  // E2 82 is one broken sequence of two bytes, so it gives one replacement character here and two
  // in the compact text above.
  EXPECT_EQ(to_value_text(Place{"\xE2\x82", {}, {}}),
            "{\"items\":[],\"numbers\":{},\"where\":\"\xEF\xBF\xBD\"}");
}

TEST(Writer, IndentedTextPutsEachMemberOnItsOwnLine) {
  // The map puts linux-x64 first whatever the order given here. Its empty list stays on one line,
  // while the other list takes a line for each element.
  const Rules rules{false, std::nullopt, {{"windows-x64", {"a", "b"}}, {"linux-x64", {}}}};
  EXPECT_EQ(to_indented_text(rules),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"unity\": null,\n"
            "  \"platforms\": {\n"
            "    \"linux-x64\": [],\n"
            "    \"windows-x64\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_indented_text(Deep{}), "{\n  \"items\": []\n}");

  // A member writer inside an enclosing object at depth 1.
  std::string out;
  // The writer appends to out and keeps count of the depth. After begin_object, price is indented
  // by two blanks and its own members by four.
  TextWriter w(out, TextWriter::Layout::Indented);
  w.begin_object();
  write_member(w, "price", Price{Model::Free, "0"});
  w.end_object();
  EXPECT_EQ(out, "{\n  \"price\": {\n    \"model\": \"free\",\n    \"display\": \"0\"\n  }\n}");
}

TEST(Writer, CompactLinesAtOneDepth) {
  // Only the members and elements of the containers at that depth start lines, the closing bracket of a
  // container holding any too; an empty one stays on its line.
  for (const auto& [depth, want] : std::vector<std::pair<std::size_t, std::string>>{
           {1, "{\n\"a\":[[1,2],[]],\n\"b\":{\"c\":[3]}\n}"},
           {2, "{\"a\":[\n[1,2],\n[]\n],\"b\":{\n\"c\":[3]\n}}"},
           {3, "{\"a\":[[\n1,\n2\n],[]],\"b\":{\"c\":[\n3\n]}}"},
           {0, "{\"a\":[[1,2],[]],\"b\":{\"c\":[3]}}"},
       }) {
    std::string out;
    TextWriter w(out, TextWriter::Layout::Compact);
    // Depth 1 is the outermost container, so 2 means the array of a and the object of b, and 3
    // means [1,2], [] and [3]. No container has depth 0, which leaves the plain compact text. It
    // is set before anything is written.
    w.break_lines_at(depth);
    write_value(w, nlohmann::json::parse(R"({"a":[[1,2],[]],"b":{"c":[3]}})"));
    EXPECT_EQ(out, want) << depth;
    // The breaks are white space between tokens, so the text must still parse to the same value.
    EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(R"({"a":[[1,2],[]],"b":{"c":[3]}})"))
        << depth;
  }
}

TEST(Writer, StringEscapesAndBrokenUtf8) {
  std::string out;
  append_quoted(out, "tab\t quote\" back\\ \x01 \x1f \x7f / \xC3\xA9 \b\f\n\r");
  EXPECT_EQ(out, "\"tab\\t quote\\\" back\\\\ \\u0001 \\u001f \x7f / \xC3\xA9 \\b\\f\\n\\r\"");

  // append_quoted adds to the end of the string, so the first result has to be cleared.
  out.clear();
  // The literal is split because a hex escape takes in every hex digit after it, so \xFFb would be
  // one escape. The last byte, C3, lacks its continuation byte.
  append_quoted(out,
                "a\xFF"
                "b\xC3");
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");

  // Neither writer throws on bytes that are not UTF-8.
  const Price broken{Model::Free, "\xFF\xFE"};
  // By default nlohmann's dump throws on such bytes. Neither FF nor FE can begin a sequence, so
  // each is broken on its own and both writers give two replacement characters.
  EXPECT_EQ(value_to_text(to_json_value(broken)),
            "{\"display\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"model\":\"free\"}");
  EXPECT_EQ(to_compact_text(broken), "{\"model\":\"free\",\"display\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(Writer, WrittenRecordsReadBackTheSame) {
  const Rules rules{true, Price{Model::Other, "\"q\"\n"}, {{"b", {"x"}}, {"a", {}}}};
  EXPECT_EQ(from_json_text<Rules>(to_compact_text(rules)).value(), rules);
  EXPECT_EQ(from_json_text<Rules>(to_indented_text(rules)).value(), rules);
  // This text has platforms before unity, so reading it back relies on members being found by name
  // and not by place.
  EXPECT_EQ(from_json_text<Rules>(value_to_text(to_json_value(rules))).value(), rules);
  // The version is the largest that read_safe_integer accepts. UINT64_MAX reads back as size but
  // would be refused as version.
  const Numbers numbers{UINT64_MAX, 255, INT64_MIN, 9007199254740991};
  EXPECT_EQ(from_json_text<Numbers>(to_compact_text(numbers)).value(), numbers);
}

TEST(Writer, AnyValueComesBackInEitherLayout) {
  // A plain JSON value can be the target as well. Its object sorts its keys, so a comes before z,
  // and 1.5e20 keeps its floating point form.
  const auto value = from_json_text<nlohmann::json>(R"({"z":[1,-2,1.5e20,"s",true,null],"a":{}})");
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_EQ(to_compact_text(*value), R"({"a":{},"z":[1,-2,1.5e20,"s",true,null]})");
  EXPECT_EQ(
      to_indented_text(*value),
      "{\n  \"a\": {},\n  \"z\": [\n    1,\n    -2,\n    1.5e20,\n    \"s\",\n    true,\n    null\n  ]\n}");
  // message is the bare text, without the line and column that text() adds.
  EXPECT_EQ(from_json_text<nlohmann::json>("[1,]").error().message, "trailing comma");
}

}  // namespace
}  // namespace tarvel::json::test
