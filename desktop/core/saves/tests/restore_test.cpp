#include "tarvel/saves/restore.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quiet_clock.hpp"
#include "read_only_folder.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::saves {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

constexpr const char* kGame = "game";

// Every file below `root` by its relative path, the restore's own hidden files included.
Tree read_tree(const fs::path& root) {
  Tree tree;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file() && !it->is_symlink()) {
      tree[it->path().lexically_relative(root).string()] = *testing::read_file(it->path());
    }
  }
  return tree;
}

void write_tree(const testing::TempDir& dir, const fs::path& root, const Tree& tree) {
  for (const auto& [path, bytes] : tree) dir.write((root / path).lexically_relative(dir.path()), bytes);
}

std::vector<UnpackedSaveFile> files_of(const Tree& tree) {
  std::vector<UnpackedSaveFile> files;
  for (const auto& [path, bytes] : tree) files.push_back({path, bytes});
  return files;
}

// The old and the new save of the tests, and a file of the player's the patterns don't cover.
const Tree kOld = {{"a.sav", "old a"},
                   {"keep.sav", "same"},
                   {"sub/gone.sav", "removed"},
                   {"sub/more.sav", "old m"},
                   {"notes.txt", "not a save"}};
const Tree kNewSaves = {{"a.sav", "new a, longer"},
                        {"keep.sav", "same"},
                        {"sub/more.sav", "new m"},
                        {"deep/er/x.sav", "made deep"},
                        {"top.sav", "new top"}};
Tree with_notes(Tree saves) {
  saves["notes.txt"] = "not a save";
  return saves;
}

// The game's state before any restore: its rules put the saves in {home}/Saves.
SyncState with_rules() {
  SyncState state;
  state.rules = records::CloudSaves{true, std::nullopt, {{"linux-x64", {"{home}/Saves", {"**/*.sav"}, {}}}}};
  state.platform = "linux-x64";
  return state;
}

class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest()
      : sync_(play_.path(), SaveRootFolders{home_.path(), home_ / "Documents", RootStyle::Linux}, "PC",
              std::make_shared<testing::FakeClockView>(clock_), true) {
    clock_.set_now_ms(1709632800000);
    sync_.set_quiet(std::make_shared<test::SteppingQuietClock>());
    EXPECT_TRUE(sync::store_sync_state(sync_, kGame, with_rules()));
  }
  [[nodiscard]] fs::path root() const { return home_ / "Saves"; }
  [[nodiscard]] LocalSaveLocation location() const { return {root(), {"**/*.sav"}, {}}; }
  [[nodiscard]] LocalSaveScan scan() const {
    return *scan_save_folder(root(), location().include, location().exclude);
  }
  std::expected<void, errors::CommandError> replace(const Tree& files, SyncState* then = nullptr) {
    return replace_save_files(sync_, kGame, location(), scan(), files_of(files), then);
  }
  [[nodiscard]] bool journal_left() const { return fs::exists(restore_journal_path(play_.path(), kGame)); }

  testing::FakeClock clock_;
  testing::TempDir play_;
  testing::TempDir home_;
  SaveSync sync_;
};

TEST_F(RestoreTest, ReplacesTheScannedFilesAndLeavesTheRest) {
  write_tree(home_, root(), kOld);
  SyncState then;
  then.base_revision_id = "rev-2";
  ASSERT_TRUE(replace(kNewSaves, &then));
  EXPECT_EQ(read_tree(root()), with_notes(kNewSaves));
  EXPECT_TRUE(fs::is_directory(root() / "sub"));  // folders stay
  EXPECT_FALSE(journal_left());
  // The state is stored with the fingerprint of what is there now.
  EXPECT_EQ(then.synced_fingerprint, scan().fingerprint);
  EXPECT_EQ(sync::load_sync_state(sync_, kGame), then);

  // No entries: the scanned files go and a missing root is made.
  const LocalSaveScan none{home_ / "made/here", {}, scan().fingerprint};
  ASSERT_TRUE(replace_save_files(sync_, kGame, location(), none, {}));
  EXPECT_TRUE(fs::is_directory(home_ / "made/here"));
}

