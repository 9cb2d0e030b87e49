#include "tarvel/install/swap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include "swap_fixture.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/install/kept_files.hpp"
#include "tarvel/install/payload_copy.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::install {
namespace {

namespace fs = std::filesystem;
using errors::CoreErrorKind;
using swap::RecoveryOutcome;
using test::Tree;

// Old build {a, b, d/x}, new build {a', c/y, d/x}: one remove (b) and two ops (a, c/y), seven steps.
const Tree kOld = {{"a", {"old a bytes", false}}, {"b", {"bbbb", true}}, {"d/x", {"kept", false}}};
const Tree kNew = {
    {"a", {"new a, longer than before", true}}, {"c/y", {"brand new", false}}, {"d/x", {"kept", false}}};

bool swap_leftovers(const fs::path& game) {
  return fs::exists(fs::symlink_status(swap::journal_path(game))) ||
         fs::exists(fs::symlink_status(swap::backup_dir(game)));
}

TEST(SwapJournal, TextRoundTripsAndReaderIsStrict) {
  const swap::Journal journal{
      "1a-2b-0", {{"a", "staging/files/ab-0", true}}, {"A", "b/c"}, test::state_with("1a-2b-0")};
  const auto text = swap::journal_text(journal);
  EXPECT_TRUE(text.starts_with("{\n  \"swapId\": \"1a-2b-0\",\n  \"ops\": [\n    {\n      \"path\": \"a\""));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(swap::parse_journal(text), journal);
  EXPECT_EQ(swap::parse_journal(R"(["1a-2b-0",[["a","staging/files/ab-0",true]],["A","b/c"],)" +
                                json::to_compact_text(journal.new_state) + "]"),
            journal);
  EXPECT_EQ(swap::parse_journal(R"({"swapId":"x","ops":[],"removes":[]})").error(),
            "missing field `newState` at line 1 column 36");
  EXPECT_FALSE(swap::parse_journal(R"({"swapId":"x","swapId":"y","ops":[],"removes":[],"newState":)" +
                                   json::to_compact_text(journal.new_state) + "}"));
}

// The swap writes its journal as it makes it; the file is the journal's whole text all the same, also
// when the new state's signed document waits in staging (spelt again from the file, slice by slice).
TEST(SwapJournal, TheSwapWritesTheJournalsText) {
  std::vector<std::uint8_t> bytes(100'001);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 97);
  for (const bool in_staging : {false, true}) {
    SCOPED_TRACE(in_staging ? "payload in staging" : "payload as text");
    const testing::TempDir dir;
    const auto game = dir / "game";
    auto prepared = test::prepare_swap(game, kOld, kNew);
    auto expected = prepared.journal;
    expected.new_dirs = {"c"};
    expected.new_state.envelope.payload = contracts::encoding::encode_base64url(bytes);
    if (in_staging) {
      prepared.journal.new_state.payload_copy = PayloadCopy::write(game, bytes).value();
    } else {
      prepared.journal.new_state.envelope.payload = expected.new_state.envelope.payload;
    }
    ASSERT_FALSE(swap::commit_swap(game, prepared.journal, 0));
    EXPECT_EQ(testing::read_file(swap::journal_path(game)).value(), swap::journal_text(expected));
  }
}

TEST(Swap, CrashAfterEachStepRecoversToOneBuild) {
  for (std::uint64_t n = 0; n <= 8; ++n) {
    SCOPED_TRACE("crash_after " + std::to_string(n));
    const testing::TempDir dir;
    const auto game = dir / "game";
    const auto prepared = test::prepare_swap(game, kOld, kNew);
    ASSERT_EQ(prepared.journal.removes, std::vector<std::string>{"b"});
    ASSERT_EQ(prepared.journal.ops.size(), 2u);
    ASSERT_EQ(swap::swap_step_count(prepared.journal), 7u);
    const auto staged = test::staged_files(game);
    ASSERT_EQ(staged.size(), 2u);
    const auto old_folders = test::read_folders(game);

    const auto committed = swap::commit_swap(game, prepared.journal, n);
    if (n < 7) {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().kind(), CoreErrorKind::SimulatedCrash);
      EXPECT_TRUE(fs::exists(swap::journal_path(game)));
    } else {
      ASSERT_TRUE(committed) << committed.error().display();
    }

    const auto recovered = swap::recover_swap(game);
    ASSERT_TRUE(recovered);
    if (n <= 5) {
      EXPECT_EQ(*recovered, RecoveryOutcome::RolledBack);
      EXPECT_EQ(test::read_tree(game), kOld);
      // Nor does a folder made for "c/y" before its file was moved in (n = 3).
      EXPECT_EQ(test::read_folders(game), old_folders);
      EXPECT_EQ(test::staged_files(game), staged);
      EXPECT_EQ(swap::read_state_swap_id(game), "old-swap");
    } else {
      EXPECT_EQ(*recovered, n == 6 ? RecoveryOutcome::Committed : RecoveryOutcome::Nothing);
      EXPECT_EQ(test::read_tree(game), kNew);
      EXPECT_TRUE(test::staged_files(game).empty());
      EXPECT_EQ(swap::read_state_swap_id(game), prepared.journal.swap_id);
    }
    // The folder made for "c/y" goes with the file that was moved back into staging.
    if (n == 5) {
      EXPECT_FALSE(fs::exists(game / "c"));
    }
    EXPECT_FALSE(swap_leftovers(game));
    EXPECT_EQ(swap::recover_swap(game), RecoveryOutcome::Nothing);
  }
}

// Builds whose entries change kind: a folder of one is a file of the other, at depth, both ways, an
// empty folder of the old build is a file of the new one, beside moved contents and an executable flag
// flipped alone.
struct Shapes {
  Tree old_tree;
  Tree new_tree;
  std::vector<std::string> old_dirs = {};
  std::vector<std::string> new_dirs = {};
};
const Shapes kShapes[] = {
    {{{"flop/y/z.bin", {"old z", false}}, {"flop/w", {"w", false}}},
     {{"flop/y", {"new y", false}}, {"flop/w", {"w", false}}}},
    {{{"a/b/c/d.bin", {"old d", false}}, {"a/b/c/e/f", {"f", true}}, {"top", {"t", false}}},
     {{"a/b", {"old d and more", false}}, {"top", {"t", false}}}},
    {{{"flop/y", {"new y", false}}}, {{"flop/y/z.bin", {"old z", false}}}},
    {{{"a/b", {"old b", true}}, {"top", {"t", false}}},
     {{"a/b/c/d.bin", {"old b", false}}, {"a/b/e", {"e", true}}, {"top", {"t", false}}}},
    {{{"p", {"XXXXxxxx", false}}, {"q/r", {"YYYYyyyy", true}}},
     {{"p/s", {"YYYYyyyy", true}}, {"q", {"XXXXxxxx", false}}}},
    {{{"run", {"same bytes", false}}, {"tool", {"tool bytes", true}}, {"z", {"z", false}}},
     {{"run", {"same bytes", true}}, {"tool", {"tool bytes", false}}, {"z", {"z", false}}}},
    {{{"f", {"f", false}}},
     {{"e/x", {"was a folder", false}}, {"h/i", {"was above one", false}}, {"f", {"f", false}}},
     {"e/x", "h/i/j/k", "gone/empty"},
     {}},
};

// An I/O error at each step of a swap that changes shapes rolls back to exactly the old build: every
// file with its bytes and mode, every folder, nothing of the swap left; without one it ends exact.
TEST(Swap, AFailureAtEveryStepOfAShapeChangingSwapRollsBackExactly) {
  for (const auto& shapes : kShapes) {
    SCOPED_TRACE("builds " + std::to_string(&shapes - kShapes));
    const testing::TempDir dir;
    const auto game = dir / "game";
    const auto prepared =
        test::prepare_swap(game, shapes.old_tree, shapes.new_tree, shapes.old_dirs, shapes.new_dirs);
    const auto total = swap::swap_step_count(prepared.journal);
    const auto old_folders = test::read_folders(game);
    const auto staged = test::staged_files(game);
    // The last point is after the commit, where nothing can fail any more.
    for (std::uint64_t at = 0; at + 1 < total; ++at) {
      SCOPED_TRACE("failed after " + std::to_string(at) + " of " + std::to_string(total) + " steps");
      const auto committed = swap::commit_swap(game, prepared.journal, std::nullopt, [&](std::uint64_t done) {
        return done == at ? std::make_error_code(std::errc::io_error) : std::error_code();
      });
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().kind(), CoreErrorKind::Io);
      EXPECT_EQ(test::read_tree(game), shapes.old_tree);
      EXPECT_EQ(test::read_folders(game), old_folders);
      EXPECT_EQ(test::staged_files(game), staged);
      EXPECT_EQ(swap::read_state_swap_id(game), "old-swap");
      EXPECT_FALSE(swap_leftovers(game));
    }
    const auto committed = swap::commit_swap(game, prepared.journal, std::nullopt);
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_EQ(test::read_tree(game), shapes.new_tree);
    EXPECT_EQ(test::read_folders(game), test::folders_of(shapes.new_tree));
    EXPECT_FALSE(swap_leftovers(game));
  }
}

