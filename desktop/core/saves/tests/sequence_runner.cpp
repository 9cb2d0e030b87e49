// Random sequences of what two computers do with one game's saves (edits, launches, exits, offline
// spells, the three resolutions, restores, queue passes) against one fake store. After every step it
// checks that no save was lost: the files a step removed from or overwrote in a save folder are held, as
// they were, by a backup that step made or by a committed cloud revision.
//
// Run with --seed=N and --steps=N after the test framework's own flags; both have defaults for CTest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fake_store.hpp"
#include "quiet_clock.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/resolve.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::saves {
namespace {

// main sets both from the command line before a test runs. Every random choice below comes from
// this seed, so the seed and step that a failure prints are what is needed to run into it again.
std::uint64_t g_seed = 1;
int g_steps = 300;

constexpr const char* kGame = "game";
using Files = std::map<std::string, std::string>;

struct Computer {
  Computer(std::string name, testing::FakeClock& clock)
      : name(name),
        sync(play.path(), SaveRootFolders{home.path(), home / "Documents", RootStyle::Linux}, std::move(name),
             std::make_shared<testing::FakeClockView>(clock), true) {
    sync.set_quiet(std::make_shared<test::SteppingQuietClock>());
    // The rules pick only *.sav directly in the home folder's Saves. The edits below write just
    // a.sav, b.sav and c.sav there, so files() can read the folder without a filter of its own.
    sync::update_rules(
        sync, kGame,
        records::CloudSaves{true, std::nullopt, {{"linux-x64", {"{home}/Saves", {"*.sav"}, {}}}}},
        "linux-x64");
  }

  // Before the first edit or download there is no Saves folder, which counts as having no files.
  Files files() const {
    Files out;
    const auto folder = home / "Saves";
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      out[entry.path().filename().string()] = *home.read("Saves" / entry.path().filename());
    }
    return out;
  }
  std::vector<SaveBackup> backups() const { return list_save_backups(backups_folder(play.path(), kGame)); }

  // Members are built in this order whatever the initializer list says. The name is copied before
  // the constructor moves its parameter into sync, and both folders exist before sync takes their
  // paths. Moving sync up would break both.
  std::string name;
  bool online = true;
  testing::TempDir play;
  testing::TempDir home;
  SaveSync sync;
};

// An archive that can't be unpacked comes out empty, so it can't pass for one that holds a lost
// file.
Files unpacked(const std::string& archive) {
  Files out;
  if (auto files = unpack_saves(archive, {}, {})) {
    for (auto& f : *files) out[f.name] = std::move(f.bytes);
  }
  return out;
}

// One archive must hold all the lost files with the same bytes: two that hold half each don't
// count. Further files in it don't matter.
bool holds(const Files& archive, const Files& lost) {
  for (const auto& [name, bytes] : lost) {
    const auto found = archive.find(name);
    if (found == archive.end() || found->second != bytes) return false;
  }
  return true;
}

TEST(SaveSequences, NoStepLosesASave) {
  std::mt19937_64 random(g_seed);
  // Gives 0 to n - 1. n must be above zero, as it is the divisor.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  testing::FakeClock clock;
  test::FakeStore store;
  const auto client = store.client();
  Computer a("Alice-PC", clock);
  Computer b("Bob's PC.Local", clock);
  Computer* computers[] = {&a, &b};
  int counter = 0;

  for (int step = 0; step < g_steps; ++step) {
    Computer& c = *computers[pick(2)];
    // An offline computer still launches and exits, with a null client; its queue passes and
    // resolutions are skipped.
    const auto online = c.online ? client : nullptr;
    const Files before = c.files();
    const auto backups_before = c.backups();
    std::string what;
    // Edits and resolutions have two of the nine numbers each, so they come up twice as often as
    // the other steps.
    switch (pick(9)) {
      case 0:
      case 1: {
        const std::string file = std::string(1, static_cast<char>('a' + pick(3))) + ".sav";
        if (pick(5) == 0) {
          what = "delete " + file;
          // Removing a file that isn't there is no error, so the delete needs no check first.
          std::filesystem::remove(c.home / "Saves" / file);
        } else {
          what = "edit " + file;
          // The counter makes the bytes of each edit unique, such as "Alice-PC 7", so a match
          // found later can't be another edit's save.
          c.home.write("Saves/" + file, c.name + " " + std::to_string(++counter));
        }
        break;
      }
      case 2:
        what = "launch";
        (void)sync::sync_before_launch(c.sync, kGame, online);
        break;
      case 3:
        what = "exit";
        (void)sync::sync_after_exit(c.sync, kGame, online);
        break;
      case 4:
        c.online = !c.online;
        what = c.online ? "back online" : "offline spell";
        break;
      case 5:
        what = "queue pass";
        if (online) (void)sync::retry_queued(c.sync, online);
        break;
      case 6:
      case 7: {
        const Resolution resolution = static_cast<Resolution>(pick(3));
        what = "resolve " + std::to_string(static_cast<int>(resolution));
        if (online) (void)resolve_conflict(c.sync, kGame, online, resolution);
        break;
      }
      case 8: {
        // With no backups there is nothing to pick from, and pick(0) would divide by zero.
        if (backups_before.empty()) break;
        const std::string id =
            backups_before[static_cast<std::size_t>(pick(static_cast<int>(backups_before.size())))].id;
        what = "restore " + id;
        // The guard lives until the end of this block, so the lock is held throughout the restore.
        const SyncLock::Guard guard = c.sync.sync_lock().lock();
        (void)restore_backup_held(c.sync, kGame, id);
        break;
      }
    }
    clock.advance(std::chrono::minutes(1 + pick(600)));
    // The label decides which steps go unchecked, so a new label must not begin with either word
    // unless its step is the player's own change.
    if (what.starts_with("edit") || what.starts_with("delete")) continue;  // the player's own change

    const Files after = c.files();
    Files lost;
    for (const auto& [name, bytes] : before) {
      const auto now = after.find(name);
      // A file that is gone or has other bytes is lost; one that the step added is not.
      if (now == after.end() || now->second != bytes) lost[name] = bytes;
    }
    if (lost.empty()) continue;
    bool kept = false;
    for (const SaveBackup& backup : c.backups()) {
      // An older backup doesn't count even if it holds the same bytes: the step has to make its
      // own, or the cloud must have the files.
      if (std::ranges::find(backups_before, backup) != backups_before.end()) continue;  // made earlier
      auto bytes = find_save_backup(backups_folder(c.play.path(), kGame), backup.id);
      if (bytes && holds(unpacked(*bytes), lost)) kept = true;
    }
    // Revisions count whichever computer sent them.
    for (const records::SaveRevision& revision : store.revisions()) {
      if (!kept && holds(unpacked(store.archive(revision.id)), lost)) kept = true;
    }
    ASSERT_TRUE(kept) << "seed " << g_seed << ", step " << step << " (" << c.name << ": " << what << ") lost "
                      << lost.size() << " file(s), first " << lost.begin()->first;
  }
}

}  // namespace
}  // namespace tarvel::saves

// InitGoogleTest takes its own flags out of argv first, so the loop sees what is left.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // The 7 and the 8 below skip the flag's own text: "--seed=42" is read from "42". Text that is
    // no number reads as 0.
    if (arg.starts_with("--seed=")) tarvel::saves::g_seed = std::strtoull(argv[i] + 7, nullptr, 10);
    if (arg.starts_with("--steps=")) tarvel::saves::g_steps = std::atoi(argv[i] + 8);
  }
  return RUN_ALL_TESTS();
}
