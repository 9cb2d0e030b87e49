// The exact forms the writers give: request bodies, queries, cached values and the indented and compact
// texts other files embed.

#include <gtest/gtest.h>

#include "tarvel/records/answers.hpp"

namespace tarvel::records {
namespace {

using json::to_json_value;
using json::value_to_text;

// Each record goes through `to_json_value`, a `nlohmann::json` whose objects sort their keys, so
// the expected texts are alphabetical whatever order the members are declared in.
TEST(RecordWriters, RequestBodiesAndQueries) {
  const SaveUploadRequest upload{std::nullopt, std::string(64, 'f'), 0, "PC"};
  // With no base revision the body still carries `baseRevisionId` as null, and a size of 0 is
  // written too; neither is dropped.
  EXPECT_EQ(value_to_text(to_json_value(upload)), R"({"baseRevisionId":null,"deviceName":"PC","sha256":")" +
                                                      std::string(64, 'f') + R"(","size":0})");
  const ReportedSession session{"s", "g", "a", "b", "d"};
  // The one-letter values all differ, so two swapped fields would show: "a" must land in
  // `startedAt`, "b" in `endedAt` and "d" in `deviceId`.
  EXPECT_EQ(value_to_text(to_json_value(PlaytimeReport{{session}})),
            R"({"sessions":[{"deviceId":"d","endedAt":"b","gameId":"g","id":"s","startedAt":"a"}]})");
  EXPECT_EQ(value_to_text(to_json_value(PlaytimeReport{})), R"({"sessions":[]})");
  // Only object keys are sorted; an array keeps the order given, here "b" before "a".
  EXPECT_EQ(value_to_text(to_json_value(ChunkUrlsRequest{{"b", "a"}})), R"({"sha256s":["b","a"]})");
  // Unlike the upload body, a page query leaves out a member without a value, so an empty one is
  // "{}" rather than a pair of nulls.
  EXPECT_EQ(value_to_text(to_json_value(PageQuery{})), "{}");
  EXPECT_EQ(value_to_text(to_json_value(PageQuery{"c2", std::nullopt})), R"({"cursor":"c2"})");
  EXPECT_EQ(
      value_to_text(to_json_value(CurrentBuildQuery{contracts::Platform::WindowsX64, GameChannel::Stable})),
      R"({"channel":"stable","platform":"windows-x64"})");
}

TEST(RecordWriters, CachedValuesWriteEveryMemberWithNullForNone) {
  const LibraryEntry entry{
      {"g", "s", "t", std::nullopt, std::nullopt},
      std::nullopt,
      {{"windows-x64", {}}, {"linux-x64", {{GameChannel::Beta, "b", "1"}}}, {"macos-arm64", {}}},
      {0, std::nullopt},
      false};
  // A platform with an empty build list keeps its key with "[]", and missing URLs, ownership and
  // last play are null.
  EXPECT_EQ(
      value_to_text(to_json_value(LibraryResponse{{entry}})),
      R"({"items":[{"channels":{"linux-x64":[{"buildId":"b","channel":"beta","version":"1"}],"macos-arm64":[],)"
      R"("windows-x64":[]},"cloudSaves":false,"game":{"capsuleUrl":null,"iconUrl":null,"id":"g","slug":"s",)"
      R"("title":"t"},"ownership":null,"playtime":{"lastPlayedAt":null,"totalSeconds":0}}]})");

  GameDetail detail;
  detail.media.push_back({"m", MediaKind::Other, "u", "", std::nullopt});
  const nlohmann::json value = to_json_value(detail);
  std::string order;
  // Iteration follows the sorted keys and puts a space after each name, hence the trailing space
  // in the expected text.
  for (const auto& [name, member] : value.items()) order += name + " ";
  EXPECT_EQ(
      order,
      "ageRating cloudSaves descriptionMd id media platforms price releasedAt short slug systemRequirements "
      "title ");
  // `value` is const, so `[]` can't add a missing key and looking one up is undefined; the name
  // list above shows that both outer keys exist.
  EXPECT_TRUE(value["releasedAt"].is_null());
  EXPECT_TRUE(value["cloudSaves"]["unity"].is_null());
  // An empty string stays "", while an optional without a value becomes null.
  EXPECT_EQ(value_to_text(value["media"]),
            R"([{"altText":"","captionsUrl":null,"id":"m","kind":"other","url":"u"}])");
}

