#pragma once

// One computer of the save sync tests: its data folder, its save folder ({home}/Saves, picking "*.sav")
// and its save sync, on a clock the test moves.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quiet_clock.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/sync.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::saves::test {

inline constexpr const char* kGame = "game";
inline constexpr std::int64_t kMarch5 = 1709632800000;  // 2024-03-05T10:00:00.000Z

struct Computer {
  Computer(std::string name, testing::FakeClock& clock)
      : sync(play.path(), SaveRootFolders{home.path(), home / "Documents", RootStyle::Linux}, std::move(name),
             std::make_shared<testing::FakeClockView>(clock), true) {
    sync.set_quiet(quiet);
    SyncState state;
    state.rules =
        records::CloudSaves{true, std::nullopt, {{"linux-x64", {"{home}/Saves", {"**/*.sav"}, {}}}}};
    state.platform = "linux-x64";
    EXPECT_TRUE(sync::store_sync_state(sync, kGame, state));
  }
  SyncState state() const { return sync::load_sync_state(sync, kGame); }
  std::optional<std::string> save(const std::string& name = "slot.sav") const {
    return home.read("Saves/" + name);
  }
  void write(const std::string& content, const std::string& name = "slot.sav") const {
    home.write("Saves/" + name, content);
  }
  std::filesystem::path root() const { return home / "Saves"; }
  std::vector<SaveBackup> backups() const { return list_save_backups(backups_folder(play.path(), kGame)); }

  testing::TempDir play;
  testing::TempDir home;
  /// Saves written by a test's step are the player's from earlier, unless a test hands in a clock of its
  /// own to see them written.
  std::shared_ptr<SteppingQuietClock> quiet = saves_left_alone();
  SaveSync sync;
};

}  // namespace tarvel::saves::test