// The state's fingerprint is the one a scan of the folder finds afterwards, also when something changed
// the saves while the restore moved them in: a save added beside them, one of the new files rewritten.
TEST_F(RestoreTest, TheStoredFingerprintIsTheFoldersAsAScanFindsIt) {
  const std::vector<std::pair<std::string, std::string>> changes = {{"added.sav", "the game's"},
                                                                    {"top.sav", "rewritten, longer"}};
  for (const auto& [path, bytes] : changes) {
    SCOPED_TRACE(path);
    fs::remove_all(root());
    write_tree(home_, root(), kOld);
    bool changed = false;
    sync_.set_restore_observer([&](std::uint64_t) {
      if (!changed && fs::exists(root() / "top.sav")) {
        home_.write(fs::path("Saves") / path, bytes);
        changed = true;
      }
      return std::error_code();
    });
    SyncState then;
    ASSERT_TRUE(replace(kNewSaves, &then));
    sync_.set_restore_observer(nullptr);
    ASSERT_TRUE(changed);
    EXPECT_EQ(testing::read_file(root() / path), bytes);
    EXPECT_EQ(then.synced_fingerprint, scan().fingerprint);
  }
}

// Whatever can't take the new save is found before any file changes: a file where a folder goes, a
// folder where a file goes, the player's link to another folder, an archive naming a file and a folder
// alike, a root link that leads nowhere.
TEST_F(RestoreTest, WhatCannotTakeTheSaveIsFoundBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    Tree files;
    std::string reason;
  };
  const fs::path r = root();
  const std::vector<Case> cases = {
      {"file in the way",
       [&] { home_.write("Saves/a/b", "in the way"); },
       {{"a/b/c.sav", "x"}},
       (r / "a/b").string() + " isn't a folder"},
      {"folder as target",
       [&] { home_.make_dir("Saves/slot.sav"); },
       {{"slot.sav", "x"}},
       (r / "slot.sav").string() + " isn't a file"},
      {"linked sub-folder",
       [&] {
         home_.write("Elsewhere/x.sav", "the player's other folder");
         fs::create_directory_symlink(home_ / "Elsewhere", r / "linked");
       },
       {{"a.sav", "new"}, {"linked/x.sav", "new"}},
       (r / "linked").string() + " is a link to another folder"},
      {"file and folder alike",
       [] {},
       {{"z.sav", "file"}, {"z.sav/b.sav", "below a file"}},
       (r / "z.sav").string() + " isn't a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(r);
    write_tree(home_, r, kOld);
    c.setup();
    const Tree before = read_tree(home_.path());
    const auto result = replace(c.files);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              errors::CommandError::make(
                  "io", "The saves weren't replaced and are as they were: " + c.reason + "."));
    EXPECT_EQ(read_tree(home_.path()), before);
    EXPECT_FALSE(journal_left());
  }

  fs::create_symlink(home_ / "nowhere", home_ / "dangling");
  const auto dangling = scan_save_folder(home_ / "dangling", {}, {});
  const auto result = replace_save_files(sync_, kGame, location(), *dangling, files_of({{"x.sav", "x"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The saves weren't replaced and are as they were: " +
                                        (home_ / "dangling").string() + " isn't a folder.");
  EXPECT_FALSE(fs::exists(home_ / "nowhere"));
}

// A read-only sub-folder that gets a new file, and one that only loses one: either way the folder is
// found out before anything changes, and every try leaves the old save whole.
TEST_F(RestoreTest, AReadOnlySubFolderIsFoundBeforeAnythingChanges) {
  for (const bool gets_new : {true, false}) {
    SCOPED_TRACE(gets_new ? "a new file goes there" : "a file goes away from there");
    fs::remove_all(root());
    write_tree(home_, root(), kOld);
    Tree files = kNewSaves;
    if (!gets_new) files.erase("sub/more.sav");
    const test::ReadOnlyFolder locked(root() / "sub");
    if (!locked.held()) GTEST_SKIP() << "the file system can't keep root out of a folder";
    const Tree before = read_tree(root());
    for (int attempt = 0; attempt < 7; ++attempt) {
      const auto result = replace(files);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message.starts_with("The saves weren't replaced and are as they were: " +
                                                     (root() / "sub").string() + " can't be written to ("))
          << result.error().message;
      EXPECT_EQ(read_tree(root()), before);
      EXPECT_FALSE(journal_left());
    }
  }
}

// A failure at any step of the restore (a write, a rename, a flush) leaves the old save whole, or, once
// the new one is wholly in place, a journal that the next start finishes from.
TEST_F(RestoreTest, AFailureAtAnyStepLeavesOneWholeSave) {
  std::uint64_t total = 0;
  sync_.set_restore_observer([&](std::uint64_t done) {
    total = done + 1;
    return std::error_code();
  });
  write_tree(home_, root(), kOld);
  SyncState then = with_rules();
  then.base_revision_id = "rev-2";
  ASSERT_TRUE(replace(kNewSaves, &then));
  ASSERT_GT(total, 10U);

  for (std::uint64_t step = 0; step < total; ++step) {
    SCOPED_TRACE("failed at step " + std::to_string(step));
    fs::remove_all(root());
    fs::remove_all(play_.path() / "saves");
    ASSERT_TRUE(sync::store_sync_state(sync_, kGame, with_rules()));
    write_tree(home_, root(), kOld);
    sync_.set_restore_observer([&](std::uint64_t done) {
      return done == step ? std::make_error_code(std::errc::io_error) : std::error_code();
    });
    SyncState next = then;
    const auto result = replace(kNewSaves, &next);
    sync_.set_restore_observer(nullptr);
    if (result || journal_left()) {
      // The next sync finishes it, or takes away a mark its last step left.
      EXPECT_EQ(recover_restore(sync_, kGame),
                journal_left() ? RestoreRecovery::Finished : RestoreRecovery::Nothing);
      EXPECT_EQ(read_tree(root()), with_notes(kNewSaves));
      EXPECT_EQ(sync::load_sync_state(sync_, kGame).base_revision_id, "rev-2");
    } else {
      EXPECT_EQ(read_tree(root()), kOld);
      EXPECT_EQ(sync::load_sync_state(sync_, kGame), with_rules());
    }
    EXPECT_FALSE(journal_left());
  }
}

// A folder the new save brings is made whole under a hidden name and moved in at the commit, never over
// what took its place since the restore looked: then the restore is undone, and what stands there stays.
TEST_F(RestoreTest, AFolderStagedWholeNeverGoesOverWhatTookItsPlace) {
  write_tree(home_, root(), kOld);
  bool taken = false;
  sync_.set_restore_observer([&](std::uint64_t) {
    const auto text = folders::read_file(restore_journal_path(play_.path(), kGame));
    const bool committed =
        text && json::from_json_text<RestoreJournal>(*text).value_or(RestoreJournal{}).committed;
    if (!taken && committed) {
      EXPECT_FALSE(fs::exists(root() / "deep"));  // staged under its hidden name until now
      home_.write("Saves/deep/theirs.sav", "made meanwhile");
      taken = true;
    }
    return std::error_code();
  });
  const auto result = replace(kNewSaves);
  ASSERT_TRUE(taken);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("as they were"), std::string::npos) << result.error().message;
  Tree expected = kOld;
  expected["deep/theirs.sav"] = "made meanwhile";
  EXPECT_EQ(read_tree(root()), expected);  // nothing of the restore's own left either
  EXPECT_FALSE(journal_left());
}

