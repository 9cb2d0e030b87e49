#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvel/install/installed_state.hpp"
#include "tarvel/library_dirs/installed_cache.hpp"
#include "tarvel/library_dirs/library_dirs.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::library_dirs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Libraries : ::testing::Test {
  TempDir dir;
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();
  contracts::TrustedKeyMap keys = testing::trust(key, "test-1");
  fs::path games = fs::canonical(dir.make_dir("x/games"));
  fs::path downloads = dir / "data" / "downloads";
  LibraryDirs dirs{downloads, games, keys};

  void install(const fs::path& library, const std::string& slug) {
    testing::BuildRecipe recipe;
    recipe.game_slug = slug;
    recipe.files = {{"game", "x", true}};
    const auto build = testing::make_build(recipe, key, "test-1");
    install::InstalledState state{1,
                                  slug,
                                  recipe.game_id,
                                  recipe.build_id,
                                  "1.0.0",
                                  records::GameChannel::Stable,
                                  contracts::Platform::LinuxX64,
                                  build.envelope,
                                  1,
                                  "s"};
    ASSERT_TRUE(install::write_installed_state(library / slug, state));
  }
  std::string error_of(const Result<fs::path>& r) { return r ? "ok" : r.error().display(); }
};

TEST_F(Libraries, AddingTwiceOrOverlappingChangesNothing) {
  const auto other = dir / "y/games";
  ASSERT_EQ(dirs.add(other.string()), other);
  const auto text = testing::read_file(dirs.file());
  EXPECT_EQ(text, "{\n  \"extra\": [\n    \"" + other.string() + "\"\n  ]\n}");
  EXPECT_EQ(dirs.add(other.string() + "/"), other);
  EXPECT_EQ(testing::read_file(dirs.file()), text);
  EXPECT_EQ(error_of(dirs.add((games / "sub").string())),
            (games / "sub").string() + " overlaps the library " + games.string());
  EXPECT_EQ(error_of(dirs.add((dir / "x").string())),
            (dir / "x").string() + " overlaps the library " + games.string());
  EXPECT_TRUE(dirs.add(games.string() + "X"));
  EXPECT_EQ(error_of(dirs.add("relative/dir")), "the library folder must be an absolute path");
  dir.write("file", "");
  EXPECT_TRUE(error_of(dirs.add((dir / "file").string())).starts_with("io: "))
      << error_of(dirs.add((dir / "file").string()));
  fs::create_directory_symlink(other, dir / "link");
  EXPECT_EQ(error_of(dirs.add((dir / "link").string())),
            "unsafe path: " + (dir / "link").string() + " is a symlink");
  EXPECT_EQ(dirs.list(), (std::vector<fs::path>{games, other, fs::path(games.string() + "X")}));
  EXPECT_EQ(dirs.resolve(other.string() + "/"), other);
  EXPECT_EQ(dirs.resolve("/not/listed"), std::nullopt);
}

TEST_F(Libraries, ListSkipsRepeatsAndABrokenFileIsEmpty) {
  dir.write("data/downloads/libraries.json",
            "{\"extra\": [\"" + games.string() + "/\", \"/a\", \"/a\"], \"z\": 1}");
  EXPECT_EQ(dirs.list(), (std::vector<fs::path>{games, "/a"}));
  dir.write("data/downloads/libraries.json", "not json");
  EXPECT_EQ(dirs.list(), std::vector<fs::path>{games});
  const auto other = dir / "other";
  ASSERT_TRUE(dirs.add(other.string()));
  EXPECT_EQ(dirs.read_file().extra, std::vector<std::string>{other.string()});
}

TEST_F(Libraries, RemoveChecksDefaultGamesAndJobs) {
  const auto other = *dirs.add((dir / "other").string());
  const auto no_jobs = [](const fs::path&) { return false; };
  EXPECT_EQ(dirs.remove(games.string() + "/", no_jobs).error().display(),
            "the default library cannot be removed");
  EXPECT_EQ(dirs.remove("/elsewhere", no_jobs).error().display(), "not a library");
  install(other, "demo");
  EXPECT_EQ(dirs.remove(other.string(), no_jobs).error().display(),
            "games are installed there; uninstall them first");
  fs::remove_all(other / "demo");
  dir.make_dir("other/broken/.tarvel");
  EXPECT_EQ(dirs.remove(other.string(), [&](const fs::path& p) { return p == other; }).error().display(),
            "a download is queued there");
  EXPECT_TRUE(dirs.remove(other.string(), no_jobs));
  EXPECT_EQ(dirs.list(), std::vector<fs::path>{games});
  EXPECT_TRUE(fs::exists(other / "broken"));
}

