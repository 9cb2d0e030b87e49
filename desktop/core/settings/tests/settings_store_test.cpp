/*
 * Checks the store that keeps a live copy of the settings together with their file. A change takes
 * the lock, copies the live settings from the guard, edits the copy and saves it through the same
 * guard; a failed save leaves the live copy as it was. Outside a guard, the tests read the live
 * settings through snapshot.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tarvel/settings/settings_file.hpp"
#include "tarvel/settings/settings_store.hpp"
#include "temp_folder.hpp"

namespace tarvel::settings {
namespace {

namespace fs = std::filesystem;

class SettingsStoreTest : public testing_support::TempFolderTest {};

TEST_F(SettingsStoreTest, OpensWithTheFilesSettings) {
  write(root_ / "settings.json", R"({"theme": "light", "zzz": 1})");
  const auto store = SettingsStore::open(root_);
  EXPECT_EQ(store->file(), root_ / "settings.json");
  EXPECT_EQ(store->snapshot(), load_settings(root_ / "settings.json"));
  EXPECT_EQ(store->snapshot().theme, Theme::Light);
}

TEST_F(SettingsStoreTest, WritersHoldingTheLockNeverLoseEachOthersChange) {
  const auto store = SettingsStore::open(root_);
  constexpr int kRounds = 20;
  // Each writer changes its own field from what it reads under the lock; without one lock from
  // reading through saving, one writer's save would carry the other's stale value back.
  auto writer = [&](bool limit) {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = store->lock();
      Settings next = guard.live();
      if (limit) {
        next.download_limit_kib = next.download_limit_kib.value_or(0) + 1;
      } else {
        next.download_connections += 1;
      }
      // A failed ASSERT returns from the lambda only, ending this writer early; its total below
      // would then fall short.
      ASSERT_TRUE(guard.save(next));
    }
  };
  {
    // The inner block joins both threads at its closing brace, so the snapshot comes after all 40
    // saves. The limit counts from none, taken as 0, up to 20, and the connections from 4 up to
    // 24.
    std::jthread a(writer, true);
    std::jthread b(writer, false);
  }
  const Settings live = store->snapshot();
  EXPECT_EQ(live.download_limit_kib, kRounds);
  EXPECT_EQ(live.download_connections, 4u + kRounds);
  EXPECT_EQ(read_settings(store->file()), live);
}

TEST_F(SettingsStoreTest, FailedSaveKeepsTheLiveCopy) {
  const auto store = SettingsStore::open(root_ / "data");
  // A non-empty folder in the file's place makes the save fail with Io.
  fs::create_directories(store->file() / "inside");
  auto guard = store->lock();
  Settings next = guard.live();
  next.close_to_tray = true;
  const auto saved = guard.save(next);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, SettingsErrorKind::Io);
  EXPECT_EQ(guard.live(), Settings{});
}

}  // namespace
}  // namespace tarvel::settings
