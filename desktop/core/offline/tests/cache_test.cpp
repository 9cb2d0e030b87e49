// The offline cache's keys, entry files and the person's area.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/offline/cache.hpp"
#include "tarvel/records/library.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::offline::cache {
namespace {

// A name that is a slug stays readable in its file name. Capitals are hashed and not lowered, so
// "Game-Alpha" cannot land on the file of "game-alpha"; hashing "../x" and "a/b" keeps a name from
// choosing another folder, and 65 letters are too many for a slug.
TEST(CacheKeys, SlugsStayEverythingElseIsHashed) {
  const std::string hex_empty = contracts::encoding::sha256_hex(std::string_view{});
  const struct {
    std::string name;
    std::string key;
  } cases[] = {
      {"game-alpha", "public/game-alpha"},
      {"Game-Alpha", "public/a865a301f143daa15f01b334287e4d49739ca9705ec1e481f0420ebd7d561ed7"},
      {"news-alpha-abc=", "public/" + contracts::encoding::sha256_hex("news-alpha-abc=")},
      {std::string(65, 'a'), "public/" + contracts::encoding::sha256_hex(std::string(65, 'a'))},
      {"../x", "public/" + contracts::encoding::sha256_hex("../x")},
      {"a/b", "public/" + contracts::encoding::sha256_hex("a/b")},
      {"", "public/" + hex_empty},
  };
  for (const auto& c : cases) EXPECT_EQ(public_key(c.name), c.key) << c.name;
  // The person's id is hashed even when it would pass as a slug, as "alpha" does; the entry's name
  // follows the same rule as a public one.
  EXPECT_EQ(people_key("alpha", "library"),
            "people/8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8/library");
  // The first 72 characters are "people/" (7), the hash (64) and the slash (1), so only the name
  // after them differs.
  EXPECT_EQ(people_key("alpha", "C:"),
            people_key("alpha", "library").substr(0, 72) + contracts::encoding::sha256_hex("C:"));
}

TEST(CacheKeys, NewsPagesWithACursorNeverShareAFile) {
  EXPECT_EQ(news_page_key("alpha", std::nullopt), "public/news-alpha");
  EXPECT_EQ(news_page_key("a-b", "c"),
            "public/76b386a49cd0e14b28700bf37f835510d28c457b51d12699fa242db5091dc4f2");
  EXPECT_EQ(news_page_key("a", "b-c"),
            "public/0d1a3e454ba9b966ce373df9d3631c6bbe0550b6a1640a8e056dac24869a21ce");
  // An empty cursor is not the same as none: it gets a hashed key of its own, from the slug and
  // the cursor joined by two hyphens.
  EXPECT_EQ(news_page_key("alpha", ""), public_key("news-alpha--"));
}

// The folder is declared before the cache because the cache's path is built from it, and members
// are initialised in the order of their declaration.
class Cache : public ::testing::Test {
 protected:
  testing::TempDir dir;
  OfflineCache cache{dir / "cache"};
};

// An entry is either an object with "cachedAt" and "data", in any order and with other members
// ignored, or an array of the two. A missing or null time, a member given twice, a missing part or
// text after the end makes the whole entry unreadable.
TEST_F(Cache, EntriesReadInEitherFormAndNothingElse) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"data":1,"cachedAt":"t","x":0})", true},
      {R"(["t",1])", true},
      {" {\"cachedAt\":\"t\",\"data\":1}\n\t ", true},
      {R"({"cachedAt":"t"})", false},
      {R"({"cachedAt":null,"data":1})", false},
      {R"({"cachedAt":"t","data":1,"data":2})", false},
      {R"({"cachedAt":"t","data":1}x)", false},
      {"", false},
      {R"(["t"])", false},
  };
  for (const auto& c : cases) {
    dir.write("cache/public/k.json", c.text);
    const auto entry = cache.read("public/k");
    EXPECT_EQ(entry.has_value(), c.reads) << c.text;
    // When a text reads that should not, the check above has already failed, so its content is not
    // compared as well.
    if (entry && c.reads) {
      EXPECT_EQ(*entry, (Entry{"t", 1})) << c.text;
    }
  }
  // Null is a value like others: the entry is there and holds null, unlike the one without "data"
  // above.
  dir.write("cache/public/k.json", R"({"cachedAt":"t","data":null})");
  EXPECT_EQ(cache.read("public/k"), (Entry{"t", nullptr}));
  // An integer cannot keep the sign of -0, so it has to come back as a floating point number.
  dir.write("cache/public/k.json", R"({"cachedAt":"t","data":-0})");
  ASSERT_TRUE(cache.read("public/k").has_value());
  EXPECT_TRUE(cache.read("public/k")->data.is_number_float());

  // Levels count the entry itself: 128 in all read, one more does not, in either form.
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The entry's own bracket is one level, so the data gets one fewer: 127 nested arrays make 128
  // levels and read, 128 make 129 and do not.
  for (const std::size_t levels : {127U, 128U, 129U, 200U}) {
    dir.write("cache/public/k.json", R"({"cachedAt":"t","data":)" + nested(levels - 1) + "}");
    EXPECT_EQ(cache.read("public/k").has_value(), levels <= 128) << levels << " levels";
    dir.write("cache/public/k.json", R"(["t",)" + nested(levels - 1) + "]");
    EXPECT_EQ(cache.read("public/k").has_value(), levels <= 128) << levels << " levels, positional";
  }
  // A missing file and a missing folder both read as no entry.
  EXPECT_FALSE(cache.read("public/never").has_value());
  EXPECT_FALSE(cache.read("people/x/never").has_value());
}

