#include "tarvel/install/uninstall.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "swap_fixture.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/text_writer.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/ed25519.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;
using errors::CoreErrorKind;

const testing::BuildRecipe kRecipe = [] {
  testing::BuildRecipe recipe;
  recipe.files = {{"bin/game", "#!/bin/sh\n", true},
                  {"data/a/one.pak", "one", false},
                  {"data/two.pak", "two", false},
                  {"readme.txt", "hello", false}};
  recipe.empty_dirs = {"logs"};
  recipe.chunk_size = 4;
  return recipe;
}();

std::vector<std::string> sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

struct UninstallFixture {
  testing::TempDir dir;
  fs::path game = dir / "game";
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();
  contracts::TrustedKeyMap keys = testing::trust(key, "k1");
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  download::ProgressTracker tracker{sink, "demo", ""};
  download::JobControl control;
  std::uint64_t total_size = 0;

  // The build's files and folders, and an "installed.json" signed by `signer`.
  void install(const testing::Ed25519KeyPair& signer) {
    const auto made = testing::make_build(kRecipe, signer, "k1");
    total_size = made.total_size;
    for (const auto& file : kRecipe.files)
      test::write_tree(game, {{file.path, {file.content, file.executable}}});
    for (const auto& folder : kRecipe.empty_dirs) fs::create_directories(game / folder);
    InstalledState state;
    state.game_slug = kRecipe.game_slug;
    state.game_id = kRecipe.game_id;
    state.build_id = kRecipe.build_id;
    state.version = kRecipe.version;
    state.envelope = made.envelope;
    state.swap_id = "1-2-0";
    ASSERT_TRUE(write_installed_state(game, state));
  }
  void install() { install(key); }

  Result<UninstallReport> uninstall() { return uninstall_game(game, keys, control, tracker); }
};

TEST(Uninstall, RemovesTheBuildAndListsWhatElseIsThere) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> add;  // after the install, inside "game"
    std::uint64_t files_removed;
    std::vector<std::string> leftovers;  // sorted
  };
  const std::vector<Case> cases = {
      {"nothing else", [](const testing::TempDir&) {}, 4, {}},
      {"a save",
       [](const testing::TempDir& d) { d.write("game/saves/slot1.sav", "progress"); },
       4,
       {"saves/slot1.sav"}},
      {"a user's file in a manifest folder",
       [](const testing::TempDir& d) { d.write("game/data/a/mine", "x"); },
       4,
       {"data/a/mine"}},
      {"an empty folder of its own",
       [](const testing::TempDir& d) { fs::create_directories(d / "game/x"); },
       4,
       {"x/"}},
      {"a folder at a file's place",
       [](const testing::TempDir& d) {
         fs::remove(d / "game/readme.txt");
         fs::create_directories(d / "game/readme.txt");
       },
       3,
       {"readme.txt/"}},
      {"a link to a folder outside",
       [](const testing::TempDir& d) {
         d.write("outside/keep.me", "mine");
         fs::create_directory_symlink(d / "outside", d / "game/mods");
       },
       4,
       {"mods"}},
      {"a link at a file's place",
       [](const testing::TempDir& d) {
         d.write("outside/keep.me", "mine");
         fs::remove(d / "game/data/two.pak");
         fs::create_symlink(d / "outside/keep.me", d / "game/data/two.pak");
       },
       3,
       {"data/two.pak"}},
      {"a name that is not UTF-8",
       [](const testing::TempDir& d) { d.write("game/bad\xff.txt", "x"); },
       4,
       {"bad\xEF\xBF\xBD.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UninstallFixture f;
    f.install();
    c.add(f.dir);
    const auto report = f.uninstall();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->state_trusted);
    EXPECT_EQ(report->files_removed, c.files_removed);
    EXPECT_EQ(sorted(report->leftovers), c.leftovers);
    EXPECT_EQ(report->folder_removed, c.leftovers.empty());
    EXPECT_EQ(fs::exists(f.game), !c.leftovers.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.game / ".tarvel")));
    EXPECT_FALSE(fs::exists(f.game / "data/two.pak") &&
                 fs::is_regular_file(fs::symlink_status(f.game / "data/two.pak")));
    if (f.dir.exists("outside/keep.me")) {
      EXPECT_EQ(f.dir.read("outside/keep.me"), "mine");
    }
    EXPECT_EQ(f.tracker.done(), f.total_size);
    EXPECT_EQ(f.tracker.total(), f.total_size);
  }
}

TEST(Uninstall, UntrustedStateDeletesOnlyTheLauncherFolder) {
  UninstallFixture f;
  // Signed by a key that is not the trusted "k1".
  f.install(testing::generate_ed25519_key_pair());
  const auto report = f.uninstall();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_FALSE(report->state_trusted);
  EXPECT_EQ(report->files_removed, 0u);
  EXPECT_EQ(sorted(report->leftovers),
            (std::vector<std::string>{"bin/game", "data/a/one.pak", "data/two.pak", "logs/", "readme.txt"}));
  EXPECT_FALSE(report->folder_removed);
  EXPECT_FALSE(fs::exists(f.game / ".tarvel"));
  EXPECT_EQ(f.dir.read("game/data/two.pak"), "two");
}

TEST(Uninstall, ListsAtMostTwoHundredLeftovers) {
  UninstallFixture f;
  f.install();
  for (int i = 0; i < 250; ++i) f.dir.write("game/stray/" + std::to_string(i), "x");
  const auto report = f.uninstall();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->leftovers.size(), kMaxLeftovers);
  for (const auto& path : report->leftovers) EXPECT_TRUE(f.dir.exists("game/" + path)) << path;
  auto distinct = sorted(report->leftovers);
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
}

TEST(Uninstall, RefusesWhatIsNotAnInstalledGame) {
  {
    UninstallFixture f;
    f.dir.write("game/readme.txt", "hello");
    const auto report = f.uninstall();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), "game is not installed");
    EXPECT_EQ(f.dir.read("game/readme.txt"), "hello");
  }
  {
    UninstallFixture f;
    const auto report = f.uninstall();
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, UninstallReport{});
  }
  {
    UninstallFixture f;
    f.dir.write("real/readme.txt", "hello");
    fs::create_directory_symlink(f.dir / "real", f.game);
    const auto report = f.uninstall();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), "unsafe path: " + f.game.string() + " is a symlink");
    EXPECT_EQ(f.dir.read("real/readme.txt"), "hello");
  }
}

TEST(Uninstall, PauseBeforeTheFirstFileDeletesNothingAndResumesWhole) {
  UninstallFixture f;
  f.install();
  f.control.request_pause();
  const auto paused = f.uninstall();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind(), CoreErrorKind::Paused);
  EXPECT_EQ(f.dir.read("game/readme.txt"), "hello");
  EXPECT_TRUE(state_file_exists(f.game));

  download::JobControl resumed;
  const auto report = uninstall_game(f.game, f.keys, resumed, f.tracker);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->files_removed, 4u);
  EXPECT_TRUE(report->folder_removed);
}

TEST(Uninstall, ReportKeysComeInByteOrder) {
  const UninstallReport report{3, {"saves/slot1.sav", "x/"}, false, true};
  EXPECT_EQ(
      json::value_to_text(json::to_json_value(report)),
      R"({"filesRemoved":3,"folderRemoved":false,"leftovers":["saves/slot1.sav","x/"],"stateTrusted":true})");
}

}  // namespace
}  // namespace tarvel::install