// A restore into a save folder it made, stopped right after its commit, then the folder moved to another
// drive with a link left at its path: the next start finds the folders staged whole where they went and
// finishes the restore there, though the folder the restore made at the old path is no longer its own.
TEST_F(RestoreTest, AFolderItMadeMovedElsewhereAfterTheCommitIsFinishedThere) {
  const fs::path journal = restore_journal_path(play_.path(), kGame);
  const fs::path kept = play_ / "as-stopped";
  bool stopped = false;
  sync_.set_restore_observer([&](std::uint64_t) {
    const auto text = folders::read_file(journal);
    if (!stopped && text &&
        json::from_json_text<RestoreJournal>(*text).value_or(RestoreJournal{}).committed) {
      // What a kill here would leave: the folder and the journal as they are now.
      fs::create_directories(kept);
      fs::copy(root(), kept / "Saves", fs::copy_options::recursive);
      fs::copy_file(journal, kept / "journal.json");
      stopped = true;
    }
    return std::error_code();
  });
  ASSERT_TRUE(replace(kNewSaves));  // into a folder that isn't there yet
  ASSERT_TRUE(stopped);
  sync_.set_restore_observer(nullptr);

  testing::TempDir drive;
  fs::remove_all(root());
  fs::rename(kept / "Saves", drive / "Saves");
  fs::create_directory_symlink(drive / "Saves", root());
  fs::copy_file(kept / "journal.json", journal, fs::copy_options::overwrite_existing);
  EXPECT_EQ(recover_restore(sync_, kGame), RestoreRecovery::Finished);
  EXPECT_EQ(read_tree(drive / "Saves"), kNewSaves);
  EXPECT_FALSE(journal_left());
}