// A recovery that cannot put a backup back where it belongs keeps it, with the journal, for a later
// run; once the way is clear again that run ends exactly on the old build.
TEST(Swap, ARecoveryNeverDeletesABackupItCouldNotPutBack) {
  struct Case {
    const char* name;
    Tree old_tree;
    Tree new_tree;
    std::uint64_t crash_after;
    void (*block)(const fs::path& game, const fs::path& outside);
    void (*clear)(const fs::path& game, const fs::path& outside);
  };
  const Case cases[] = {
      {"a file where the removed file's folder was",
       {{"flop/y/z.bin", {"old z", false}}, {"flop/w", {"w", false}}},
       {{"flop/w", {"w", false}}},
       1,
       [](const fs::path& game, const fs::path&) {
         test::write_tree(game, {{"flop/y", {"in the way", false}}});
       },
       [](const fs::path& game, const fs::path&) { fs::remove(game / "flop/y"); }},
      {"a link where the replaced file's folder was",
       {{"d/x", {"old x", false}}},
       {{"d/x", {"new x", true}}},
       1,
       [](const fs::path& game, const fs::path& outside) {
         fs::rename(game / "d", outside / "d");
         fs::create_directory_symlink(outside / "d", game / "d");
       },
       [](const fs::path& game, const fs::path& outside) {
         fs::remove(game / "d");
         fs::rename(outside / "d", game / "d");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    const auto game = dir / "game";
    fs::create_directories(dir / "outside");
    const auto prepared = test::prepare_swap(game, c.old_tree, c.new_tree);
    const auto old_folders = test::read_folders(game);
    ASSERT_FALSE(swap::commit_swap(game, prepared.journal, c.crash_after));
    c.block(game, dir / "outside");

    EXPECT_FALSE(swap::recover_swap(game));
    EXPECT_TRUE(fs::exists(swap::journal_path(game)));
    EXPECT_FALSE(fs::is_empty(swap::backup_dir(game)));

    c.clear(game, dir / "outside");
    EXPECT_EQ(swap::recover_swap(game), RecoveryOutcome::RolledBack);
    EXPECT_EQ(test::read_tree(game), c.old_tree);
    EXPECT_EQ(test::read_folders(game), old_folders);
    EXPECT_FALSE(swap_leftovers(game));
  }
}

TEST(Swap, RefusedTargetsLeaveTheOldBuild) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& game, const fs::path& outside);
    std::string message;  // after "unsafe path: "; "<game>" stands for the game folder
  };
  const Case cases[] = {
      {"staging is a link",
       [](const fs::path& game, const fs::path& outside) {
         fs::rename(game / ".tarvel/staging", outside / "staging");
         fs::create_directory_symlink(outside / "staging", game / ".tarvel/staging");
       },
       "<game>/.tarvel/staging is a symlink"},
      {"parent of a target is a link",
       [](const fs::path& game, const fs::path& outside) {
         fs::create_directory_symlink(outside, game / "c");
       },
       "c: crosses a symlink"},
      {"parent of a target is a file",
       [](const fs::path& game, const fs::path&) {
         test::write_tree(game, {{"c", {"file", false}}});
       },
       "c: not a real folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    const auto game = dir / "game";
    const auto prepared = test::prepare_swap(game, kOld, kNew);
    fs::create_directories(dir / "outside");
    c.spoil(game, dir / "outside");
    const auto before = test::read_tree(game);

    const auto committed = swap::commit_swap(game, prepared.journal, std::nullopt);
    ASSERT_FALSE(committed);
    auto expected = c.message;
    if (expected.starts_with("<game>")) expected.replace(0, 6, game.string());
    EXPECT_EQ(committed.error().display(), "unsafe path: " + expected);
    EXPECT_EQ(test::read_tree(game), before);
    EXPECT_FALSE(fs::exists(swap::journal_path(game)));
    EXPECT_EQ(swap::read_state_swap_id(game), "old-swap");
  }
}

