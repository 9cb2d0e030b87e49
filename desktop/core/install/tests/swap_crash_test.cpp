// A real process doing the swap is killed with SIGKILL between two steps; the recovery in this process
// must then find exactly the old build or exactly the new one.

#include <signal.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "swap_fixture.hpp"
#include "tarvel/install/game_lock.hpp"
#include "tarvel/install/safe_path.hpp"
#include "tarvel/install/swap.hpp"
#include "tarvel/testing/process.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;
using swap::RecoveryOutcome;
using test::Tree;

// Starts the swap in a child, lets it run `steps` steps and kills it there.
void kill_after(const testing::TempDir& dir, const fs::path& game, const swap::Journal& journal,
                std::uint64_t steps) {
  const auto journal_file = dir.write("journal-for-child.json", swap::journal_text(journal));
  auto child =
      testing::ChildProcess::start({.program = TARVEL_SWAP_CRASH_CHILD,
                                    .args = {game.string(), journal_file.string(), std::to_string(steps)}});
  ASSERT_TRUE(child) << child.error();
  const auto line = child->read_line();
  ASSERT_EQ(line, "step " + std::to_string(steps));
  const auto ended = child->kill(SIGKILL);
  EXPECT_EQ(ended.signal, SIGKILL);
  EXPECT_TRUE(fs::exists(swap::journal_path(game)));
}

TEST(SwapCrash, KilledAfterEachStepRecoversToOneBuild) {
  const Tree old_tree = {{"a", {"old a bytes", false}}, {"b", {"bbbb", true}}, {"d/x", {"kept", false}}};
  const Tree new_tree = {
      {"a", {"new a, longer than before", true}}, {"c/y", {"brand new", false}}, {"d/x", {"kept", false}}};
  for (std::uint64_t steps = 0; steps <= 6; ++steps) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " steps");
    const testing::TempDir dir;
    const auto game = dir / "game";
    const auto prepared = test::prepare_swap(game, old_tree, new_tree);
    ASSERT_EQ(swap::swap_step_count(prepared.journal), 7u);
    kill_after(dir, game, prepared.journal, steps);

    const auto recovered = swap::recover_swap(game);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, steps <= 5 ? RecoveryOutcome::RolledBack : RecoveryOutcome::Committed);
    EXPECT_EQ(test::read_tree(game), steps <= 5 ? old_tree : new_tree);
    EXPECT_FALSE(fs::exists(swap::journal_path(game)));
    EXPECT_FALSE(fs::exists(swap::backup_dir(game)));
  }
}

TEST(SwapCrash, LargeSwapKilledAtRandomStepsEndsOnOneBuild) {
  Tree old_tree;
  Tree new_tree;
  for (int i = 0; i < 5000; ++i) {
    const auto path = "data/" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".bin";
    old_tree[path] = {"old " + std::to_string(i), i % 11 == 0};
    if (i % 7 == 0) continue;  // removed by the update
    new_tree[path] = i % 3 == 0 ? test::Entry{"new " + std::to_string(i), i % 5 == 0} : old_tree[path];
  }
  for (int i = 0; i < 500; ++i)
    new_tree["added/" + std::to_string(i % 20) + "/n" + std::to_string(i)] = {"added", false};
  // Entries that change kind: folders (one of them an empty folder of the old build) become files and
  // files become folders, at depth; and files whose executable flag alone flips.
  std::vector<std::string> old_dirs;
  for (int i = 0; i < 40; ++i) {
    const auto n = std::to_string(i);
    old_tree["shape/" + n + "/y/z.bin"] = {"z " + n, false};
    new_tree["shape/" + n + "/y"] = {"y " + n, i % 2 == 0};
    old_tree["turn/" + n + "/y"] = {"y " + n, false};
    new_tree["turn/" + n + "/y/d/z.bin"] = {"y " + n, false};
    old_dirs.push_back("hollow/" + n + "/x/deeper");
    new_tree["hollow/" + n + "/x"] = {"x " + n, false};
    if (const auto kept = new_tree.find("data/" + n + "/file" + n + ".bin"); kept != new_tree.end())
      kept->second.executable = !kept->second.executable;
  }

  std::mt19937_64 random(20261214);
  for (int round = 0; round < 4; ++round) {
    const testing::TempDir dir;
    const auto game = dir / "game";
    const auto prepared = test::prepare_swap(game, old_tree, new_tree, old_dirs);
    const auto old_folders = test::read_folders(game);
    const auto total = swap::swap_step_count(prepared.journal);
    const auto commit_step = total - 1;  // the steps before it and the commit itself
    // Half the rounds kill before the commit, half at or after it.
    const auto steps = round % 2 == 0
                           ? std::uniform_int_distribution<std::uint64_t>(0, commit_step - 1)(random)
                           : std::uniform_int_distribution<std::uint64_t>(commit_step, total - 1)(random);
    SCOPED_TRACE("killed after " + std::to_string(steps) + " of " + std::to_string(total) + " steps");
    kill_after(dir, game, prepared.journal, steps);

    const auto recovered = swap::recover_swap(game);
    ASSERT_TRUE(recovered);
    const bool committed = steps >= commit_step;
    EXPECT_EQ(*recovered, committed ? RecoveryOutcome::Committed : RecoveryOutcome::RolledBack);
    const auto tree = test::read_tree(game);
    EXPECT_TRUE(tree == (committed ? new_tree : old_tree)) << tree.size() << " files";
    EXPECT_EQ(test::read_folders(game), committed ? test::folders_of(new_tree) : old_folders);
  }
}

