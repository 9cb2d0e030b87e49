/*
 * Checks the state kept for each game in saves/game.json under the play folder, and what is worked
 * out from it: the queue, the status and the record of a conflict. Tests store a state or write
 * the file by hand, then load it or ask for a result, all in temporary folders and on a fake
 * clock. Loading reports no error: a missing or damaged file gives the default state. It is the
 * next store that moves a damaged file aside, so its bytes outlive the load that gave up on them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quiet_clock.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/sync.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::saves {
namespace {

// The cloud's side of the conflicts below: revision rev-2 on top of rev-1, 42 bytes from Alice-PC.
// The last test expects these very values.
records::SaveRevision head() {
  return {"rev-2", "default", "rev-1", std::string(64, 'a'), 42, "Alice-PC", "2024-03-01T08:00:00.000Z"};
}

class SyncStateTest : public ::testing::Test {
 protected:
  SyncStateTest()
      : sync_(play_.path(), SaveRootFolders{home_.path(), home_ / "Documents", RootStyle::Linux}, "Bob's PC",
              std::make_shared<testing::FakeClockView>(clock_), true) {
    sync_.set_quiet(std::make_shared<test::SteppingQuietClock>());
  }

  // Only builds the state; a test has to store it before the status can see it.
  SyncState with_rules() {
    SyncState state;
    state.rules = records::CloudSaves{true, std::nullopt, {{"linux-x64", {"{home}/Saves", {"*.sav"}, {}}}}};
    state.platform = "linux-x64";
    return state;
  }

  // The clock and both folders stand before sync_, which is built from them and must be destroyed
  // first.
  testing::FakeClock clock_;
  testing::TempDir play_;
  testing::TempDir home_;
  SaveSync sync_;
};

TEST_F(SyncStateTest, AStoredStateWritesEveryKeyInOrder) {
  EXPECT_EQ(sync::sync_state_path(play_.path(), "game"), play_ / "saves/game.json");
  EXPECT_EQ(sync::load_sync_state(sync_, "game"), SyncState{});
  // The unknown key is accepted when read and gone once the state is stored again.
  play_.write("saves/game.json", R"({"slot":"x","unknown":[1,{"a":2}]})");
  const SyncState read = sync::load_sync_state(sync_, "game");
  EXPECT_EQ(read.slot, "x");
  ASSERT_TRUE(sync::store_sync_state(sync_, "game", read));
  // These nine keys are written even when null. Others, such as queuedFor and account, are left
  // out while they have no value.
  EXPECT_EQ(play_.read("saves/game.json"),
            "{\n  \"slot\": \"x\",\n  \"baseRevisionId\": null,\n  \"syncedFingerprint\": null,\n"
            "  \"syncedAt\": null,\n  \"rules\": null,\n  \"platform\": null,\n  \"queuedAt\": null,\n"
            "  \"conflict\": null,\n  \"lastError\": null\n}");
}

TEST_F(SyncStateTest, AFullStateComesBackAsItWasStored) {
  SyncState state = with_rules();
  state.rules->unity = records::UnityNames{"Studio", "Game"};
  state.base_revision_id = "rev-1";
  state.synced_fingerprint = std::string(64, 'f');
  state.synced_at = "2024-03-01T08:00:00.000Z";
  state.queued_at = "2024-03-02T08:00:00.000Z";
  state.conflict = sync::conflict_info(sync_, "default", LocalSaveScan{}, head());
  state.last_error = "The save couldn't be uploaded (storage answered 503).";
  ASSERT_TRUE(sync::store_sync_state(sync_, "game", state));
  EXPECT_EQ(sync::load_sync_state(sync_, "game"), state);
  // The positional form is read too, trailing values left off.
  play_.write("saves/game.json", R"(["y", "rev-9"])");
  // The array's values go to the keys in the order they are written: "y" to slot, "rev-9" to
  // baseRevisionId.
  SyncState positional;
  positional.slot = "y";
  positional.base_revision_id = "rev-9";
  EXPECT_EQ(sync::load_sync_state(sync_, "game"), positional);
}

TEST_F(SyncStateTest, DamagedFilesReadAsTheDefaultState) {
  SyncState stored;
  stored.conflict = sync::conflict_info(sync_, "default", LocalSaveScan{}, head());
  std::string no_head = json::to_compact_text(stored);
  // Cuts from the comma before cloudHead through the first of the two braces after it, which
  // closes the head itself. The second brace stays to close the conflict, so the text is still
  // good JSON and only lacks a key.
  no_head.erase(no_head.find(",\"cloudHead\""),
                no_head.find("}}", no_head.find("cloudHead")) + 1 - no_head.find(",\"cloudHead\""));
  ASSERT_EQ(no_head.find("cloudHead"), std::string::npos) << no_head;
  // One bad part costs the whole file: a doubled key, a null slot, text after the end, or a
  // conflict or rules with keys missing. No slot "x" is rescued from any of them.
  for (const std::string& text :
       {std::string(R"({"slot":"x","slot":"y"})"), std::string(R"({"slot":null})"), std::string("not json"),
        std::string(R"({"slot":"x"} trailing)"), no_head, std::string(R"({"rules":{"enabled":true}})")}) {
    play_.write("saves/game.json", text);
    EXPECT_EQ(sync::load_sync_state(sync_, "game"), SyncState{}) << text;
  }
  // A folder where the file should be reads as the default too.
  play_.make_dir("saves/folder.json");
  EXPECT_EQ(sync::load_sync_state(sync_, "folder"), SyncState{});
}

TEST_F(SyncStateTest, TheNextStoreKeepsADamagedFileAside) {
  const std::string damaged = R"({"slot":"x","slot":"y"})";
  play_.write("saves/game.json", damaged);
  // Takes the name the damaged file would be given. The store must not overwrite it, so it moves
  // on to the next millisecond's name.
  play_.write("saves/game.json.bad-" + std::to_string(clock_.now_ms()), "an older one");
  ASSERT_TRUE(sync::store_sync_state(sync_, "game", SyncState{}));
  EXPECT_EQ(play_.read("saves/game.json.bad-" + std::to_string(clock_.now_ms())), "an older one");
  EXPECT_EQ(play_.read("saves/game.json.bad-" + std::to_string(clock_.now_ms() + 1)), damaged);
  // A readable file is simply replaced.
  ASSERT_TRUE(sync::store_sync_state(sync_, "game", SyncState{}));
  // The clock has not moved, so a second copy put aside would have had this name.
  EXPECT_FALSE(play_.exists("saves/game.json.bad-" + std::to_string(clock_.now_ms() + 2)));
}

TEST_F(SyncStateTest, AStoreThatCannotWriteIsAnIoError) {
  // A plain file in the folder's place stops the write even for root, which a read-only folder
  // might not.
  play_.write("saves", "a file where the folder goes");
  auto stored = sync::store_sync_state(sync_, "game", SyncState{});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, "io");
}

TEST_F(SyncStateTest, QueuedGamesAreTheValidSlugsWithAQueuedMark) {
  EXPECT_TRUE(sync::queued_games(sync_).empty());
  const std::string queued = R"({"queuedAt":"2024-03-01T08:00:00.000Z"})";
  play_.write("saves/b.json", queued);
  play_.write("saves/a.json", queued);
  play_.write("saves/c.json", R"({"slot":"default"})");
  // An upper-case slug, an upper-case extension, another file type and an empty slug are all
  // passed over. The answer is sorted, though b was written first.
  play_.write("saves/Bad.json", queued);
  play_.write("saves/x.JSON", queued);
  play_.write("saves/notes.txt", queued);
  play_.write("saves/.json", queued);
  EXPECT_EQ(sync::queued_games(sync_), (std::vector<std::string>{"a", "b"}));
}

// A waiting save is its player's, else the account of the game's last sync; one that names nobody (an
// older file) is anyone's.
TEST_F(SyncStateTest, QueuedGamesForAnAccountLeaveAnotherAccountsSaves) {
  const std::string at = R"("queuedAt":"2024-03-01T08:00:00.000Z")";
  play_.write("saves/mine.json", "{" + at + R"(,"queuedFor":"alice"})");
  play_.write("saves/synced.json", "{" + at + R"(,"account":"alice"})");
  play_.write("saves/old.json", "{" + at + "}");
  // queuedFor outweighs account: this save waits for bob although alice synced last.
  play_.write("saves/bobs.json", "{" + at + R"(,"queuedFor":"bob","account":"alice"})");
  using List = std::vector<std::string>;
  EXPECT_EQ(sync::queued_games(sync_, "alice"), (List{"mine", "old", "synced"}));
  EXPECT_EQ(sync::queued_games(sync_, "bob"), (List{"bobs", "old"}));
  // An empty account gets only the saves that name nobody, while leaving the account out gets them
  // all.
  EXPECT_EQ(sync::queued_games(sync_, ""), (List{"old"}));
  EXPECT_EQ(sync::queued_games(sync_), (List{"bobs", "mine", "old", "synced"}));
}

// Before a launch has stored the rules the status says so, for the page to tell "not known yet" from
// "off".
TEST_F(SyncStateTest, StatusOfAGameWithoutRulesIsNotEnabled) {
  // These bytes are no real archive, yet the backup counts: the status does not need it to unpack.
  play_.write("backups/game/0000000001000-before-download.zip", "zip");
  auto status = build_status(sync_, "game");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->enabled);
  EXPECT_EQ(status->root, std::nullopt);
  EXPECT_EQ(status->slot, "default");
  EXPECT_EQ(status->backups, 1U);
  EXPECT_EQ(status->rules_known, false);
  EXPECT_EQ(json::to_compact_text(*status),
            R"({"enabled":false,"root":null,"slot":"default","baseRevisionId":null,"syncedAt":null,)"
            R"("localChanged":false,"localFiles":0,"localSize":0,"localModifiedAt":null,"queuedAt":null,)"
            R"("conflict":null,"lastError":null,"backups":1,"localFolder":null,"rulesKnown":false})");
}

TEST_F(SyncStateTest, StatusComparesTheScanWithTheStoredFingerprint) {
  ASSERT_TRUE(sync::store_sync_state(sync_, "game", with_rules()));
  auto status = build_status(sync_, "game");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->rules_known, true);
  EXPECT_EQ(status->root, (home_ / "Saves").string());
  EXPECT_FALSE(status->local_changed);  // no files, never synced
  EXPECT_EQ(status->local_modified_at, std::nullopt);

  home_.write("Saves/a.sav", "abc");
  home_.write("Saves/b.sav", "de");
  // Outside the *.sav rule, so the status has two files of 3 + 2 = 5 bytes.
  home_.write("Saves/notes.txt", "not picked");
  status = build_status(sync_, "game");
  EXPECT_TRUE(status->local_changed);  // files, never synced
  EXPECT_EQ(status->local_files, 2U);
  EXPECT_EQ(status->local_size, 5U);
  ASSERT_TRUE(status->local_modified_at);

  SyncState synced = with_rules();
  // Scanned with the pattern the rules use; taking in notes.txt as well would mean a different set
  // of files from the one the status scans.
  synced.synced_fingerprint =
      scan_save_folder(home_ / "Saves", std::vector<std::string>{"*.sav"}, {})->fingerprint;
  ASSERT_TRUE(sync::store_sync_state(sync_, "game", synced));
  EXPECT_FALSE(build_status(sync_, "game")->local_changed);
  std::filesystem::remove(home_ / "Saves/a.sav");
  std::filesystem::remove(home_ / "Saves/b.sav");
  EXPECT_TRUE(build_status(sync_, "game")->local_changed);  // all deleted is a change too

  SyncState broken = with_rules();
  // A placeholder that isn't known makes the status an error, not a game with saves turned off.
  broken.rules->platforms["linux-x64"].root = "{nope}/x";
  ASSERT_TRUE(sync::store_sync_state(sync_, "game", broken));
  EXPECT_EQ(build_status(sync_, "game").error().code, "save-root-invalid");
}

TEST_F(SyncStateTest, TheConflictRecordTakesBothSides) {
  clock_.set_now_ms(1709632800000);
  SaveConflictInfo empty = sync::conflict_info(sync_, "default", LocalSaveScan{}, head());
  // With no files there is no modified time, and the local side never names a revision.
  EXPECT_EQ(empty.local, (SaveSide{std::nullopt, "Bob's PC", 0, std::nullopt}));
  EXPECT_EQ(empty.cloud, (SaveSide{"2024-03-01T08:00:00.000Z", "Alice-PC", 42, "rev-2"}));
  EXPECT_EQ(empty.detected_at, "2024-03-05T10:00:00.000Z");
  EXPECT_EQ(empty.cloud_head, head());

  // The local side adds up the sizes, 3 + 4 = 7, and takes the newest time, 5000 ms, which is five
  // seconds past the epoch.
  const LocalSaveScan scan{"/x", {{"a", 3, 1000}, {"b", 4, 5000}}, ""};
  const SaveConflictInfo local = sync::conflict_info(sync_, "slot-2", scan, head());
  EXPECT_EQ(local.slot, "slot-2");
  EXPECT_EQ(local.local, (SaveSide{"1970-01-01T00:00:05.000Z", "Bob's PC", 7, std::nullopt}));
}

}  // namespace
}  // namespace tarvel::saves