// A step that fails, then a step of the undo that follows: the answer says the saves are as they were
// only when they are, and that some may be new or missing when they are a mix; the next start settles
// what is left to one whole save.
TEST_F(RestoreTest, TheAnswerToAFailedRestoreSaysWhatIsOnDisk) {
  std::uint64_t total = 0;
  sync_.set_restore_observer([&](std::uint64_t done) {
    total = done + 1;
    return std::error_code();
  });
  write_tree(home_, root(), kOld);
  ASSERT_TRUE(replace(kNewSaves));
  ASSERT_GT(total, 10U);
  const auto saves_only = [&] {
    Tree tree = read_tree(root());
    // The restore's own files, and what its own hidden folders hold.
    std::erase_if(tree, [](const auto& file) {
      const fs::path path = file.first;
      return std::ranges::any_of(path,
                                 [](const fs::path& part) { return is_restore_file_name(part.string()); });
    });
    return tree;
  };

  int mixed = 0;
  for (std::uint64_t fail = 0; fail < total; ++fail) {
    for (std::uint64_t undo = fail + 1;; ++undo) {
      SCOPED_TRACE("step " + std::to_string(fail) + " failed, then step " + std::to_string(undo));
      fs::remove_all(root());
      write_tree(home_, root(), kOld);
      std::uint64_t steps = 0;
      sync_.set_restore_observer([&](std::uint64_t done) {
        steps = done + 1;
        return done == fail || done == undo ? std::make_error_code(std::errc::io_error) : std::error_code();
      });
      const auto result = replace(kNewSaves);
      sync_.set_restore_observer(nullptr);
      if (result) break;  // the first failure came after the new save was in place
      const std::string& said = result.error().message;
      const Tree now = saves_only();
      if (now == kOld) {
        EXPECT_EQ(said.find("some may be new or missing"), std::string::npos) << said;
      } else {
        EXPECT_EQ(said.find("as they were"), std::string::npos) << said;
      }
      if (now != kOld && now != with_notes(kNewSaves)) {
        ++mixed;
        EXPECT_NE(said.find("some may be new or missing"), std::string::npos) << said;
      }
      // The next sync settles what is left, a mark the stop left after its journal went too.
      EXPECT_TRUE(recover_restore(sync_, kGame));
      EXPECT_FALSE(journal_left());
      const Tree settled = read_tree(root());
      EXPECT_TRUE(settled == kOld || settled == with_notes(kNewSaves)) << ::testing::PrintToString(settled);
      if (steps <= undo) break;  // the undo ended before that step
    }
  }
  EXPECT_GT(mixed, 0);  // some undo was cut short halfway
}

