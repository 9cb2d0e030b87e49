// A game's update changes its save rules: the folder moves, the patterns narrow, widen or change
// extension, cloud saves go off and on again. Two computers on one account, against the fake store.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "computer.hpp"
#include "fake_store.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/resolve.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/fake_clock.hpp"

namespace tarvel::saves {
namespace {

using namespace frontend::outcome;
using test::Computer;
using test::FakeStore;
using test::kGame;
using test::kMarch5;

records::CloudSaves rules(const std::string& root, const std::string& include) {
  return records::CloudSaves{true, std::nullopt, {{"linux-x64", {root, {include}, {}}}}};
}

// What a launch does with the game's details before it syncs.
void launch_with(const Computer& computer, const records::CloudSaves& cloud_saves) {
  sync::update_rules(computer.sync, kGame, cloud_saves, "linux-x64");
}

std::string kind_of(const SyncResult& result) {
  if (!result) return result.error().code;
  return std::visit(
      [](const auto& outcome) -> std::string {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, Downloaded>) return "downloaded";
        if constexpr (std::is_same_v<T, Uploaded>) return "uploaded";
        if constexpr (std::is_same_v<T, KeptBoth>) return "kept-both";
        if constexpr (std::is_same_v<T, Conflict>) return "conflict";
        if constexpr (std::is_same_v<T, UpToDate>) return "up-to-date";
        if constexpr (std::is_same_v<T, Queued>) return "queued";
        if constexpr (std::is_same_v<T, Disabled>) return "disabled";
        return "other";
      },
      *result);
}

// The files below the home folder, the launcher's own hidden ones left out.
std::vector<std::string> files_in(const Computer& computer) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(computer.home.path())) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".tarvel"))
      found.push_back(std::filesystem::relative(entry.path(), computer.home.path()).generic_string());
  }
  std::ranges::sort(found);
  return found;
}

// The content of `name` in the archive of a committed revision, if it holds it.
std::optional<std::string> in_revision(const FakeStore& store, const std::string& revision_id,
                                       const std::string& name) {
  auto files = unpack_saves(store.archive(revision_id), {}, {});
  if (!files) return std::nullopt;
  for (const UnpackedSaveFile& file : *files)
    if (file.name == name) return file.bytes;
  return std::nullopt;
}

std::optional<std::string> read(const Computer& computer, const std::string& relative) {
  return computer.home.read(relative);
}

class RulesTest : public ::testing::Test {
 protected:
  RulesTest() { clock_.set_now_ms(kMarch5); }
  testing::FakeClock clock_;
};

