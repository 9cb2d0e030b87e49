#include "tarvel/saves/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_only_folder.hpp"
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

class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest()
      : sync_(play_.path(), SaveRootFolders{home_.path(), home_ / "Documents", RootStyle::Linux}, "PC",
              std::make_shared<testing::FakeClockView>(clock_), true) {
    clock_.set_now_ms(1709632800000);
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
  SyncState then;
  then.base_revision_id = "rev-2";
  ASSERT_TRUE(replace(kNewSaves, &then));
  ASSERT_GT(total, 10U);

  for (std::uint64_t step = 0; step < total; ++step) {
    SCOPED_TRACE("failed at step " + std::to_string(step));
    fs::remove_all(root());
    fs::remove_all(play_.path() / "saves");
    write_tree(home_, root(), kOld);
    sync_.set_restore_observer([&](std::uint64_t done) {
      return done == step ? std::make_error_code(std::errc::io_error) : std::error_code();
    });
    SyncState next = then;
    const auto result = replace(kNewSaves, &next);
    sync_.set_restore_observer(nullptr);
    if (result || journal_left()) {
      if (journal_left()) {
        EXPECT_EQ(recover_restore(sync_, kGame), RestoreRecovery::Finished);
      }
      EXPECT_EQ(read_tree(root()), with_notes(kNewSaves));
      EXPECT_EQ(sync::load_sync_state(sync_, kGame).base_revision_id, "rev-2");
    } else {
      EXPECT_EQ(read_tree(root()), kOld);
      EXPECT_FALSE(fs::exists(sync::sync_state_path(play_.path(), kGame)));
    }
    EXPECT_FALSE(journal_left());
  }
}

// The journal is the launcher's own file but read as outside input: one naming a path out of its root
// is dropped unused, and one that does not parse too.
TEST_F(RestoreTest, AJournalThatIsNotSaneIsDroppedUnused) {
  write_tree(home_, root(), kOld);
  home_.write("outside/.tarvel-restore-1-n0", "not ours");
  const auto journal = restore_journal_path(play_.path(), kGame);
  for (const std::string& text :
       {std::string(R"({"id":1,"root":")") + root().string() +
            R"(","include":[],"exclude":[],"writes":[{"path":"../outside/x","replaces":false}],)"
            R"("removes":[],"madeDirs":[],"committed":true,"then":null})",
        std::string("{not json")}) {
    play_.write(journal.lexically_relative(play_.path()), text);
    EXPECT_EQ(recover_restore(sync_, kGame), RestoreRecovery::Nothing);
    EXPECT_FALSE(journal_left());
    EXPECT_EQ(read_tree(root()), kOld);
    EXPECT_EQ(home_.read("outside/.tarvel-restore-1-n0"), "not ours");
  }
}

// The start settles the journals of games only: a restores folder linked to a folder of its user's keeps
// every file of theirs, however its name ends.
TEST_F(RestoreTest, TheStartSettlesOnlyGamesJournals) {
  testing::TempDir elsewhere;
  const std::vector<std::string> theirs = {"My Notes.json", "notes.txt", ".hidden.json", "Game.json",
                                           "album/beach.json"};
  for (const std::string& name : theirs) elsewhere.write(name, "mine: " + name);
  fs::create_directory_symlink(elsewhere.path(), play_ / "restores");
  play_.write(restore_journal_path(play_.path(), kGame).lexically_relative(play_.path()), "{not json");
  recover_restores(sync_);
  EXPECT_FALSE(journal_left());
  for (const std::string& name : theirs) EXPECT_EQ(elsewhere.read(name), "mine: " + name) << name;
}

}  // namespace
}  // namespace tarvel::saves