TEST_F(Libraries, GamesSortedByBytesAndOnlyVerifiedOnes) {
  install(games, "game2");
  install(games, "game");
  install(games, "game-2");
  install(dir / "stray", "wrong");
  fs::rename(dir / "stray" / "wrong", games / "named");  // state names another slug
  dir.make_dir("x/games/Not-A-Slug");
  const auto listed = dirs.installed_games();
  std::vector<std::string> slugs;
  for (const auto& game : listed) slugs.push_back(game.game_slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"game", "game-2", "game2"}));
  EXPECT_EQ(listed[0].dir, games / "game");
  EXPECT_EQ(listed[0].library, games);
}

TEST_F(Libraries, DescribeMeasuresTheNearestExistingParent) {
  install(games, "demo");
  const auto missing = dir / "gone" / "deeper";
  dir.write("data/downloads/libraries.json", "{\"extra\": [\"" + missing.string() + "\"]}");
  const auto infos = dirs.describe();
  ASSERT_EQ(infos.size(), 2U);
  EXPECT_TRUE(infos[0].is_default);
  EXPECT_EQ(infos[0].games, 1U);
  EXPECT_FALSE(infos[1].is_default);
  EXPECT_EQ(infos[1].games, 0U);
  // The volume's total is steady while other processes use its free space.
  EXPECT_TRUE(infos[1].available_bytes.has_value());
  EXPECT_EQ(infos[1].total_bytes, disk_space(dir.path()).total);
  EXPECT_GT(infos[1].total_bytes.value_or(0), 0U);
}

TEST_F(Libraries, KeepingTheOldDefaultKeepsItsGames) {
  install(games, "demo");
  const auto next = fs::canonical(dir.make_dir("next"));
  LibraryDirs changed{downloads, next, keys};
  ASSERT_TRUE(changed.keep_folder(games));
  ASSERT_TRUE(changed.keep_folder(games));
  EXPECT_EQ(changed.list(), (std::vector<fs::path>{next, games}));
  ASSERT_EQ(changed.installed_games().size(), 1U);
  ASSERT_TRUE(changed.keep_folder(dir / "never-made"));
  EXPECT_EQ(changed.list().size(), 2U);
}

// The lists answer from "installed-games.json" while a game's "installed.json" is the file they verified:
// an entry changed there shows (so the state was not read again), a state written again is read again,
// a key no longer trusted or a game gone takes its entry away, and other libraries' entries stay.
TEST_F(Libraries, AStateIsVerifiedOncePerVersionOfItsFile) {
  const auto version_of = [](const LibraryDirs& from, std::string_view slug) {
    for (const auto& game : from.installed_games()) {
      if (game.game_slug == slug) return game.version;
    }
    return std::string("not listed");
  };
  install(games, "demo");
  const auto other = *dirs.add((dir / "other").string());
  install(other, "stays");
  EXPECT_FALSE(fs::exists(dirs.cache_file()));  // an install from a launcher without the file
  EXPECT_EQ(version_of(dirs, "demo"), "1.0.0");
  auto text = testing::read_file(dirs.cache_file()).value_or("");
  ASSERT_NE(text.find("\"version\": \"1.0.0\""), std::string::npos) << text;
  for (auto at = text.find("\"1.0.0\""); at != std::string::npos; at = text.find("\"1.0.0\"")) {
    text.replace(at, 7, "\"cached\"");
  }
  dir.write("data/downloads/installed-games.json", text);
  EXPECT_EQ(version_of(dirs, "demo"), "cached");
  EXPECT_EQ(dirs.describe().at(0).games, 1U);

  install(games, "demo");  // the same content in a new file
  EXPECT_EQ(version_of(dirs, "demo"), "1.0.0");

  const auto stranger = testing::generate_ed25519_key_pair();
  const LibraryDirs rekeyed{downloads, games, testing::trust(stranger, "test-1")};
  EXPECT_EQ(version_of(rekeyed, "demo"), "not listed");
  EXPECT_EQ(version_of(dirs, "demo"), "1.0.0");

  fs::remove_all(games / "demo");
  EXPECT_EQ(version_of(dirs, "demo"), "not listed");
  text = testing::read_file(dirs.cache_file()).value_or("");
  EXPECT_EQ(text.find("demo"), std::string::npos) << text;
  EXPECT_NE(text.find("stays"), std::string::npos) << text;

  dir.write("data/downloads/installed-games.json", "not json");
  EXPECT_EQ(version_of(dirs, "stays"), "1.0.0");
  EXPECT_NE(testing::read_file(dirs.cache_file()).value_or("").find("stays"), std::string::npos);
}