// A library's copy is read straight from its text; it reads as the entry's value read as the record
// does, and fails where that fails.
TEST_F(Cache, ARecordReadFromTheTextAgreesWithTheValueRead) {
  records::LibraryResponse library;
  // Each game has the picture link that the other lacks, so a link that is lost or put in the
  // wrong member shows up in the comparison.
  library.items.resize(2);
  library.items[0].game = {"g1", "alpha", "Alpha", std::nullopt, "https://cdn.test/a.png"};
  library.items[1].game = {"g2", "beta", "Beta", "https://cdn.test/b.png", std::nullopt};
  ASSERT_TRUE(cache.write_with("public/k", "t", [&](json::TextWriter& w) { json::write_value(w, library); }));
  const std::string written = *dir.read("cache/public/k.json");
  const std::string item = R"({"game":{"id":"g","slug":"s","title":"T"},"channels":{},)"
                           R"("playtime":{"totalSeconds":1},"cloudSaves":false})";
  // The first three are whole entries. The others are cut short, have text after the end, hold
  // items of the wrong kind or a game without its members, or lack one part of the entry.
  const std::string texts[] = {
      written,
      R"(["t",{"items":[)" + item + "]}]",
      R"({"cachedAt":"t","data":{"items":[)" + item + R"(]},"x":1})",
      written.substr(0, written.size() - 1),
      written + "x",
      R"({"cachedAt":"t","data":{"items":{}}})",
      R"({"cachedAt":"t","data":{"items":[{"game":{"id":"g","slug":"s"}}]}})",
      R"({"cachedAt":"t"})",
      R"({"data":{"items":[]}})",
  };
  for (const std::string& text : texts) {
    dir.write("cache/public/k.json", text);
    // No expected result is listed: reading by way of the JSON value is the measure. It leaves
    // by_value empty if either the entry or the record fails, and the direct read has to fail in
    // the same cases.
    const auto straight = cache.read_record<records::LibraryResponse>("public/k");
    std::optional<records::LibraryResponse> by_value;
    if (auto entry = cache.read("public/k")) {
      if (auto record = json::from_json_value<records::LibraryResponse>(std::move(entry->data)))
        by_value = std::move(*record);
    }
    EXPECT_EQ(straight.has_value(), by_value.has_value()) << text;
    if (straight && by_value) {
      EXPECT_EQ(straight->data, *by_value) << text;
      EXPECT_EQ(straight->cached_at, "t");
    }
  }
  // The loop left its last text in the file, so the good one is put back. Comparing with the
  // library itself matters because two readers that refused everything would also agree.
  dir.write("cache/public/k.json", written);
  EXPECT_EQ(cache.read_record<records::LibraryResponse>("public/k")->data, library);
  EXPECT_FALSE(cache.read_record<records::LibraryResponse>("public/never").has_value());
}