// The text writers keep each record's declaration order, so `id` comes first here where the JSON
// value would put `createdAt` first.
TEST(RecordWriters, IndentedAndCompactTextInDeclarationOrder) {
  const SaveRevision revision{"r", "main", std::nullopt, "ab", 7, "PC", "t"};
  // The revision written as the "cloudHead" member of an indented file, one level deep.
  std::string file;
  json::TextWriter w(file, json::TextWriter::Layout::Indented);
  w.begin_object();
  json::write_member(w, "cloudHead", revision);
  w.end_object();
  // Nesting moves the record's members to four spaces and its closing brace to two; no newline
  // follows the last brace.
  EXPECT_EQ(file,
            "{\n  \"cloudHead\": {\n    \"id\": \"r\",\n    \"slot\": \"main\",\n    \"parentId\": null,\n"
            "    \"sha256\": \"ab\",\n    \"size\": 7,\n    \"deviceName\": \"PC\",\n    \"createdAt\": "
            "\"t\"\n  }\n}");

  const CloudSaves saves{true, std::nullopt, {{"linux-x64", {"{home}/x", {}, {}}}}};
  // Empty lists stay "[]" on one line even in the indented layout.
  EXPECT_EQ(json::to_indented_text(saves),
            "{\n  \"enabled\": true,\n  \"unity\": null,\n  \"platforms\": {\n    \"linux-x64\": {\n"
            "      \"root\": \"{home}/x\",\n      \"include\": [],\n      \"exclude\": []\n    }\n  }\n}");

  const NewsPost post{"n", "g", "Tab\there \"q\" \x01 /\xC3\xA9", "b", std::nullopt};
  // The tab, quotes and control byte 0x01 are escaped, while "/" and the two UTF-8 bytes pass
  // unchanged; those bytes need an ordinary literal, since a raw one would keep the backslashes.
  EXPECT_EQ(json::to_compact_text(post), R"({"id":"n","gameId":"g","title":"Tab\there \"q\" \u0001 /)"
                                         "\xC3\xA9"
                                         R"(","bodyMd":"b","publishedAt":null})");
}

}  // namespace
}  // namespace tarvel::records

namespace tarvel::records {
namespace {

TEST(RecordWriters, AbsentMembersKeysAndCatchAllsInBothForms) {
  GameSummary summary{"i", "s", "t", "sh", std::nullopt, "ic", {}, {PriceModel::Other, "?"}, std::nullopt};
  EXPECT_EQ(
      json::to_compact_text(summary),
      R"({"id":"i","slug":"s","title":"t","short":"sh","capsuleUrl":null,"iconUrl":"ic","platforms":[],)"
      R"("price":{"model":"other","display":"?"},"releasedAt":null})");
  // The same record as above, now sorted at both levels: `display` moves ahead of `model` inside
  // `price`.
  EXPECT_EQ(
      json::value_to_text(json::to_json_value(summary)),
      R"({"capsuleUrl":null,"iconUrl":"ic","id":"i","platforms":[],"price":{"display":"?","model":"other"},)"
      R"("releasedAt":null,"short":"sh","slug":"s","title":"t"})");
  // An unknown model reads as the catch-all instead of failing, and its own text is lost:
  // "subscription" is written back as "other".
  auto read = json::from_json_text<Price>(R"({"model":"subscription","display":"9"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(json::to_compact_text(*read), R"({"model":"other","display":"9"})");

  const CloudSaves saves{false, std::nullopt, {{"a", {}}, {"Z", {}}}};
  // Map keys come out in byte order, "Z" (0x5A) before "a" (0x61), though given the other way
  // round, while record members keep declaration order.
  EXPECT_EQ(json::to_compact_text(saves),
            R"({"enabled":false,"unity":null,"platforms":{"Z":{"root":"","include":[],"exclude":[]},)"
            R"("a":{"root":"","include":[],"exclude":[]}}})");
  EXPECT_EQ(json::value_to_text(json::to_json_value(PageQuery{std::nullopt, 5})), R"({"limit":5})");
}

}  // namespace
}  // namespace tarvel::records
