// The news folder: stored copies, read marks with their cap, the view, and the files' exact forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvel/json/codec.hpp"
#include "tarvel/news/news_store.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::news {
namespace {

using records::NewsPost;

NewsPost post(std::string id) {
  return {std::move(id), "g", "title", "body", std::nullopt};
}

// A fixed time makes the name of a file set aside predictable.
constexpr std::int64_t kNow = 1'767'225'600'000;

class News : public ::testing::Test {
 protected:
  // Must stay above `folder`, whose initialiser uses it; members are constructed in the order of
  // declaration.
  testing::TempDir dir;
  NewsStore folder{dir / "news"};

  std::uint64_t mark(std::string_view slug, std::optional<std::vector<std::string>> ids) {
    auto unread = mark_read(folder, slug, std::move(ids), kNow);
    EXPECT_TRUE(unread.has_value()) << (unread ? "" : unread.error().message);
    // A failed expectation does not end the test, so the fallback is a count that no test here
    // expects.
    return unread.value_or(999);
  }
  GameNews view(std::vector<NewsPost> posts) {
    auto built = build_view(folder, "alpha", std::move(posts), false, std::nullopt);
    EXPECT_TRUE(built.has_value());
    return built.value_or(GameNews{});
  }
};

TEST_F(News, StoredCopyIsCompactWithPostsFirstAndReadsBack) {
  ASSERT_TRUE(store(folder, "alpha", {post("b"), {"a", "g", "t\"", "x", "2026"}}, "T1").has_value());
  EXPECT_EQ(dir.read("news/alpha.json"),
            R"({"posts":[{"id":"b","gameId":"g","title":"title","bodyMd":"body","publishedAt":null},)"
            R"({"id":"a","gameId":"g","title":"t\"","bodyMd":"x","publishedAt":"2026"}],"fetchedAt":"T1"})");
  const auto loaded = load(folder, "alpha");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->posts.size(), 2u);
  EXPECT_EQ(loaded->posts[0].id, "b");
  EXPECT_EQ(loaded->fetched_at, "T1");

  // A record also reads from an array that gives its fields in the declared order: posts first,
  // then the fetch time. The next case shows that a missing field makes the whole copy unreadable.
  dir.write("news/beta.json", R"([[],"T2"])");
  EXPECT_EQ(load(folder, "beta"), (CachedNews{{}, "T2"}));
  dir.write("news/gamma.json", R"({"posts":[]})");
  EXPECT_FALSE(load(folder, "gamma").has_value());
}

TEST_F(News, NamesThatAreNotSlugsNeverReachTheFileSystem) {
  dir.write("secret.json", R"({"posts":[],"fetchedAt":"T"})");
  EXPECT_FALSE(load(folder, "../secret").has_value());
  auto refused = store(folder, "../secret", {}, "T");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), no_such_game());
  EXPECT_EQ(mark_read(folder, "Alpha", std::nullopt, kNow).error(),
            (errors::CommandError{"not-found", "There is no such game."}));
  // Neither refused call got as far as creating the folder, so the slug check comes before any
  // write.
  EXPECT_FALSE(dir.exists("news"));
}

TEST_F(News, MarkingANeverFetchedGameWritesItsEmptyList) {
  // Nothing is stored, so there are no ids to add and none to count, yet the game still gets its
  // entry.
  EXPECT_EQ(mark("alpha", std::nullopt), 0u);
  EXPECT_EQ(dir.read("news/read.json"), R"({"alpha":[]})");
}

TEST_F(News, MarksKeepFirstPlaceDropLongIdsAndCountStoredPosts) {
  ASSERT_TRUE(store(folder, "alpha", {post("a"), post("b"), post("c"), post("c")}, "T").has_value());
  // The 65-byte id is dropped and the 64-byte one kept. Of the stored a, b, c, c only b is now
  // read, which leaves three; "x" is kept although no stored post has it.
  EXPECT_EQ(mark("alpha", std::vector<std::string>{"b", "x", std::string(65, 'l'), std::string(64, 'k')}),
            3u);
  // "x" stays in second place and "c" goes to the end. That one mark covers both stored copies of
  // c, so only a is left.
  EXPECT_EQ(mark("alpha", std::vector<std::string>{"x", "c"}), 1u);
  EXPECT_EQ(mark("zeta", std::vector<std::string>{}), 0u);
  // Marked after "zeta" but written before it, because the marks are a map sorted by slug.
  EXPECT_EQ(mark("beta", std::vector<std::string>{"q"}), 0u);
  EXPECT_EQ(dir.read("news/read.json"),
            R"({"alpha":["b","x",")" + std::string(64, 'k') + R"(","c"],"beta":["q"],"zeta":[]})");
  EXPECT_EQ(mark("alpha", std::nullopt), 0u);

  // The view counts the posts it is given, not the stored ones: a was marked just above, and d,
  // never marked, counts twice.
  const GameNews shown = view({post("a"), post("d"), post("d")});
  EXPECT_EQ(shown.unread, 2u);
  EXPECT_TRUE(shown.items[0].read);
  EXPECT_FALSE(shown.items[1].read);
  EXPECT_EQ(json::to_compact_text(build_view(folder, "alpha", {post("a")}, true, "T9").value()),
            R"({"items":[{"id":"a","gameId":"g","title":"title","bodyMd":"body","publishedAt":null,)"
            R"("read":true}],"unread":0,"offline":true,"cachedAt":"T9"})");
}

