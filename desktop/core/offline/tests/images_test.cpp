// The image cache on disk: types by first bytes, the cap and its eviction order, data: URLs that renew
// recency, and the walks that collect and inline picture addresses.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/offline/account.hpp"
#include "tarvel/offline/images.hpp"
#include "tarvel/records/answers.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::offline::images {
namespace {

namespace fs = std::filesystem;

// Runs the picture cache on real files in a temporary folder, along with the helpers that name
// types, compute the cap and walk JSON. Most cache tests store bytes under an address, find the
// file through file_of and set its modification time by hand, because eviction goes by those
// times. A further store then pushes the total over the cap, and the files left show what was
// chosen. The address walks at the end compare whole sorted lists, the last of them from a record
// and from its JSON.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

// The size includes the 8 signature bytes, so the sums against a cap are exact. It must be at
// least 8, or the unsigned subtraction wraps.
std::string png(std::size_t size) {
  return kPng + std::string(size - kPng.size(), 'p');
}

// The hours cancel out: 30 gives now - 3600 s + 3570 s, which is 30 s ago. A negative value puts
// the time in the future.
void set_modified(const fs::path& file, int seconds_ago) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1) +
                                std::chrono::seconds(3600 - seconds_ago));
}

// Most types are paired with a near miss: one byte short, or the right container with another
// brand. The four bytes after RIFF and the four before ftyp may be anything.
TEST(ImageTypes, FirstBytesOnly) {
  const struct {
    std::string bytes;
    std::optional<std::string_view> type;
  } cases[] = {
      {kPng, "image/png"},
      {kPng.substr(0, 7), std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"GIF89a", "image/gif"},
      {"GIF87a...", "image/gif"},
      {"GIF89", std::nullopt},
      {"RIFF1234WEBP", "image/webp"},
      {"RIFF1234WAVE", std::nullopt},
      {"0000ftypavis", "image/avif"},
      {"0000ftypavif", "image/avif"},
      {"0000ftypmif1", std::nullopt},
      {"<svg/>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_type(c.bytes), c.type) << c.bytes;
}

TEST(ImageCacheCap, MebibytesSaturate) {
  EXPECT_EQ(image_cache_cap(200), 209'715'200u);
  EXPECT_EQ(image_cache_cap(0), 0u);
  // 17,592,186,044,415 is 2^44 - 1, and times 2^20 it gives 2^64 - 2^20, which still fits. One
  // mebibyte more would be 2^64 and wrap to 0, a cache that keeps nothing, so the result stays at
  // the largest value.
  EXPECT_EQ(image_cache_cap(17'592'186'044'415), 18'446'744'073'708'503'040u);
  EXPECT_EQ(image_cache_cap(17'592'186'044'416), 18'446'744'073'709'551'615u);
}

class Images : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(Images, StoringOverTheCapEvictsTheOldestFirst) {
  const ImageCache cache(dir / "cache", 300);
  ASSERT_TRUE(cache.store("A", png(100)));
  ASSERT_TRUE(cache.store("B", png(100)));
  ASSERT_TRUE(cache.store("C", png(100)));
  // Files written this quickly could carry equal times; distinct ones make A clearly the oldest.
  set_modified(cache.file_of("A"), 30);
  set_modified(cache.file_of("B"), 20);
  set_modified(cache.file_of("C"), 10);
  // Links and sub-folders are neither counted nor deleted.
  fs::create_directory(cache.folder() / "sub");
  fs::create_symlink(cache.file_of("A"), cache.folder() / "link");
  // 400 bytes against a cap of 300: dropping A alone brings the total back to exactly 300, which
  // is allowed, so B and C stay.
  ASSERT_TRUE(cache.store("D", png(100)));
  EXPECT_FALSE(fs::exists(cache.file_of("A")));
  EXPECT_TRUE(fs::exists(cache.file_of("B")));
  EXPECT_TRUE(fs::exists(cache.file_of("C")));
  EXPECT_TRUE(fs::exists(cache.file_of("D")));
  EXPECT_TRUE(fs::is_directory(cache.folder() / "sub"));
  // The link's target A is gone by now, so the check must look at the link itself; fs::exists
  // would follow it and say false.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cache.folder() / "link")));
  EXPECT_EQ(cache.file_of("D").filename(), contracts::encoding::sha256_hex("D"));
}

// The user linked the cache's folder to a folder of pictures of their own, all older than the cache's:
// the cap counts and evicts only the cache's pictures (and its writer's left-over temporaries).
TEST_F(Images, ALinkedFolderLosesOnlyTheCachesOwnPicturesToTheCap) {
  testing::TempDir elsewhere;
  const std::map<std::string, std::string> theirs = {{"holiday.png", png(250)},
                                                     {"scan.jpg", "\xFF\xD8\xFF" + std::string(247, 'j')},
                                                     {"notes.txt", "mine"},
                                                     {"album/beach.png", png(250)}};
  // At 3000 s these are older than anything the cache holds, so an eviction that counted them
  // would take them first.
  for (const auto& [name, bytes] : theirs) set_modified(elsewhere.write(name, bytes), 3000);
  fs::create_directories(dir / "cache");
  fs::create_directory_symlink(elsewhere.path(), dir / "cache" / "images");
  const ImageCache cache(dir / "cache", 300);
  // A dot, the hash of an address and a .tmp- ending mark a temporary of the cache's writer; that
  // name is what makes this file count.
  const auto left_over =
      elsewhere.write("." + contracts::encoding::sha256_hex("X") + ".tmp-999999-1", png(50));
  set_modified(left_over, 2000);
  ASSERT_TRUE(cache.store("A", png(100)));
  ASSERT_TRUE(cache.store("B", png(100)));
  set_modified(cache.file_of("A"), 30);
  set_modified(cache.file_of("B"), 20);
  EXPECT_TRUE(fs::exists(left_over));  // 250 of the cache's own
  // 50 + 300 is over the cap, and the left-over is the oldest at 2000 s. Removing it leaves
  // exactly 300, so A survives until D comes.
  ASSERT_TRUE(cache.store("C", png(100)));
  EXPECT_FALSE(fs::exists(left_over));
  EXPECT_TRUE(fs::exists(cache.file_of("A")));
  set_modified(cache.file_of("C"), 10);
  ASSERT_TRUE(cache.store("D", png(100)));
  EXPECT_FALSE(fs::exists(cache.file_of("A")));
  for (const char* kept : {"B", "C", "D"}) EXPECT_TRUE(fs::exists(cache.file_of(kept))) << kept;
  for (const auto& [name, bytes] : theirs) EXPECT_EQ(elsewhere.read(name), bytes) << name;
  EXPECT_TRUE(fs::is_symlink(dir / "cache" / "images"));
}

TEST_F(Images, ShownPicturesOutliveOnesWrittenAtTheSameTime) {
  const ImageCache cache(dir / "cache", 200);
  ASSERT_TRUE(cache.store("A", png(100)));
  ASSERT_TRUE(cache.store("B", png(100)));
  set_modified(cache.file_of("A"), 50);
  set_modified(cache.file_of("B"), 50);
  // Both files have the same time, so only the renewal done by data_url can make B the one to go.
  ASSERT_TRUE(cache.data_url("A").has_value());
  ASSERT_TRUE(cache.store("C", png(100)));
  EXPECT_TRUE(fs::exists(cache.file_of("A")));
  EXPECT_FALSE(fs::exists(cache.file_of("B")));
}

// Pictures written while the clock was 8 hours ahead; the clock is then put right and the launcher
// started again. A picture shown since and one written since are the newest, and the one neither shown
// nor written since goes first.
TEST_F(Images, AfterTheClockWentBackTheLastUsedAreStillTheNewest) {
  {
    const ImageCache before(dir / "cache", 200);
    ASSERT_TRUE(before.store("A", png(100)));
    ASSERT_TRUE(before.store("B", png(100)));
  }
  // A lies 8 h 10 s ahead and B 8 h 20 s ahead. If showing A merely set it to the present time, B
  // would look newer and A would be evicted in its place.
  set_modified(dir / "cache/images" / contracts::encoding::sha256_hex("A"), -8 * 3600 - 10);
  set_modified(dir / "cache/images" / contracts::encoding::sha256_hex("B"), -8 * 3600 - 20);
  const ImageCache cache(dir / "cache", 200);
  ASSERT_TRUE(cache.data_url("A").has_value());
  EXPECT_TRUE(cache.store("C", png(100)));
  EXPECT_FALSE(fs::exists(cache.file_of("B")));
  EXPECT_TRUE(fs::exists(cache.file_of("C")));
  ASSERT_TRUE(fs::exists(cache.file_of("A")));
  // Strictly later: the order of use must show in the file times even when the uses follow at
  // once.
  EXPECT_GT(fs::last_write_time(cache.file_of("C")), fs::last_write_time(cache.file_of("A")));
}

TEST_F(Images, RefusedPicturesTouchNothing) {
  const ImageCache none(dir / "cache", image_cache_cap(0));
  // With a cap of 0 no picture fits, and the folder is not even created.
  EXPECT_FALSE(none.store("A", png(100)));
  EXPECT_FALSE(fs::exists(dir / "cache/images"));

  const ImageCache cache(dir / "cache", 1'000);
  // One byte more than the whole cap: it could not fit even with everything else evicted.
  EXPECT_FALSE(cache.store("big", png(1'001)));
  EXPECT_FALSE(cache.store("svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"));
  EXPECT_FALSE(fs::exists(dir / "cache/images"));

  // The cap is at its largest here, so only the limit for a single picture can refuse the second
  // store.
  const ImageCache huge(dir / "cache", image_cache_cap(17'592'186'044'416));
  EXPECT_TRUE(huge.store("max", png(kMaxImageBytes)));
  EXPECT_FALSE(huge.store("over", png(kMaxImageBytes + 1)));
}

TEST_F(Images, DataUrlsOnlyForKnownTypes) {
  const ImageCache cache(dir / "cache", 1'000);
  ASSERT_TRUE(cache.store("https://x/a.gif", "GIF89a"));
  EXPECT_EQ(cache.data_url("https://x/a.gif"), "data:image/gif;base64,R0lGODlh");
  EXPECT_EQ(cache.data_url("https://x/missing.gif"), std::nullopt);

  const fs::path odd = cache.file_of("https://x/odd");
  // Written straight to disk, because store refuses bytes of an unknown type.
  dir.write(fs::relative(odd, dir.path()), "not a picture");
  set_modified(odd, 100);
  const auto before = fs::last_write_time(odd);
  EXPECT_EQ(cache.data_url("https://x/odd"), std::nullopt);
  // A file that cannot be shown is not renewed either, so it keeps its place in the eviction
  // order.
  EXPECT_EQ(fs::last_write_time(odd), before);
}

TEST_F(Images, InliningReplacesOnlyCachedHttpStrings) {
  const ImageCache cache(dir / "cache", 1'000);
  ASSERT_TRUE(cache.store("https://x/a.gif", "GIF89a"));
  ASSERT_TRUE(cache.store("http://x/b.gif", "GIF87a"));
  // Stored under the upper-case address on purpose: the string stays as it is below because of its
  // prefix, not because the picture is missing.
  ASSERT_TRUE(cache.store("HTTPS://x/a.gif", "GIF89a"));
  // The first key equals its own value; only the value may be replaced, and the lookup after the
  // walk relies on the key.
  nlohmann::json value = {{"https://x/a.gif", "https://x/a.gif"},
                          {"list", {{{"deep", "http://x/b.gif"}}, "HTTPS://x/a.gif", "htt", 5, nullptr}},
                          {"other", "https://x/none.gif"}};
  inline_cached_images(value, cache);
  EXPECT_EQ(value["https://x/a.gif"], "data:image/gif;base64,R0lGODlh");
  EXPECT_EQ(value["list"][0]["deep"], "data:image/gif;base64,R0lGODdh");
  EXPECT_EQ(value["list"][1], "HTTPS://x/a.gif");
  EXPECT_EQ(value["list"][2], "htt");
  EXPECT_EQ(value["other"], "https://x/none.gif");
}

TEST(CollectImageUrls, CapsulesIconsAndMediaButNotTrailers) {
  const nlohmann::json value = {
      {"items",
       {{{"capsuleUrl", "https://c/2"}, {"iconUrl", nullptr}},
        {{"game", {{"iconUrl", "https://i/1"}, {"capsuleUrl", "https://c/2"}}}}}},
      {"media",
       {{{"kind", "trailer"}, {"url", "https://t/1"}},
        {{"kind", "screenshot"}, {"url", "https://s/1"}, {"capsuleUrl", "https://nested/1"}},
        {{"url", "https://s/0"}},
        "https://not-an-object"}},
      {"nested", {{"media", "not an array"}, {"capsuleUrl", "https://c/1"}}},
  };
  EXPECT_EQ(collect_image_urls(value), (std::vector<std::string>{"https://c/1", "https://c/2", "https://i/1",
                                                                 "https://s/0", "https://s/1"}));
  EXPECT_TRUE(collect_image_urls(nlohmann::json("https://x")).empty());
}

// A library's addresses are read from the record: the same list its JSON value gives.
TEST(ImageUrls, LibraryRecordGivesWhatItsValueGives) {
  records::LibraryResponse library;
  const auto game = [](std::optional<std::string> icon, std::optional<std::string> capsule) {
    records::LibraryEntry entry;
    entry.game = {"id", "slug", "title", std::move(icon), std::move(capsule)};
    // A channel named like an address field: its key appears in the JSON, but it must add no
    // address in either walk.
    entry.channels["capsuleUrl"] = {};
    return entry;
  };
  library.items = {game("https://i/2", "https://c/1"), game(std::nullopt, "https://c/1"),
                   game("https://c/1", std::nullopt), game(std::nullopt, std::nullopt),
                   game("https://i/1", "")};
  EXPECT_EQ(collect_image_urls(library), collect_image_urls(json::to_json_value(library)));
  EXPECT_EQ(collect_image_urls(library),
            (std::vector<std::string>{"", "https://c/1", "https://i/1", "https://i/2"}));
  EXPECT_TRUE(collect_image_urls(records::LibraryResponse{}).empty());
}

}  // namespace
}  // namespace tarvel::offline::images
