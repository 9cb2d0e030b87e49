// Launch plans never leave the install folder, and report a broken install before bad options.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tarvel/play/launch_plan.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::play {
namespace {

namespace fs = std::filesystem;

// A small install with a program at its top and another in `bin`, plus a plain file and a folder
// that serve as wrong kinds of target. `dir` must stay above `game`, which is made inside it.
struct LaunchPlanTest : ::testing::Test {
  testing::TempDir dir;
  fs::path game = dir.make_dir("lib/demo");
  void SetUp() override {
    dir.write("lib/demo/game", "#!/bin/sh\n");
    dir.write("lib/demo/bin/game", "#!/bin/sh\n");
    dir.write("lib/demo/data.txt", "");
    dir.make_dir("lib/demo/saves");
  }
};

TEST_F(LaunchPlanTest, ProgramPathsOutsideOrNotPlainAreRefused) {
  // Plans hold resolved paths, so the expected ones are resolved too, in case the temp folder
  // itself lies behind a link.
  const fs::path root = fs::canonical(game);
  fs::create_symlink("/bin/true", game / "bin/true-link");
  fs::create_symlink("../game", game / "bin/inside-link");
  fs::create_directory(dir / "lib/demo2");
  // The backslash and drive forms name no file here, yet are refused as unsafe, not reported
  // missing. The last climbs from `bin` to `lib` and down into the sibling folder made above.
  const char* unsafe[] = {"bin\\game", "../game", "/game", "C:game", "bin/true-link", "bin/../../demo2"};
  for (const char* exe : unsafe) {
    auto plan = launch_plan(game, {exe, {}, ""}, {});
    ASSERT_FALSE(plan) << exe;
    EXPECT_EQ(plan.error().code, "unsafe-launch-path") << exe;
    EXPECT_EQ(plan.error().message,
              "The game's program is outside its install folder, so it wasn't started.");
  }
  // An empty program path is refused as well, not taken as the install folder itself.
  auto empty = launch_plan(game, {"", {}, ""}, {});
  EXPECT_EQ(empty.error().code, "unsafe-launch-path");

  // Odd spellings and links are fine as long as they end inside. With no working folder given, the
  // plan uses the install folder.
  for (const char* exe : {"./game", "bin//game", "bin/inside-link"}) {
    auto plan = launch_plan(game, {exe, {}, ""}, {});
    ASSERT_TRUE(plan) << exe << ": " << plan.error().message;
    EXPECT_EQ(plan->working_dir, root);
  }
  // The plan names the link's target, not the link.
  EXPECT_EQ(launch_plan(game, {"bin/inside-link", {}, ""}, {})->program, root / "game");

  // A sibling whose name starts with the install folder's is still outside.
  dir.write("lib/demo-other/x", "");
  // As text, `lib/demo-other/x` begins with `lib/demo`, so a bare prefix comparison would let it
  // through.
  auto sibling = resolve_in_install_folder(root, "../demo-other/x", "program");
  EXPECT_EQ(sibling.error().code, "unsafe-launch-path");
  // The link's own path is inside the folder; only following it shows that it leads out.
  fs::create_symlink(dir / "lib/demo-other/x", game / "sib");
  EXPECT_EQ(resolve_in_install_folder(root, "sib", "program").error().code, "unsafe-launch-path");
}

TEST_F(LaunchPlanTest, MissingPiecesAreReportedInCheckOrder) {
  struct Case {
    fs::path folder;
    contracts::LaunchSpec launch;
    options::LaunchOptions options;
    std::string code;
    std::string message;
  };
  // An unclosed quote. Rows that carry it and still expect another error prove that the program
  // and the working folder are checked before the options.
  const options::LaunchOptions bad{"'", {}, false};
  // A path that is absent is told to "try again", while one of the wrong kind, a folder as program
  // or a file as working folder, gets the shorter text. `../lib` leads to `lib/lib`, which doesn't
  // exist, yet it is called outside, so that check comes before existence. The last row has a
  // sound install, so its options are finally reached.
  const Case cases[] = {
      {dir / "missing", {"game", {}, ""}, {}, "not-installed", "The game's install folder is missing."},
      {game,
       {"nope", {}, ""},
       bad,
       "not-installed",
       "The game's program is missing; repair the game and try again."},
      {game, {"saves", {}, ""}, bad, "not-installed", "The game's program is missing; repair the game."},
      {game,
       {"game", {}, "nope"},
       bad,
       "not-installed",
       "The game's working folder is missing; repair the game and try again."},
      {game,
       {"game", {}, "data.txt"},
       bad,
       "not-installed",
       "The game's working folder is missing; repair the game."},
      {game,
       {"game", {}, "../lib"},
       bad,
       "unsafe-launch-path",
       "The game's working folder is outside its install folder, so it wasn't started."},
      {game, {"game", {}, "saves"}, bad, "invalid-options", "The extra arguments have an unclosed quote."},
  };
  for (const auto& c : cases) {
    auto plan = launch_plan(c.folder, c.launch, c.options);
    ASSERT_FALSE(plan) << c.message;
    EXPECT_EQ(plan.error().code, c.code);
    EXPECT_EQ(plan.error().message, c.message);
  }
}

TEST_F(LaunchPlanTest, ArgumentsAndEnvironmentFollowTheManifestThenThePlayer) {
  // The quoted `y z` stays one argument, and the player's arguments follow the manifest's.
  // `./saves/` comes out without its dot and trailing slash.
  auto plan = launch_plan(game, {"bin/game", {"--a", "b c"}, "./saves/"},
                          {R"(-x "y z")", {{"B", "2"}, {"A", "1"}}, false});
  ASSERT_TRUE(plan);
  const fs::path root = fs::canonical(game);
  EXPECT_EQ(plan->program, root / "bin/game");
  EXPECT_EQ(plan->working_dir, root / "saves");
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--a", "b c", "-x", "y z"}));
  // B was given first, but the plan lists A first.
  EXPECT_EQ(plan->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
}

}  // namespace
}  // namespace tarvel::play