// A first install has nothing to go back to: a roll back at any step must leave the game folder with
// only ".tarvel" in it, or the job run again refuses the folder as not empty.
TEST(SwapCrash, FirstInstallKilledAtEveryStepLeavesNoFolderBehind) {
  const Tree new_tree = {{"bin/game", {"run me", true}},
                         {"data/maps/one/a.map", {"first map", false}},
                         {"data/maps/two/b.map", {"second map", false}},
                         {"data/base.pak", {"base", false}},
                         {"readme", {"hello", false}}};
  const testing::TempDir dir;
  const auto game = dir / "game";
  const auto prepared = test::prepare_swap(game, {}, new_tree);
  const auto total = swap::swap_step_count(prepared.journal);
  for (std::uint64_t steps = 0; steps + 1 < total; ++steps) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " steps");
    kill_after(dir, game, prepared.journal, steps);
    const auto recovered = swap::recover_swap(game);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, RecoveryOutcome::RolledBack);
    EXPECT_TRUE(test::read_tree(game).empty());
    EXPECT_TRUE(test::read_folders(game).empty());
    EXPECT_TRUE(folder_is_empty(game).value());
  }
}

// Killed after the fresh backup folder is made and before a byte of the journal is written: nothing was
// moved, and the start-up recovery leaves nothing of the swap behind, neither the backup folder nor the
// journal's temporary file.
TEST(SwapCrash, KilledBeforeTheJournalLeavesNothingAfterStartUpRecovery) {
  const testing::TempDir dir;
  const auto library = dir / "library";
  const auto game = library / "demo";
  const Tree old_tree = {{"a", {"old a bytes", false}}, {"d/x", {"kept", false}}};
  const Tree new_tree = {{"a", {"new a", true}}, {"c/y", {"brand new", false}}};
  const auto prepared = test::prepare_swap(game, old_tree, new_tree);
  const auto journal_file = dir.write("journal-for-child.json", swap::journal_text(prepared.journal));
  auto child = testing::ChildProcess::start(
      {.program = TARVEL_SWAP_CRASH_CHILD, .args = {game.string(), journal_file.string(), "journal"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait().signal, SIGXFSZ);
  ASSERT_TRUE(fs::is_directory(swap::backup_dir(game)));
  ASSERT_FALSE(fs::exists(swap::journal_path(game)));

  const std::vector<fs::path> libraries = {library};
  recover_library(libraries);
  EXPECT_FALSE(fs::exists(swap::backup_dir(game)));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(game / ".tarvel")) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"installed.json", "staging"}));
  EXPECT_EQ(test::read_tree(game), old_tree);
  EXPECT_EQ(swap::read_state_swap_id(game), "old-swap");
}

// Two launcher processes on one library folder: while one of them swaps a game folder, the other one's
// start-up recovery and cancel leave the folder alone and its jobs are refused, so the swap ends whole.
TEST(SwapCrash, AnotherProcessNeverSettlesASwapThatIsStillRunning) {
  const testing::TempDir dir;
  const auto library = dir / "library";
  const auto game = library / "demo";
  const Tree old_tree = {{"a", {"old a bytes", false}}, {"b", {"bbbb", true}}, {"d/x", {"kept", false}}};
  const Tree new_tree = {
      {"a", {"new a, longer than before", true}}, {"c/y", {"brand new", false}}, {"d/x", {"kept", false}}};
  const auto prepared = test::prepare_swap(game, old_tree, new_tree);
  const auto journal_file = dir.write("journal-for-child.json", swap::journal_text(prepared.journal));
  auto child = testing::ChildProcess::start(
      {.program = TARVEL_SWAP_CRASH_CHILD, .args = {game.string(), journal_file.string(), "3", "lock"}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(child->read_line(), "step 3");

  const std::vector<fs::path> libraries = {library};
  recover_library(libraries);
  frontend::Job job;
  job.kind = frontend::JobKind::Install;
  job.game_slug = "demo";
  job.library = library;
  discard_staging(job);
  EXPECT_TRUE(fs::exists(swap::journal_path(game)));
  const auto refused = lock_game_folder(game, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "game folder is in use by another launcher: " + game.string());

  ASSERT_TRUE(child->write("c"));
  EXPECT_EQ(child->read_line(), "done");
  EXPECT_TRUE(child->wait().exited_ok());
  EXPECT_EQ(test::read_tree(game), new_tree);
  EXPECT_EQ(swap::read_state_swap_id(game), prepared.journal.swap_id);
  EXPECT_FALSE(fs::exists(swap::journal_path(game)));
  // Let go with the process: the next one takes the lock.
  EXPECT_TRUE(lock_game_folder(game, false));
}

}  // namespace
}  // namespace tarvel::install