// A folder swapped for a link in the middle of the swap, after the swap reached its first file there: the
// next file still goes into the folder the swap checked, never through the link.
TEST(Swap, AFolderReplacedByALinkMidSwapIsNotFollowed) {
  const Tree old_tree = {{"d/x", {"kept", false}}};
  const Tree new_tree = {{"d/p", {"new p", false}}, {"d/q", {"new q", true}}, {"d/x", {"kept", false}}};
  const testing::TempDir dir;
  const auto game = dir / "game";
  const auto outside = dir / "outside";
  fs::create_directories(outside);
  const auto prepared = test::prepare_swap(game, old_tree, new_tree);
  ASSERT_EQ(prepared.journal.ops.size(), 2u);
  ASSERT_EQ(prepared.journal.ops[1].path, "d/q");

  // Step 2 is done: "d/p" is in "d"; "d/q" is next.
  const auto committed = swap::commit_swap(game, prepared.journal, std::nullopt, [&](std::uint64_t steps) {
    if (steps == 2) {
      fs::rename(game / "d", game / "d-moved");
      fs::create_directory_symlink(outside, game / "d");
    }
    return std::error_code();
  });
  EXPECT_TRUE(fs::is_empty(outside));
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(testing::read_file(game / "d-moved/q").value(), "new q");
}