// The members of the data are sorted by name, so {"b", "a"} is written as "a" and then "b", while
// "cachedAt" stays in front of "data".
TEST_F(Cache, WritesAreCompactCachedAtFirstAndReplaceWhole) {
  ASSERT_TRUE(cache.write(public_key("game-alpha"), nlohmann::json{{"b", 1}, {"a", "x"}}, "T1").has_value());
  ASSERT_TRUE(cache.write(public_key("game-alpha"), nlohmann::json{{"b", 2}, {"a", "y"}}, "T2").has_value());
  EXPECT_EQ(dir.read("cache/public/game-alpha.json"), R"({"cachedAt":"T2","data":{"a":"y","b":2}})");
  const std::string key = people_key("sub", "me");
  ASSERT_TRUE(cache.write(key, nullptr, "T3").has_value());
  EXPECT_EQ(cache.read(key), (Entry{"T3", nullptr}));
  // Counts what is in the folder: two writes of one key leave a single file and no temporary
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "cache/public"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(Cache, WriteFailuresAreReportedAndKeepTheOldFile) {
  // The folder of a person cannot be made below a plain file, so the write has to report failure.
  dir.write("cache/people", "a file where a folder should be");
  EXPECT_FALSE(cache.write(people_key("sub", "me"), 1, "T").has_value());
  ASSERT_TRUE(cache.write(public_key("k"), 1, "T1").has_value());
  // This cache has an entry's file as its folder. Its write must fail and must not replace that
  // file, which the last check reads again.
  OfflineCache unwritable{dir / "cache/public/k.json"};
  EXPECT_FALSE(unwritable.write("x", 2, "T2").has_value());
  EXPECT_EQ(cache.read(public_key("k")), (Entry{"T1", 1}));
}

TEST_F(Cache, ForgettingAPersonRemovesOnlyTheirArea) {
  // Forgetting somebody who has nothing saved is a success, so a caller need not check first.
  EXPECT_TRUE(cache.forget_person("nobody").has_value());
  ASSERT_TRUE(cache.write(people_key("ada", "me"), 1, "T").has_value());
  ASSERT_TRUE(cache.write(people_key("ada", "library"), 2, "T").has_value());
  ASSERT_TRUE(cache.write(people_key("bob", "me"), 3, "T").has_value());
  ASSERT_TRUE(cache.write(public_key("games"), 4, "T").has_value());
  EXPECT_TRUE(cache.forget_person("ada").has_value());
  EXPECT_FALSE(cache.read(people_key("ada", "me")).has_value());
  EXPECT_FALSE(cache.read(people_key("ada", "library")).has_value());
  EXPECT_TRUE(cache.read(people_key("bob", "me")).has_value());
  EXPECT_TRUE(cache.read(public_key("games")).has_value());
  // A file where "people" should be is no area either.
  testing::TempDir other;
  other.write("people", "x");
  EXPECT_TRUE(OfflineCache(other.path()).forget_person("ada").has_value());
}

// The cache may sit behind its user's link: of a person's folder only the entries and the writer's
// left-over temporaries go, and the folder itself once nothing else is in it.
TEST_F(Cache, ForgettingAPersonLeavesWhatIsNotTheCaches) {
  const std::string ada = contracts::encoding::sha256_hex("ada");
  ASSERT_TRUE(cache.write(people_key("ada", "me"), 1, "T").has_value());
  // This name is no slug, so its file is named by a hash; it has to be known as an entry all the
  // same.
  ASSERT_TRUE(cache.write(people_key("ada", "Odd Name"), 2, "T").has_value());
  const auto folder = dir / "cache" / "people" / ada;
  // A temporary of this form stays behind when a write is broken off: a dot, the entry's file
  // name, ".tmp-" and two numbers.
  dir.write("cache/people/" + ada + "/.me.json.tmp-999999-3", "half");
  dir.write("cache/people/" + ada + "/notes.txt", "mine");
  dir.write("cache/people/" + ada + "/album/beach.png", "deep");
  EXPECT_TRUE(cache.forget_person("ada").has_value());
  std::vector<std::string> names;
  // Walks the subfolders too, so that a file lost from inside "album" would be noticed. The order
  // of a directory walk is not fixed, hence the sort.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    names.push_back(e.path().lexically_relative(folder).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"album", "album/beach.png", "notes.txt"}));
  EXPECT_EQ(dir.read("cache/people/" + ada + "/notes.txt"), "mine");
  // Once the other files are gone, a new entry is written and forgotten; with nothing left in it,
  // the folder must now go too.
  std::filesystem::remove(folder / "notes.txt");
  std::filesystem::remove_all(folder / "album");
  ASSERT_TRUE(cache.write(people_key("ada", "me"), 1, "T").has_value());
  EXPECT_TRUE(cache.forget_person("ada").has_value());
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace tarvel::offline::cache