// The journal is the launcher's own file but read as outside input, checked against the save folder as it
// stands now before anything is done. One that doesn't fit, or isn't a plain readable file, is set aside
// unused with words the card shows; nothing outside the save's own files changes, and the game's cloud
// saves go on.
TEST_F(RestoreTest, AJournalThatDoesNotFitIsSetAsideUnused) {
  const fs::path journal = restore_journal_path(play_.path(), kGame);
  const auto write_journal = [&](const RestoreJournal& j) {
    play_.write(journal.lexically_relative(play_.path()), json::to_indented_text(j));
  };
  const auto ours = [&](std::int64_t id) {
    RestoreJournal j;
    j.id = id;
    j.root = root().string();
    j.include = {"**/*.sav"};
    return j;
  };
  struct Case {
    std::string name;
    std::function<void()> setup;  // the journal and what stands around it
    RestoreRecovery recovery = RestoreRecovery::SetAside;
  };
  const std::vector<Case> cases = {
      {"another root",
       [&] {
         home_.write("Other/x.sav", "the player's other save");
         RestoreJournal j = ours(7);
         j.root = (home_ / "Other").string();
         j.removes = {"x.sav"};
         j.committed = true;
         write_journal(j);
       }},
      {"a file the patterns don't cover",
       [&] {
         RestoreJournal j = ours(7);
         j.removes = {"notes.txt"};
         j.committed = true;
         write_journal(j);
       }},
      {"a removal through the player's link",
       [&] {
         home_.write("Elsewhere/x.sav", "the player's other folder");
         fs::create_directory_symlink(home_ / "Elsewhere", root() / "linked");
         RestoreJournal j = ours(7);
         j.removes = {"linked/x.sav"};
         j.committed = true;
         write_journal(j);
       }},
      {"a set-aside name no restore makes",
       [&] {
         home_.write("Saves/.tarvel-restore--7-o0", "stale");
         RestoreJournal j = ours(-7);
         j.writes = {{"a.sav", true, std::nullopt}};
         write_journal(j);
       }},
      // Before the commit nothing was set aside: a file under this restore's name is not its own.
      {"a stale set-aside before the commit",
       [&] {
         home_.write("Saves/.tarvel-restore-7-o0", "stale");
         RestoreJournal j = ours(7);
         j.writes = {{"a.sav", true, std::nullopt}};
         write_journal(j);
       },
       RestoreRecovery::Undone},
      // The restore was to make the root and its parents, and never got that far: the player's empty
      // folder above the root stays.
      {"an empty folder above the root",
       [&] {
         fs::remove_all(root());
         RestoreJournal j = ours(7);
         j.writes = {{"x.sav", false, std::nullopt}};
         j.made_dirs = {home_.path().string(), root().string()};
         write_journal(j);
       },
       RestoreRecovery::Undone},
      {"a path out of its root",
       [&] {
         home_.write("outside/.tarvel-restore-1-n0", "not ours");
         RestoreJournal j = ours(1);
         j.writes = {{"../outside/x", false, std::nullopt}};
         j.committed = true;
         write_journal(j);
       }},
      {"not JSON", [&] { play_.write(journal.lexically_relative(play_.path()), "{not json"); }},
      {"a folder", [&] { fs::create_directories(journal / "inside"); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }},
      {"too large",
       [&] {
         play_.write(journal.lexically_relative(play_.path()), "{}");
         fs::resize_file(journal, folders::kMaxDataFileBytes + 1);
       }},
      {"a link to a file elsewhere",
       [&] {
         RestoreJournal j = ours(7);
         j.removes = {"a.sav"};
         j.committed = true;
         home_.write("journal.json", json::to_indented_text(j));
         fs::create_symlink(home_ / "journal.json", journal);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(home_.path());
    for (const auto& entry : fs::directory_iterator(home_.path())) fs::remove_all(entry.path());
    fs::remove_all(play_.path() / "restores");
    fs::create_directories(play_.path() / "restores");
    ASSERT_TRUE(sync::store_sync_state(sync_, kGame, with_rules()));
    write_tree(home_, root(), kOld);
    c.setup();
    const Tree before = read_tree(home_.path());

    EXPECT_EQ(recover_restore(sync_, kGame), c.recovery);
    EXPECT_EQ(read_tree(home_.path()), before);
    EXPECT_TRUE(fs::is_directory(home_.path()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
    const SyncState state = sync::load_sync_state(sync_, kGame);
    if (c.recovery == RestoreRecovery::SetAside) {
      const std::string said = state.last_error.value_or("(none)");
      EXPECT_TRUE(said.starts_with("The launcher's record of a save restore it didn't finish ")) << said;
      EXPECT_TRUE(said.ends_with(", so it was set aside unused and the saves were left as they are")) << said;
      std::vector<std::string> kept;
      for (const auto& entry : fs::directory_iterator(journal.parent_path()))
        kept.push_back(entry.path().filename().string());
      EXPECT_TRUE(kept.size() == 1 && kept[0].starts_with("game.json.bad-"))
          << ::testing::PrintToString(kept);
    } else {
      EXPECT_EQ(state, with_rules());
    }
    // And the game's cloud saves go on.
    EXPECT_EQ(recover_restore(sync_, kGame), RestoreRecovery::Nothing);
  }
}

// The start settles the journals of games only: a restores folder linked to a folder of its user's keeps
// every file of theirs, however its name ends.
TEST_F(RestoreTest, TheStartSettlesOnlyGamesJournals) {
  testing::TempDir elsewhere;
  const std::vector<std::string> theirs = {"My Notes.json",    "notes.txt",  ".hidden.json",   "Game.json",
                                           "album/beach.json", "notes.json", "beach-2024.json"};
  for (const std::string& name : theirs) elsewhere.write(name, "mine: " + name);
  fs::create_directory_symlink(elsewhere.path(), play_ / "restores");
  play_.write(restore_journal_path(play_.path(), kGame).lexically_relative(play_.path()), "{not json");
  recover_restores(sync_);
  EXPECT_FALSE(journal_left());
  for (const std::string& name : theirs) EXPECT_EQ(elsewhere.read(name), "mine: " + name) << name;
  // No game, no state made up for it.
  std::vector<std::string> states;
  for (const auto& entry : fs::directory_iterator(play_ / "saves")) states.push_back(entry.path().filename());
  EXPECT_EQ(states, std::vector<std::string>{"game.json"});
  // Beside them only the game's own journal, set aside.
  Tree left = read_tree(elsewhere.path());
  std::erase_if(left, [](const auto& file) { return file.first.starts_with("game.json.bad-"); });
  EXPECT_EQ(left.size(), theirs.size());
}

// A stop between a restore's mark and its journal, or between its journal's removal and its mark's, leaves
// an empty mark: the next restore into the folder takes it away, but not the mark of a restore another
// game's journal still names.
TEST_F(RestoreTest, MarksAStopLeftAreTakenAwayByTheNextRestore) {
  write_tree(home_, root(), kOld);
  home_.write("Saves/.tarvel-restore-5-m0", "");
  home_.write("Saves/.tarvel-restore-4-m1", "");
  home_.write("Saves/.tarvel-restore-6-m0", "");
  RestoreJournal other;
  other.id = 6;
  other.root = root().string();
  other.marked = true;
  play_.write(restore_journal_path(play_.path(), "other").lexically_relative(play_.path()),
              json::to_indented_text(other));
  ASSERT_TRUE(replace(kNewSaves));
  Tree expected = with_notes(kNewSaves);
  expected[".tarvel-restore-6-m0"] = "";
  EXPECT_EQ(read_tree(root()), expected);
}

// New rules wait for a committed restore to be settled: stored first, the settling would write the
// restore's older state over them.
TEST_F(RestoreTest, NewRulesAreStoredOnlyOnceACommittedRestoreIsSettled) {
  write_tree(home_, root(), kOld);
  std::uint64_t total = 0;
  sync_.set_restore_observer([&](std::uint64_t done) {
    total = done + 1;
    return std::error_code();
  });
  SyncState then = with_rules();
  then.base_revision_id = "rev-2";
  SyncState first = then;
  ASSERT_TRUE(replace(kNewSaves, &first));
  fs::remove_all(root());
  write_tree(home_, root(), kOld);

  // Stopped before the journal went (the step before its mark's): the files and the state are in place,
  // the journal stays.
  sync_.set_restore_observer([&](std::uint64_t done) {
    return done + 2 == total ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  SyncState next = then;
  ASSERT_TRUE(replace(kNewSaves, &next));
  sync_.set_restore_observer(nullptr);
  ASSERT_TRUE(journal_left());

  records::CloudSaves rules = *with_rules().rules;
  rules.platforms.at("linux-x64").include.push_back("**/*.cfg");
  sync::update_rules(sync_, kGame, rules, "linux-x64");
  EXPECT_EQ(recover_restore(sync_, kGame), RestoreRecovery::Nothing);
  EXPECT_FALSE(journal_left());
  const SyncState state = sync::load_sync_state(sync_, kGame);
  EXPECT_EQ(state.rules, rules);
  EXPECT_EQ(state.base_revision_id, "rev-2");
  EXPECT_EQ(read_tree(root()), with_notes(kNewSaves));
}

// A restore the player gives up is ended wherever its folder is. While the folder is away (nothing at its
// path, or a folder on another disk there) nothing in sight is backed up or changed; once it is back, the
// game's next sync makes it one whole save, none of the launcher's names left. A folder made again on
// the disk it was on took the restore with it: that is settled by itself, the folder as the game made it.
// One that can be settled now is settled instead; one whose step keeps failing is given up, the saves as
// they stand backed up, and tidied once the step works again. A newer launcher's is left to it.
TEST_F(RestoreTest, ARestoreIsGivenUpWhereverItsFolderIs) {
  const fs::path journal = restore_journal_path(play_.path(), kGame);
  enum class Then { Refused, Settled, EndedAway, Gone, GivenUp };
  enum class Disk { Unknown, This, Another };  // the disk the journal says its folder was on
  struct Case {
    const char* name;
    bool marked;
    std::optional<Tree> folder;  // what stands at the save folder's path; none: nothing
    Then then;
    Disk disk = Disk::Unknown;
    std::int64_t mark_number = kRestoreMarkNumber;
    bool failing = false;  // every step of the restore fails
  };
  const Tree by_hand = {{"a.sav", "a fresh start"}, {"notes.txt", "the player's"}};
  const std::string mark = ".tarvel-restore-7-m" + std::to_string(kRestoreMarkNumber);
  const Tree marked_old = {{"a.sav", "old a"}, {mark, ""}};
  const std::vector<Case> cases = {
      {"nothing at the folder's path, its disk unknown", true, std::nullopt, Then::EndedAway},
      {"nothing there, a journal without a mark", false, std::nullopt, Then::EndedAway},
      {"a folder on another disk at its path", true, by_hand, Then::EndedAway, Disk::Another},
      {"the folder made again on its disk", true, by_hand, Then::Gone, Disk::This},
      {"the folder deleted from its disk", true, std::nullopt, Then::Gone, Disk::This},
      {"the folder back with its mark", true, marked_old, Then::Settled},
      {"an older launcher's journal, its folder back", true,
       Tree{{"a.sav", "old a"}, {".tarvel-restore-7-m0", ""}}, Then::Settled, Disk::Unknown, 0},
      {"a step that keeps failing", true, marked_old, Then::GivenUp, Disk::This, kRestoreMarkNumber, true},
      {"a newer launcher's journal", true, Tree{{"a.sav", "old a"}, {".tarvel-restore-7-m9", ""}},
       Then::Refused, Disk::Unknown, 9},
  };
  const auto own_names = [&] {
    std::vector<std::string> own;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root(), error), end; !error && it != end; it.increment(error)) {
      if (is_restore_file_name(it->path().filename().string()))
        own.push_back(it->path().lexically_relative(root()).string());
    }
    return own;
  };
  const auto records = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(journal.parent_path())) {
      if (entry.path().filename().string().starts_with("game.json.bad-")) names.push_back(entry.path());
    }
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove_all(backups_folder(play_.path(), kGame));
    fs::remove_all(journal.parent_path());
    ASSERT_TRUE(sync::store_sync_state(sync_, kGame, with_rules()));
    RestoreJournal j;
    j.id = 7;
    j.root = root().string();
    j.include = {"**/*.sav"};
    j.writes = {{"a.sav", true, sha256_hex("new a")}, {"made/x.sav", false, std::nullopt}};
    j.made_dirs = {(root() / "made").string()};
    j.committed = true;
    j.marked = c.marked;
    j.staged_folders = true;
    j.mark_number = c.mark_number;
    j.then = with_rules();
    if (c.disk == Disk::This) j.folder = folder_identity(home_.path());
    if (c.disk == Disk::Another) j.folder = FolderIdentity{0xfffffff, "00000000deadbeef", std::nullopt, std::nullopt};
    const std::string text = json::to_indented_text(j);
    play_.write(journal.lexically_relative(play_.path()), text);
    if (c.folder) write_tree(home_, root(), *c.folder);
    // Its new folder, staged whole, made and still empty.
    if (c.failing) fs::create_directories(root() / ".tarvel-restore-7-d1");
    const SyncState state = sync::load_sync_state(sync_, kGame);
    if (c.failing)
      sync_.set_restore_observer([](std::uint64_t) { return std::make_error_code(std::errc::io_error); });

    const auto given_up = [&] {
      const SyncLock::Guard guard = sync_.lock_for_user();
      return give_up_restore(sync_, kGame);
    }();
    sync_.set_restore_observer(nullptr);
    const auto backups = list_save_backups(backups_folder(play_.path(), kGame));
    if (c.then == Then::Refused) {
      ASSERT_FALSE(given_up);
      EXPECT_EQ(given_up.error().code, "io");
      EXPECT_EQ(folders::read_file(journal), text);
      EXPECT_EQ(c.folder ? read_tree(root()) : Tree{}, c.folder.value_or(Tree{}));
      EXPECT_TRUE(backups.empty());
      EXPECT_EQ(sync::load_sync_state(sync_, kGame), state);
      continue;
    }
    ASSERT_TRUE(given_up) << given_up.error().message;
    EXPECT_FALSE(restore_waiting(play_.path(), kGame));
    const std::optional<std::string> said = sync::load_sync_state(sync_, kGame).last_error;
    if (c.then == Then::Settled) {
      EXPECT_EQ(*given_up, RestoreRecovery::Finished);
      EXPECT_EQ(read_tree(root()), (Tree{{"a.sav", "old a"}}));
      continue;
    }
    EXPECT_EQ(*given_up, RestoreRecovery::SetAside);
    EXPECT_EQ(records().size(), 1U);
    if (c.then == Then::EndedAway || c.then == Then::Gone) {
      // What stands at the path is left as it is, and nothing is backed up.
      EXPECT_EQ(c.folder ? read_tree(root()) : Tree{}, c.folder.value_or(Tree{}));
      EXPECT_TRUE(backups.empty());
      EXPECT_EQ(said.value_or("").find("can't be seen"), std::string::npos);
      if (c.then == Then::Gone) {
        EXPECT_NE(said.value_or("").find("deleted or made again"), std::string::npos) << said.value_or("");
        continue;
      }
      EXPECT_NE(said.value_or("").find("once that folder is back"), std::string::npos) << said.value_or("");
      // The folder back as the stop left it (the old file set aside, the new one in place): the next
      // sync puts the player's saves back and takes every name of the launcher's away.
      fs::remove_all(root());
      write_tree(home_, root(),
                 c.marked ? Tree{{"a.sav", "new a"}, {".tarvel-restore-7-o0", "old a"}, {mark, ""}}
                          : Tree{{"a.sav", "new a"}, {".tarvel-restore-7-o0", "old a"}});
      EXPECT_TRUE(recover_restore(sync_, kGame));
      EXPECT_EQ(read_tree(root()), (Tree{{"a.sav", "old a"}}));
      EXPECT_EQ(own_names(), std::vector<std::string>{});
      EXPECT_EQ(records().size(), 0U);
      continue;
    }
    // The saves as they stand backed up; the emptied staged folder gone, the mark kept for the record.
    EXPECT_EQ(read_tree(root()), marked_old);
    EXPECT_EQ(own_names(), std::vector<std::string>{mark});
    EXPECT_EQ(backups.size(), 1U);
    EXPECT_NE(said.value_or("").find("given up at your word"), std::string::npos) << said.value_or("");
    // The step works again: the next sync makes it one whole save, no name of the launcher's left.
    EXPECT_TRUE(recover_restore(sync_, kGame));
    EXPECT_EQ(read_tree(root()), (Tree{{"a.sav", "old a"}}));
    EXPECT_EQ(own_names(), std::vector<std::string>{});
    EXPECT_EQ(records().size(), 0U);
  }
}

// A stop while a journal was written leaves the writer's temporary file beside it, of a process that may
// have the same id again (a launcher in a sandbox): the game's next sync takes it away, and nothing else.
TEST_F(RestoreTest, ATemporaryJournalLeftByAStopIsTakenAway) {
  ASSERT_TRUE(sync::store_sync_state(sync_, kGame, with_rules()));
  write_tree(home_, root(), kOld);
  const fs::path folder = restore_journal_path(play_.path(), kGame).parent_path();
  const std::string own = ".game.json.tmp-" + std::to_string(getpid()) + "-3";
  const std::string others = ".other-game.json.tmp-1-0";
  play_.write(fs::path("restores") / own, "{\"id\": 1, \"ro");
  play_.write(fs::path("restores") / others, "another game's");
  play_.write(fs::path("restores") / "notes.txt", "the player's");
  {
    const SyncLock::Guard guard = sync_.lock_for_user();
    EXPECT_EQ(recover_restore(sync_, kGame), RestoreRecovery::Nothing);
  }
  EXPECT_FALSE(fs::exists(folder / own));
  EXPECT_TRUE(fs::exists(folder / others));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_EQ(read_tree(root()), kOld);
}

// The status read while restores run: the restore's own files are never counted, and a file moved
// between the listing and its look is no failure.
// A game that writes its saves each time they are read (here as soon as the big one is opened) keeps a
// scan from ever reading them still; the card's status still answers, the files as listed and changed.
TEST_F(RestoreTest, TheStatusReadsWhileTheGameWritesItsSaves) {
  home_.write("Saves/a.sav", std::string(std::size_t{16} << 20, 'a'));
  home_.write("Saves/z.sav", "0");
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, root().c_str(), IN_OPEN), 0);
  std::atomic<bool> done{false};
  std::jthread game([&] {
    alignas(inotify_event) char buffer[4096];
    for (int n = 1; !done;) {
      const ssize_t got = read(watch, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == "a.sav" && !done)
          home_.write("Saves/z.sav", std::to_string(n++));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  const auto status = build_status(sync_, kGame);
  done = true;
  (void)home_.write("Saves/a.sav", "wakes the game to end");
  game.join();
  close(watch);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->local_files, 2U);
  EXPECT_TRUE(status->local_changed);
}

TEST_F(RestoreTest, TheStatusReadsWhileARestoreRuns) {
  Tree one;
  Tree two;
  for (int i = 0; i < 200; ++i) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) where a sum inserts at the front.
    const std::string name = std::string("s/").append(std::to_string(i)).append(".sav");
    one[name] = "one";
    two[name] = "two, longer";
  }
  write_tree(home_, root(), one);
  std::atomic<bool> done{false};
  std::jthread restorer([&] {
    for (int round = 0; round < 4; ++round) EXPECT_TRUE(replace(round % 2 == 0 ? two : one));
    done = true;
  });
  int reads = 0;
  do {
    const auto status = build_status(sync_, kGame);
    ASSERT_TRUE(status) << "read " << reads << ": " << status.error().message;
    EXPECT_LE(status->local_files, 200U);
    ++reads;
  } while (!done);
  EXPECT_EQ(build_status(sync_, kGame)->local_files, 200U);
}

}  // namespace
}  // namespace tarvel::saves