TEST(Swap, FolderWhereANewFileGoesRollsBack) {
  const testing::TempDir dir;
  const auto game = dir / "game";
  fs::create_directories(game / "c/y");
  const auto prepared = test::prepare_swap(game, kOld, kNew);
  const auto staged = test::staged_files(game);

  const auto committed = swap::commit_swap(game, prepared.journal, std::nullopt);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().display(), "unsafe path: " + (game / "c/y").string() + " is a folder");
  EXPECT_EQ(test::read_tree(game), kOld);
  EXPECT_EQ(test::staged_files(game), staged);
  EXPECT_TRUE(fs::is_directory(game / "c/y"));
  EXPECT_FALSE(swap_leftovers(game));
}

TEST(Swap, AJournalThatCannotBeWrittenLeavesNothingOfTheSwap) {
  const testing::TempDir dir;
  const auto game = dir / "game";
  const auto prepared = test::prepare_swap(game, kOld, kNew);
  const auto staged = test::staged_files(game);
  // The journal's rename fails as a full disk would fail its write.
  fs::create_directories(swap::journal_path(game) / "in-the-way");

  const auto committed = swap::commit_swap(game, prepared.journal, std::nullopt);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), CoreErrorKind::Io);
  EXPECT_EQ(test::read_tree(game), kOld);
  EXPECT_EQ(test::staged_files(game), staged);
  EXPECT_FALSE(fs::exists(fs::symlink_status(swap::backup_dir(game))));
}

