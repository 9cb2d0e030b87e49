// Records read back from parsed JSON values (the offline cache's copies): both forms, the member walk
// before the missing-member check, the exact texts, and agreement with the value writers.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tarvel/contracts/json_value.hpp"
#include "tarvel/records/answers.hpp"

namespace tarvel::records {
namespace {

// A text that does not parse is recorded as a non-fatal failure and read on as JSON null, because
// a function that returns a value cannot use the ASSERT macros. The caller then runs its reader on
// that null, so a mismatch reported right after a parse failure may be only its echo.
nlohmann::json parsed(std::string_view text) {
  auto value = contracts::parse_json_value(text);
  if (!value) ADD_FAILURE() << "test text does not parse: " << text;
  return value ? std::move(*value) : nlohmann::json();
}

// "ok" or the reader's message.
template <class T>
std::string outcome(std::string_view text) {
  // The record itself is dropped here. Only success or the exact error text matters to the table,
  // which lets readers of different record types share one string result.
  auto record = json::from_json_value<T>(parsed(text));
  if (record) return "ok";
  // An error read from a parsed value has no place in a text to point at, so its line must be 0.
  // This is checked for every failing case, beside its message.
  EXPECT_EQ(record.error().line, 0u);
  return record.error().text();
}

// One row of the table. The text is a plain pointer, so whatever it points at must outlive the
// loop; literals and the file-level strings do.
struct Case {
  const char* what;
  // Each instantiation of outcome is a separate function with the same signature, and this wrapper
  // lets them sit in one array.
  std::function<std::string(std::string_view)> read;
  const char* text;
  const char* expected;
};

const std::string kPost = R"({"id":"p","gameId":"g","title":"t","bodyMd":"b","publishedAt":null})";
// Cuts the closing brace off kPost, then appends an unknown member and a new brace, giving a full
// post that ends in "x":{"y":[null]}}. It is built from kPost, so it must stay below it:
// file-level strings are initialised in order of definition.
const std::string kPostExtra = kPost.substr(0, kPost.size() - 1) + R"(,"x":{"y":[null]}})";

TEST(ValueReaders, FormsLengthsAndTexts) {
  const auto page = outcome<Page<NewsPost>>;
  const auto post = outcome<NewsPost>;
  const auto detail = outcome<GameDetail>;
  const auto saves = outcome<CloudSaves>;
  const auto media = outcome<Media>;
  const auto game = outcome<LibraryGame>;
  // The rating cases separate two refusals. 256 and -1 are integers outside 0 to 255, so they give
  // "invalid value", while 12.0 and "12" are not integers at all and give "invalid type", even
  // though 12.0 is a whole number.
  const auto rating = outcome<AgeRating>;
  const auto playtime = outcome<Playtime>;
  const auto entry = outcome<LibraryEntry>;
  const auto library = outcome<LibraryResponse>;
  const auto channel = outcome<ChannelBuild>;
  // 18446744073709551615 is 2^64 - 1, the largest u64, and must read without passing through a
  // signed or floating type. 8e3 parses as floating point, so it is refused and shown as 8000.0.
  const auto requirements = outcome<Requirements>;
  // In the array form the reported length is the position where reading stopped, which can differ
  // from the array's size. [true] has one element, yet CloudSaves reports 2: the absent second
  // element is tolerated and the third is not. Media likewise accepts four of its five elements,
  // but NewsPost and LibraryGame refuse four of five, although a null last element is fine there.
  // The tolerance belongs to the single member, so a change to one record's rule shows up in these
  // numbers.
  const Case cases[] = {
      {"page, both forms", page, R"({"items":[],"nextCursor":null})", "ok"},
      {"page without cursor", page, R"({"items":[]})", "ok"},
      {"page positional", page, R"([[],null])", "ok"},
      {"page too long", page, R"([[],null,1])", "invalid length 3, expected fewer elements in array"},
      {"page too short", page, R"([[]])", "invalid length 1, expected struct Page with 2 elements"},
      {"page empty array", page, "[]", "invalid length 0, expected struct Page with 2 elements"},
      {"page from a string", page, R"("a\"b")", R"(invalid type: string "a\"b", expected struct Page)"},
      {"page without items", page, R"({"nextCursor":null})", "missing field `items`"},
      {"items null", page, R"({"items":null})", "invalid type: null, expected a sequence"},
      {"cursor a number", page, R"({"items":[],"nextCursor":5})",
       "invalid type: integer `5`, expected a string"},
      {"items visited before cursor", page, R"({"items":[{"bodyMd":1}],"nextCursor":5})",
       "invalid type: integer `1`, expected a string"},
      {"post bodyMd a number", post, R"({"bodyMd":1})", "invalid type: integer `1`, expected a string"},
      {"post misses id before title", post, R"({"gameId":"g","bodyMd":"b"})", "missing field `id`"},
      {"member names are exact", post, R"({"ID":"p","gameId":"g","title":"t","bodyMd":"b"})",
       "missing field `id`"},
      {"extra members unread", post, kPostExtra.c_str(), "ok"},
      {"post of four", post, R"(["p","g","t","b"])",
       "invalid length 4, expected struct NewsPost with 5 elements"},
      {"detail of eleven", detail, R"(["i","s","t","sh","d",[],["e",3,[]],{},[],["free","0"],null])",
       "invalid length 11, expected struct GameDetail with 12 elements"},
      {"detail of ten", detail, R"(["i","s","t","sh","d",[],["e",3,[]],{},[],["free","0"]])",
       "invalid length 10, expected struct GameDetail with 12 elements"},
      {"detail of twelve", detail,
       R"(["i","s","t","sh","d",[],["e",3,[]],{},[],["free","0"],null,[true,null,{}]])", "ok"},
      {"malformed member beats a missing one", detail, R"({"ageRating":"x"})",
       R"(invalid type: string "x", expected struct AgeRating)"},
      {"short visited before slug", detail, R"({"short":1,"slug":2})",
       "invalid type: integer `1`, expected a string"},
      {"requirements as an array", detail,
       R"(["i","s","t","sh","d",[],["e",3,[]],[],[],["free","0"],null,[true,null,{}]])",
       "invalid type: sequence, expected a map"},
      {"cloud saves of one", saves, "[true]", "invalid length 2, expected struct CloudSaves with 3 elements"},
      {"cloud saves of three", saves, "[true,null,{}]", "ok"},
      {"unity a string", saves, R"({"enabled":true,"unity":"u","platforms":{}})",
       R"(invalid type: string "u", expected struct UnityNames)"},
      {"enabled as 1", saves, R"({"enabled":1,"platforms":{}})",
       "invalid type: integer `1`, expected a boolean"},
      {"media of four", media, R"(["m","icon","u","a"])", "ok"},
      {"media of three", media, R"(["m","icon","u"])",
       "invalid length 3, expected struct Media with 5 elements"},
      {"media of six", media, R"(["m","icon","u","a",null,1])",
       "invalid length 6, expected fewer elements in array"},
      {"library game of four", game, R"(["i","s","t",null])",
       "invalid length 4, expected struct LibraryGame with 5 elements"},
      {"rating 255", rating, R"(["e",255,[]])", "ok"},
      {"rating 256", rating, R"(["e",256,[]])", "invalid value: integer `256`, expected u8"},
      {"rating -1", rating, R"(["e",-1,[]])", "invalid value: integer `-1`, expected u8"},
      {"rating 12.0", rating, R"(["e",12.0,[]])", "invalid type: floating point `12.0`, expected u8"},
      {"rating a string", rating, R"(["e","12",[]])", R"(invalid type: string "12", expected u8)"},
      {"descriptor null", rating, R"(["e",1,[null]])", "invalid type: null, expected a string"},
      {"memory at the top", requirements, R"(["o","c",18446744073709551615,"g",0])", "ok"},
      {"memory 8e3", requirements, R"(["o","c",8e3,"g",0])",
       "invalid type: floating point `8000.0`, expected u64"},
      {"seconds -1", playtime, "[-1,null]", "invalid value: integer `-1`, expected u64"},
      {"seconds 3600.0", playtime, "[3600.0,null]", "invalid type: floating point `3600.0`, expected u64"},
      {"seconds a string", playtime, R"(["3600",null])", R"(invalid type: string "3600", expected u64)"},
      {"ownership a string", entry, R"({"ownership":"x"})",
       R"(invalid type: string "x", expected struct Ownership)"},
      {"channels an array", entry, R"({"channels":[]})", "invalid type: sequence, expected a map"},
      {"cloudSaves as 1", entry,
       R"({"game":["i","s","t",null,null],"channels":{},"playtime":[0,null],"cloudSaves":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"entry misses game before playtime", entry, R"({"channels":{},"cloudSaves":true})",
       "missing field `game`"},
      {"library from []", library, "[]", "invalid length 0, expected struct LibraryResponse with 1 element"},
      {"library from [[]]", library, "[[]]", "ok"},
      {"unknown channel refused", channel, R"(["nightly","b","1"])",
       "unknown variant `nightly`, expected one of `stable`, `beta`, `internal`"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's label
  // tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.what;
}

TEST(ValueReaders, CatchAllsMapsAndAbsentOptionals) {
  // "Icon" matches no known kind and is read as Other, whereas an unknown channel is refused in
  // the table above. The array stops after four elements, so the captions URL is left empty.
  auto media = json::from_json_value<Media>(parsed(R"(["m","Icon","u","a"])"));
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->kind, MediaKind::Other);
  EXPECT_FALSE(media->captions_url.has_value());

  // Mixes the forms: the entry is an object while its game is an array. It also covers both ways
  // for an optional to be empty, with ownership given as null and the last-played time left out of
  // playtime.
  auto entry = json::from_json_value<LibraryEntry>(
      parsed(R"({"game":["i","s","t",null,null],"ownership":null,"channels":{"b":[],"B":[],"a":[]},)"
             R"("playtime":{"totalSeconds":0},"cloudSaves":false})"));
  ASSERT_TRUE(entry.has_value());
  std::string keys;
  for (const auto& [key, builds] : entry->channels) keys += key;
  // Keys come out in byte order, not in the order written: b, B, a becomes B (66), a (97), b (98).
  EXPECT_EQ(keys, "Bab");
  EXPECT_FALSE(entry->ownership.has_value());
  EXPECT_FALSE(entry->playtime.last_played_at.has_value());
}

TEST(ValueReaders, TextsAreMovedOutOfTheValue) {
  // A long text keeps its buffer when moved, so the record's text must point at the value's bytes.
  nlohmann::json value = parsed(R"(["p","g",")" + std::string(100, 'x') + R"(","b",null])");
  // The address has to be taken before the move, since the value may not be relied on afterwards.
  // Index 2 is the title in the array form.
  const char* bytes = value[2].get_ref<const std::string&>().data();
  auto post = json::from_json_value<NewsPost>(std::move(value));
  ASSERT_TRUE(post.has_value());
  // Both sides are character pointers, so this compares addresses, not contents. A reader that
  // copied the title would hold equal text and still fail.
  EXPECT_EQ(post->title.data(), bytes);
}

TEST(ValueReaders, EveryCachedRecordReadsBackFromItsValueWriter) {
  // Fills nested lists and maps, and gives one media item captions and the other none, so that a
  // member lost or swapped by either the writer or the reader breaks the equality below.
  GameDetail detail{"i",
                    "alpha",
                    "Alpha",
                    "short",
                    "desc",
                    {{"m1", MediaKind::Screenshot, "https://x/a.png", "alt", std::nullopt},
                     {"m2", MediaKind::Trailer, "https://x/t.mp4", "", "https://x/c.vtt"}},
                    {"PEGI", 12, {"violence"}},
                    {{"windows-x64", {{"w", "c", 8, "g", 9}, {"w", "c", 16, "g", 9}}}},
                    {"windows-x64"},
                    {PriceModel::Free, "Free"},
                    std::nullopt,
                    {true, UnityNames{"co", "pr"}, {{"windows-x64", {"{home}", {"*.sav"}, {}}}}}};
  auto detail_back = game_detail_from_json_value(json::to_json_value(detail));
  // Stops the test before the dereference below if the read failed, and prints the reader's
  // message.
  ASSERT_TRUE(detail_back.has_value()) << detail_back.error().text();
  EXPECT_EQ(*detail_back, detail);

  // One post has a date; the other has none and has empty texts, which must come back as empty
  // strings. The cursor is set here and absent in the store page below.
  const Page<NewsPost> news{{{"p", "g", "t", "b", "2026-01-01T00:00:00Z"}, {"q", "g", "", "", std::nullopt}},
                            "next"};
  EXPECT_EQ(news_post_page_from_json_value(json::to_json_value(news)), news);

  const LibraryEntry entry{{"g", "s", "t", "https://i", std::nullopt},
                           Ownership{OwnershipSource::Claim, "2026", true},
                           {{"linux-x64", {{GameChannel::Beta, "b", "1"}}}},
                           {7200, "2026"},
                           true};
  // The default-built entry beside the filled one checks that untouched members also survive being
  // written and read back.
  const LibraryResponse lib{{entry, LibraryEntry{}}};
  EXPECT_EQ(library_response_from_json_value(json::to_json_value(lib)), lib);

  const Page<GameSummary> store{
      {{"i", "s", "t", "sh", "c", std::nullopt, {"linux-x64"}, {PriceModel::TestPaid, "1"}, std::nullopt}},
      std::nullopt};
  EXPECT_EQ(game_summary_page_from_json_value(json::to_json_value(store)), store);

  const Me me{"sub", "Ada", "ada@example.test", {{"o", "Org", "owner"}}};
  EXPECT_EQ(me_from_json_value(json::to_json_value(me)), me);
}

}  // namespace
}  // namespace tarvel::records