// Both computers synced; the other one's progress went up under the old rules, this one's waits; the game
// updates here, and the launch asks. No answer takes a file away or claims to have brought back a save it
// didn't, and the other computer's progress stays in the cloud and, where it can come down, comes down.
TEST_F(RulesTest, AnAnswerAfterARuleChangeNeverEmptiesTheFolder) {
  struct Shape {
    std::string name;
    records::CloudSaves before, after;
    std::function<void(const Computer&)> update;  // what the game's update does to its files
    std::string save;                             // this computer's save file under the new rules
    std::string entry;                            // its name in an archive made under them
    bool cloud_fits;                              // whether the cloud save has a place under them
  };
  const std::vector<Shape> shapes{
      {"root one level up", rules("{home}/Game/Saves", "**/*.sav"), rules("{home}/Game", "Saves/**/*.sav"),
       [](const Computer&) {}, "Game/Saves/slot.sav", "Saves/slot.sav", true},
      {"extension", rules("{home}/Game/Saves", "*.sav"), rules("{home}/Game/Saves", "*.sav2"),
       [](const Computer& c) {
         c.home.write("Game/Saves/slot.sav2", *c.home.read("Game/Saves/slot.sav") + "+v2");
       },
       "Game/Saves/slot.sav2", "slot.sav2", false},
  };
  for (const Shape& shape : shapes) {
    for (const Resolution answer : {Resolution::KeepCloud, Resolution::KeepLocal, Resolution::KeepBoth}) {
      SCOPED_TRACE(shape.name + " / answer " + std::to_string(static_cast<int>(answer)));
      FakeStore store;
      const auto client = store.client();
      Computer alice("Alice-PC", clock_);
      Computer bob("Bob-PC", clock_);
      launch_with(alice, shape.before);
      launch_with(bob, shape.before);
      alice.home.write("Game/Saves/slot.sav", "A0");
      ASSERT_EQ(kind_of(sync::sync_after_exit(alice.sync, kGame, client)), "uploaded");
      ASSERT_EQ(kind_of(sync::sync_before_launch(bob.sync, kGame, client)), "downloaded");
      bob.home.write("Game/Saves/slot.sav", "B1");
      ASSERT_EQ(kind_of(sync::sync_after_exit(bob.sync, kGame, client)), "uploaded");
      const std::string bobs = store.head(kGame, "default")->id;
      alice.home.write("Game/Saves/slot.sav", "A1");
      ASSERT_EQ(kind_of(sync::sync_after_exit(alice.sync, kGame, nullptr)), "queued");

      launch_with(alice, shape.after);
      shape.update(alice);
      const std::string mine = *read(alice, shape.save);
      ASSERT_EQ(kind_of(sync::sync_before_launch(alice.sync, kGame, client)), "conflict");
      const std::vector<std::string> files_before = files_in(alice);

      const SyncResult answered = resolve_conflict(alice.sync, kGame, client, answer);
      const std::string kind = kind_of(answered);
      // Nothing taken away: every file is still there.
      for (const std::string& file : files_before)
        EXPECT_TRUE(read(alice, file)) << file << " is gone after " << kind;
      // Bob's progress is in the cloud whatever the answer.
      EXPECT_EQ(in_revision(store, bobs, "slot.sav"), "B1");
      if (answer == Resolution::KeepLocal) {
        EXPECT_EQ(kind, "uploaded");
        EXPECT_EQ(in_revision(store, store.head(kGame, "default")->id, shape.entry), mine);
        EXPECT_EQ(read(alice, shape.save), mine);
      } else if (shape.cloud_fits) {
        // Brought down where the old rules had it.
        EXPECT_EQ(kind, answer == Resolution::KeepCloud ? "downloaded" : "kept-both");
        EXPECT_EQ(read(alice, shape.save), "B1");
      } else {
        // Nowhere to put it under the new rules: said so, and nothing here changed.
        EXPECT_EQ(kind, "save-rules-changed");
        EXPECT_EQ(read(alice, shape.save), mine);
        EXPECT_EQ(read(alice, "Game/Saves/slot.sav"), "A1");
        EXPECT_TRUE(alice.state().conflict);
        // "Keep both" sent this computer's save to a slot of its own before the cloud's was fetched.
        if (answer == Resolution::KeepBoth) {
          EXPECT_EQ(in_revision(store, store.revisions().back().id, shape.entry), mine);
        }
      }
    }
  }
}

// The save path moves with an upload waiting under the old one: made offline, or while cloud saves were
// off. It goes up, or the card says where it stayed; it never silently gives way to a fresh save.
TEST_F(RulesTest, ProgressWaitingUnderTheOldPathGoesUpOrIsNamed) {
  const records::CloudSaves old_path = rules("{home}/Old", "**/*.sav");
  const records::CloudSaves new_path = rules("{home}/New", "**/*.sav");
  const records::CloudSaves off{false, std::nullopt, {}};
  struct Case {
    std::string name;
    bool saves_off;   // the progress was made while cloud saves were off, rather than offline
    bool game_moves;  // the game's update moves its folder to the new path
  };
  for (const Case& c : {Case{"offline", false, false}, Case{"cloud saves off", true, false},
                        Case{"offline, folder moved", false, true}, Case{"off, folder moved", true, true}}) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    const auto client = store.client();
    Computer alice("Alice-PC", clock_);
    launch_with(alice, old_path);
    alice.home.write("Old/slot.sav", "A0");
    ASSERT_EQ(kind_of(sync::sync_after_exit(alice.sync, kGame, client)), "uploaded");
    if (c.saves_off) {
      launch_with(alice, off);
      alice.home.write("Old/slot.sav", "A1");
      ASSERT_EQ(kind_of(sync::sync_after_exit(alice.sync, kGame, client)), "disabled");
    } else {
      alice.home.write("Old/slot.sav", "A1");
      ASSERT_EQ(kind_of(sync::sync_after_exit(alice.sync, kGame, nullptr)), "queued");
    }
    launch_with(alice, new_path);
    if (c.game_moves) std::filesystem::rename(alice.home / "Old", alice.home / "New");
    const SyncResult launched = sync::sync_before_launch(alice.sync, kGame, client);
    if (c.game_moves) {
      EXPECT_EQ(kind_of(launched), "uploaded");
      EXPECT_EQ(in_revision(store, store.head(kGame, "default")->id, "slot.sav"), "A1");
      EXPECT_EQ(build_status(alice.sync, kGame)->last_error, std::nullopt);
      continue;
    }
    // The game starts over in its new folder and that save goes up; the card still names where the
    // progress is, and it is still there.
    alice.home.write("New/slot.sav", "fresh");
    (void)sync::sync_after_exit(alice.sync, kGame, client);
    EXPECT_EQ(read(alice, "Old/slot.sav"), "A1");
    const auto status = build_status(alice.sync, kGame);
    ASSERT_TRUE(status);
    const std::string old_folder = (alice.home / "Old").string();
    EXPECT_TRUE(status->last_error && status->last_error->find("\"" + old_folder + "\"") != std::string::npos)
        << status->last_error.value_or("no word on the card");
    // Once the player has taken those saves away, the card no longer speaks of them.
    std::filesystem::remove(alice.home / "Old/slot.sav");
    (void)sync::sync_before_launch(alice.sync, kGame, client);
    EXPECT_EQ(build_status(alice.sync, kGame)->last_error, std::nullopt);
  }
}