// The new state's signed document waits in staging; a copy spoilt before the journal is written ends
// the swap before it starts, one spoilt after the moves rolls them back: never a state from wrong bytes.
TEST(Swap, ASpoiltPayloadCopyEndsTheSwapOnTheOldBuild) {
  std::vector<std::uint8_t> bytes(70'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  for (const std::uint64_t spoilt_after : {std::uint64_t{0}, std::uint64_t{5}}) {
    SCOPED_TRACE("spoilt after step " + std::to_string(spoilt_after));
    const testing::TempDir dir;
    const auto game = dir / "game";
    auto prepared = test::prepare_swap(game, kOld, kNew);
    const auto staged = test::staged_files(game);
    ASSERT_EQ(staged.size(), 2u);
    const auto state_before = testing::read_file(installed_state_path(game));
    auto copy = PayloadCopy::write(game, bytes);
    ASSERT_TRUE(copy) << copy.error().display();
    prepared.journal.new_state.payload_copy = *copy;
    const auto copy_path = game / ".tarvel" / "staging" / std::string(PayloadCopy::kName);
    const auto spoil = [&] { fs::resize_file(copy_path, bytes.size() - 1); };

    std::uint64_t last_step = 0;
    if (spoilt_after == 0) spoil();
    const auto committed = swap::commit_swap(game, prepared.journal, std::nullopt, [&](std::uint64_t done) {
      last_step = done;
      if (done == spoilt_after && spoilt_after > 0) spoil();
      return std::error_code();
    });
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().display(), "io: the signed manifest kept in staging is cut short");
    // Spoilt after the moves: they were all made, then undone.
    EXPECT_EQ(last_step, spoilt_after);
    EXPECT_EQ(test::read_tree(game), kOld);
    EXPECT_TRUE(fs::remove(copy_path));
    EXPECT_EQ(test::staged_files(game), staged);
    EXPECT_EQ(testing::read_file(installed_state_path(game)), state_before);
    EXPECT_FALSE(swap_leftovers(game));
  }
}

TEST(Swap, StaleBackupNeverReachesTheGame) {
  const testing::TempDir dir;
  const auto game = dir / "game";
  const auto prepared = test::prepare_swap(game, kOld, kNew);
  // A backup left by an earlier swap under the name the first remove would use.
  dir.write("game/.tarvel/backup/o1", "stale");
  const auto committed = swap::commit_swap(game, prepared.journal, 3);
  ASSERT_FALSE(committed);
  ASSERT_EQ(swap::recover_swap(game), RecoveryOutcome::RolledBack);
  EXPECT_EQ(test::read_tree(game), kOld);
}

TEST(Swap, UnreadableJournalIsClearedAway) {
  for (const std::string text :
       {"not json", R"({"swapId":"x","ops":[]})", R"({"swapId":"x","ops":[{"path":"a"}],"removes":[]})"}) {
    SCOPED_TRACE(text);
    const testing::TempDir dir;
    const auto game = dir / "game";
    test::write_tree(game, kOld);
    dir.write("game/.tarvel/journal.json", text);
    dir.write("game/.tarvel/backup/o0", "old");
    EXPECT_EQ(swap::recover_swap(game), RecoveryOutcome::Nothing);
    EXPECT_FALSE(swap_leftovers(game));
    EXPECT_EQ(test::read_tree(game), kOld);
  }
}

TEST(Swap, RecoveryCutShortRunsAgain) {
  const testing::TempDir dir;
  const auto game = dir / "game";
  const auto prepared = test::prepare_swap(game, kOld, kNew);
  ASSERT_FALSE(swap::commit_swap(game, prepared.journal, 5));
  // A first recovery stopped after undoing the last op only: c/y back in staging, its folder gone.
  const auto& op = prepared.journal.ops[1];
  ASSERT_EQ(op.path, "c/y");
  fs::rename(game / "c/y", game / ".tarvel" / op.staged);
  fs::remove(game / "c");

  EXPECT_EQ(swap::recover_swap(game), RecoveryOutcome::RolledBack);
  EXPECT_EQ(test::read_tree(game), kOld);
  EXPECT_FALSE(swap_leftovers(game));
}