TEST_F(News, AfterFiveHundredAndOneIdsTheFirstIsUnreadAgain) {
  ASSERT_TRUE(store(folder, "alpha", {post("id0")}, "T").has_value());
  std::vector<std::string> ids;
  // Runs from id0 to id500, which is 501 ids and one over the cap. The oldest, id0, is dropped,
  // and as it is the only stored post the count is 1.
  for (int i = 0; i <= 500; ++i) ids.push_back("id" + std::to_string(i));
  EXPECT_EQ(mark("alpha", ids), 1u);
  const auto marks = read_marks(folder);
  ASSERT_TRUE(marks.has_value());
  EXPECT_EQ(marks->at("alpha").size(), 500u);
  EXPECT_EQ(marks->at("alpha").front(), "id1");
  EXPECT_EQ(view({post("id0"), post("id500")}).unread, 1u);
}

TEST_F(News, DamagedReadMarksReadAsNoneAndTheNextMarkSetsThemAside) {
  ASSERT_TRUE(store(folder, "alpha", {post("a"), post("b")}, "T").has_value());
  // Cut off in the middle of the object, so it fails to parse although beta's marks are still
  // legible in it.
  dir.write("news/read.json", R"({"beta":["q"],"alpha":)");
  EXPECT_EQ(view({post("a"), post("b")}).unread, 2U);
  // Building a view leaves the damaged file as it was; only a marking moves it.
  EXPECT_EQ(dir.read("news/read.json"), R"({"beta":["q"],"alpha":)");

  // The list starts again with a alone, so b is the one unread post. Beta's marks survive only in
  // the file set aside.
  EXPECT_EQ(mark("alpha", std::vector<std::string>{"a"}), 1U);
  EXPECT_EQ(dir.read("news/read.json"), R"({"alpha":["a"]})");
  EXPECT_EQ(dir.read("news/read.json.bad-" + std::to_string(kNow)), R"({"beta":["q"],"alpha":)");
  EXPECT_EQ(view({post("a"), post("b")}).unread, 1U);

  // A second damaged file at the same moment keeps the first one's copy.
  dir.write("news/read.json", "x");
  EXPECT_EQ(mark("alpha", std::nullopt), 0U);
  EXPECT_EQ(dir.read("news/read.json.bad-" + std::to_string(kNow) + "-1"), "x");
  EXPECT_EQ(dir.read("news/read.json"), R"({"alpha":["a","b"]})");

  // A folder where the file should be goes aside the same way.
  std::filesystem::remove(dir / "news/read.json");
  // Reading a folder fails with something other than a missing file, so it takes the damaged-file
  // path. The two earlier names for this time are taken, hence the ending "-2" below.
  dir.make_dir("news/read.json");
  EXPECT_EQ(view({post("a")}).unread, 1U);
  EXPECT_EQ(mark("alpha", std::nullopt), 0U);
  EXPECT_TRUE(dir.exists("news/read.json.bad-" + std::to_string(kNow) + "-2"));
}

TEST_F(News, WriteFailuresAreIoErrorsAndKeepTheOldCopy) {
  ASSERT_TRUE(store(folder, "alpha", {post("a")}, "T1").has_value());
  // A file where the folder should be makes every write fail.
  NewsStore blocked{dir / "news/alpha.json/inner"};
  // The blocked folder's path runs through "alpha.json", a regular file, so creating the folder
  // fails before any write is tried and the first copy keeps its time "T1".
  auto failed = store(blocked, "alpha", {post("b")}, "T2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "io");
  EXPECT_EQ(load(folder, "alpha")->fetched_at, "T1");
}

}  // namespace
}  // namespace tarvel::news