// The rules change on both computers; only one plays. The one that changed nothing is asked nothing: it
// takes the other's save, into the new folder too, as a computer that never synced would.
TEST_F(RulesTest, TheComputerThatChangedNothingTakesTheCloudSave) {
  struct Shape {
    std::string name;
    records::CloudSaves before, after;
    std::vector<std::string> synced;    // files written and synced under the old rules
    std::vector<std::string> unsynced;  // files on both the old rules don't pick
    std::string moved_from, moved_to;   // a folder the game moves on the computer that plays
    std::string save;                   // the save file played, under the new rules' folder
  };
  const std::vector<Shape> shapes{
      {"narrower",
       rules("{home}/Saves", "**/*.sav"),
       rules("{home}/Saves", "*.sav"),
       {"Saves/slot.sav", "Saves/sub/x.sav"},
       {},
       "",
       "",
       "Saves/slot.sav"},
      {"wider",
       rules("{home}/Saves", "*.sav"),
       rules("{home}/Saves", "**/*.sav"),
       {"Saves/slot.sav"},
       {"Saves/sub/extra.sav"},
       "",
       "",
       "Saves/slot.sav"},
      {"moved",
       rules("{home}/Old", "**/*.sav"),
       rules("{home}/New", "**/*.sav"),
       {"Old/slot.sav"},
       {},
       "Old",
       "New",
       "New/slot.sav"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    FakeStore store;
    const auto client = store.client();
    Computer alice("Alice-PC", clock_);
    Computer bob("Bob-PC", clock_);
    launch_with(alice, shape.before);
    launch_with(bob, shape.before);
    for (const std::string& file : shape.synced) alice.home.write(file, "0:" + file);
    ASSERT_EQ(kind_of(sync::sync_after_exit(alice.sync, kGame, client)), "uploaded");
    ASSERT_EQ(kind_of(sync::sync_before_launch(bob.sync, kGame, client)), "downloaded");
    for (const Computer* computer : {&alice, &bob})
      for (const std::string& file : shape.unsynced) computer->home.write(file, computer->sync.device_name());

    launch_with(bob, shape.after);
    if (!shape.moved_from.empty())
      std::filesystem::rename(bob.home / shape.moved_from, bob.home / shape.moved_to);
    bob.home.write(shape.save, "B1");
    ASSERT_EQ(kind_of(sync::sync_after_exit(bob.sync, kGame, client)), "uploaded");

    launch_with(alice, shape.after);
    const SyncResult launched = sync::sync_before_launch(alice.sync, kGame, client);
    EXPECT_EQ(kind_of(launched), "downloaded") << (launched ? "" : launched.error().message);
    EXPECT_EQ(read(alice, shape.save), "B1");
    EXPECT_EQ(kind_of(sync::sync_before_launch(alice.sync, kGame, client)), "up-to-date");
  }
}

}  // namespace
}  // namespace tarvel::saves