// The launcher closing stops a roll-back between two moves: the journal and the backups stay, and the
// next start's recovery puts the old build back whole.
TEST(Swap, AStoppedRecoveryLeavesItsJournalForTheNext) {
  const testing::TempDir dir;
  const auto game = dir / "game";
  const auto prepared = test::prepare_swap(game, kOld, kNew);
  ASSERT_FALSE(swap::commit_swap(game, prepared.journal, 5));
  std::stop_source stop;
  stop.request_stop();
  const auto stopped = swap::recover_swap(game, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), CoreErrorKind::Paused);
  recover_library(std::vector<fs::path>{dir.path()}, stop.get_token());
  EXPECT_TRUE(fs::exists(swap::journal_path(game)));
  EXPECT_EQ(swap::recover_swap(game), RecoveryOutcome::RolledBack);
  EXPECT_EQ(test::read_tree(game), kOld);
  EXPECT_FALSE(swap_leftovers(game));
}

TEST(Swap, MovedFileIsWrittenFromItsOldChunksAndItsFolderPruned) {
  const testing::TempDir dir;
  const auto game = dir / "game";
  const Tree old_tree = {{"a/x", {"moving content", true}}, {"z", {"stays", false}}};
  const Tree new_tree = {{"b/x", {"moving content", true}}, {"z", {"stays", false}}};
  const auto prepared = test::prepare_swap(game, old_tree, new_tree);
  ASSERT_TRUE(swap::commit_swap(game, prepared.journal, std::nullopt));
  EXPECT_EQ(test::read_tree(game), new_tree);
  EXPECT_FALSE(fs::exists(game / "a"));
  EXPECT_FALSE(swap_leftovers(game));
}

TEST(Swap, RecoverLibrarySettlesEveryRealGameFolder) {
  const testing::TempDir dir;
  const auto library = dir / "library";
  for (const auto* name : {"first game", "second"}) {
    const auto prepared = test::prepare_swap(library / name, kOld, kNew);
    ASSERT_FALSE(swap::commit_swap(library / name, prepared.journal, 3));
  }
  // A game folder reached through a link belongs to another library; it is left as it is.
  const auto elsewhere = dir / "elsewhere";
  const auto prepared = test::prepare_swap(elsewhere, kOld, kNew);
  ASSERT_FALSE(swap::commit_swap(elsewhere, prepared.journal, 3));
  fs::create_directory_symlink(elsewhere, library / "linked");
  dir.write("library/notes.txt", "not a game");

  const std::vector<fs::path> libraries = {dir / "missing", library};
  recover_library(libraries);
  for (const auto* name : {"first game", "second"}) {
    EXPECT_EQ(test::read_tree(library / name), kOld) << name;
    EXPECT_FALSE(swap_leftovers(library / name)) << name;
  }
  EXPECT_TRUE(fs::exists(swap::journal_path(elsewhere)));
  EXPECT_EQ(dir.read("library/notes.txt"), "not a game");
}

// A kill while the journal or the state was written leaves the writer's temporary file in ".tarvel":
// the recovery of a swap and the start-up's pass over the library remove it, with or without a journal.
TEST(Swap, RecoveryRemovesTheTemporariesOfEndedWriters) {
  const testing::TempDir dir;
  const auto library = dir / "library";
  const auto swapping = library / "swapping";
  const auto prepared = test::prepare_swap(swapping, kOld, kNew);
  ASSERT_FALSE(swap::commit_swap(swapping, prepared.journal, 3));
  const auto settled = library / "settled";
  ASSERT_TRUE(swap::commit_swap(settled, test::prepare_swap(settled, kOld, kNew).journal, std::nullopt));
  // pid 99999999 is above any pid limit, so never a live process; this process is.
  std::vector<fs::path> ended;
  std::vector<fs::path> running;
  for (const auto& game : {swapping, settled}) {
    ended.push_back(folders::atomic_temporary_path(swap::journal_path(game), 99999999, 1));
    ended.push_back(folders::atomic_temporary_path(game / ".tarvel" / "installed.json", 99999999, 2));
    running.push_back(folders::atomic_temporary_path(swap::journal_path(game), ::getpid(), 999));
  }
  for (const auto& file : ended) ASSERT_TRUE(folders::write_file_atomic(file, "half"));
  for (const auto& file : running) ASSERT_TRUE(folders::write_file_atomic(file, "being written"));

  ASSERT_EQ(swap::recover_swap(swapping), RecoveryOutcome::RolledBack);
  EXPECT_FALSE(fs::exists(ended[0]));
  EXPECT_FALSE(fs::exists(ended[1]));
  EXPECT_TRUE(fs::exists(ended[2]));
  const std::vector<fs::path> libraries = {library};
  recover_library(libraries);
  for (const auto& file : ended) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : running) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(test::read_tree(swapping), kOld);
  EXPECT_EQ(test::read_tree(settled), kNew);
}