// What a job hands over after writing a state answers the next list as long as the list's own rules
// would keep it: the same state file and a key still trusted; otherwise the list verifies again.
TEST_F(Libraries, AGameAJobRemembersIsListedWithoutReadingItsState) {
  install(games, "demo");
  auto told = dirs.installed_games().at(0);
  told.version = "told by the job";
  const auto listed_version = [&] { return dirs.installed_games().at(0).version; };

  remember_installed(dirs.cache_file(), told, "test-1", keys);
  EXPECT_EQ(listed_version(), "told by the job");
  install(games, "demo");  // written again: not the file the job told of
  EXPECT_EQ(listed_version(), "1.0.0");

  remember_installed(dirs.cache_file(), told, "test-1", keys);
  remember_installed(dirs.cache_file(), told, "untrusted", keys);  // drops the entry, keeps nothing
  EXPECT_EQ(listed_version(), "1.0.0");
  EXPECT_EQ(testing::read_file(dirs.cache_file()).value_or("").find("told by the job"), std::string::npos);
}

// A launch's (or a new job's) look at one game answers from its entry while the entry stands by the lists'
// rules and holds the launch's part; an entry a launcher without that part wrote, or a state written
// again, is verified whole and the entry then holds it. A state that does not verify gives its own error,
// whatever the entry says, and a state naming another slug is verified but never kept.
TEST_F(Libraries, ALaunchTakesTheGameFromItsEntryWhileItStands) {
  install(games, "demo");
  const auto game = games / "demo";
  const auto version = [&] {
    const auto entry = verified_entry(dirs.cache_file(), game, keys);
    return entry ? entry->game.version + " " + entry->launch.game_id : entry.error().display();
  };
  const auto edit_entry = [&](bool keep_launch) {
    auto cache = nlohmann::json::parse(testing::read_file(dirs.cache_file()).value_or("{}"));
    ASSERT_EQ(cache["games"].size(), 1U);
    cache["games"][0]["game"]["version"] = "cached";
    if (!keep_launch) cache["games"][0].erase("launch");
    dir.write("data/downloads/installed-games.json", cache.dump(2));
  };
  const std::string game_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(version(), "1.0.0 " + game_id);  // no file yet: verified, then kept
  edit_entry(true);
  EXPECT_EQ(version(), "cached " + game_id);
  edit_entry(false);  // as a launcher that kept no launch part left it
  EXPECT_EQ(version(), "1.0.0 " + game_id);
  edit_entry(true);
  EXPECT_EQ(version(), "cached " + game_id);

  install(games, "demo");  // the same content in a new file
  EXPECT_EQ(version(), "1.0.0 " + game_id);
  edit_entry(true);
  const auto spoilt = testing::read_file(install::installed_state_path(game)).value();
  dir.write(fs::relative(install::installed_state_path(game), dir.path()),
            spoilt.substr(0, spoilt.size() / 2));
  EXPECT_TRUE(version().starts_with("install state unreadable: ")) << version();

  install(dir / "stray", "wrong");
  fs::rename(dir / "stray" / "wrong", games / "named");  // a state naming another slug
  const auto other = verified_entry(dirs.cache_file(), games / "named", keys);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->game.game_slug, "wrong");
  EXPECT_EQ(testing::read_file(dirs.cache_file()).value_or("").find("named"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::library_dirs