TEST(Swap, DiscardStagingKeepsWhatWasInstalledBefore) {
  const testing::TempDir dir;
  frontend::Job job;
  job.kind = frontend::JobKind::Install;
  job.game_slug = "first";
  job.library = dir.path();

  // A first install cancelled: ".tarvel" and the then empty game folder go.
  dir.write("first/.tarvel/staging/files/aa-0", "x");
  discard_staging(job);
  EXPECT_FALSE(fs::exists(dir / "first"));

  // An update cancelled: only staging goes.
  job.game_slug = "second";
  job.kind = frontend::JobKind::Update;
  test::write_tree(dir / "second", kOld);
  ASSERT_TRUE(write_installed_state(dir / "second", test::state_with("old-swap")));
  dir.write("second/.tarvel/staging/files/aa-0", "x");
  discard_staging(job);
  EXPECT_FALSE(fs::exists(dir / "second/.tarvel/staging"));
  EXPECT_TRUE(state_file_exists(dir / "second"));
  EXPECT_EQ(test::read_tree(dir / "second"), kOld);

  // An uninstall has nothing to discard; a slug that is no slug names no game folder.
  dir.write("third/.tarvel/staging/files/aa-0", "x");
  job.game_slug = "third";
  job.kind = frontend::JobKind::Uninstall;
  discard_staging(job);
  job.kind = frontend::JobKind::Install;
  job.game_slug = "..";
  job.library = dir / "third/.tarvel";
  discard_staging(job);
  EXPECT_TRUE(dir.exists("third/.tarvel/staging/files/aa-0"));

  // A cancelled first install with the user's files beside it keeps the folder and the files.
  job.game_slug = "fourth";
  job.library = dir.path();
  dir.write("fourth/mine.txt", "user");
  dir.write("fourth/.tarvel/staging/files/aa-0", "x");
  discard_staging(job);
  EXPECT_FALSE(dir.exists("fourth/.tarvel"));
  EXPECT_EQ(dir.read("fourth/mine.txt"), "user");

  // A cancelled install into a folder where an uninstall kept a save keeps telling the next install so.
  job.game_slug = "fifth";
  dir.write("fifth/saves/slot1.sav", "progress");
  ASSERT_TRUE(write_kept_files(dir / "fifth", {"saves/slot1.sav"}));
  dir.write("fifth/.tarvel/staging/files/aa-0", "x");
  discard_staging(job);
  EXPECT_FALSE(dir.exists("fifth/.tarvel/staging"));
  EXPECT_EQ(read_kept_files(dir / "fifth"), std::set<std::string>{"saves/slot1.sav"});
  EXPECT_EQ(dir.read("fifth/saves/slot1.sav"), "progress");
}

TEST(Swap, DiscardStagingNeverDeletesThroughALink) {
  const testing::TempDir dir;
  dir.write("outside/staging/files/aa-0", "not ours");
  fs::create_directories(dir / "lib/game");
  fs::create_directory_symlink(dir / "outside", dir / "lib/game/.tarvel");
  frontend::Job job;
  job.kind = frontend::JobKind::Install;
  job.game_slug = "game";
  job.library = dir / "lib";
  discard_staging(job);
  EXPECT_EQ(dir.read("outside/staging/files/aa-0"), "not ours");
}

}  // namespace
}  // namespace tarvel::install
