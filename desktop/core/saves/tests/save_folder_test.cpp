// A save folder that is away (a drive not mounted, deleted, a file or a dead link in its place) or that
// went empty since a sync that had files: no sync sends it up as the newest save, and none takes a cloud
// save with no files over the player's files, without the player's word.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "computer.hpp"
#include "fake_store.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/resolve.hpp"
#include "tarvel/saves/save_folder.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::saves {
namespace {

using namespace frontend::outcome;
using test::Computer;
using test::FakeStore;
using test::kGame;
using test::kMarch5;

/// How the save folder is away or empty, and how it comes back with the files it had.
struct Shape {
  const char* name;
  std::function<void(const Computer&)> stand_in;  // what takes the folder's place once it is gone
  SaveFolder seen;                                // what the status and the syncs make of it
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"renamed away", [](const Computer&) {}, SaveFolder::Missing},
      {"deleted", [](const Computer&) {}, SaveFolder::Missing},
      {"an empty folder", [](const Computer& c) { std::filesystem::create_directory(c.root()); },
       SaveFolder::Emptied},
      {"a link to an empty folder",
       [](const Computer& c) {
         std::filesystem::create_directory(c.home / "elsewhere");
         std::filesystem::create_directory_symlink(c.home / "elsewhere", c.root());
       },
       SaveFolder::Emptied},
      {"a file", [](const Computer& c) { c.home.write("Saves", "not a folder"); }, SaveFolder::Missing},
      {"a link to nothing",
       [](const Computer& c) { std::filesystem::create_directory_symlink(c.home / "gone", c.root()); },
       SaveFolder::Missing},
  };
  return all;
}

/// Sends the folder away (kept aside, out of the save root's reach) and puts the shape's stand-in there.
void take_away(const Computer& c, const Shape& shape) {
  std::filesystem::rename(c.root(), c.home / "kept-aside");
  shape.stand_in(c);
}

/// The folder back as it was.
void bring_back(const Computer& c) {
  std::filesystem::remove_all(c.root());  // a link or a file goes, not what it pointed to
  std::filesystem::rename(c.home / "kept-aside", c.root());
}

/// The error a sync or a choice gives for the folder as it is.
errors::CommandError refusal(SaveFolder seen) {
  return seen == SaveFolder::Missing ? save_folder_missing() : save_folder_emptied();
}

/// What the card is told of the folder.
std::optional<SaveFolder> card(const Computer& c) {
  auto status = build_status(c.sync, kGame);
  if (!status) return std::nullopt;
  return status->local_folder;
}

std::string show(const SyncResult& result) {
  if (!result) return "error " + result.error().code + ": " + result.error().message;
  return frontend::play_event_json(frontend::SavesEvent{kGame, SyncPhase::Queue, *result, std::nullopt});
}

class SaveFolderTest : public ::testing::Test {
 protected:
  SaveFolderTest() { clock_.set_now_ms(kMarch5); }
  testing::FakeClock clock_;
};

/// Each sync that may send saves up, run on one computer whose save folder went away.
struct Sync {
  const char* name;
  std::function<SyncResult(const Computer&, const OnlineClient&)> run;
};

const std::vector<Sync>& syncs() {
  static const std::vector<Sync> all = {
      {"after a game ends",
       [](const Computer& c, const OnlineClient& client) {
         return sync::sync_after_exit(c.sync, kGame, client);
       }},
      {"the launch's check",
       [](const Computer& c, const OnlineClient& client) {
         return sync::sync_before_launch(c.sync, kGame, client);
       }},
      {"the background pass",
       [](const Computer& c, const OnlineClient& client) -> SyncResult {
         auto results = sync::retry_queued(c.sync, client);
         if (results.size() != 1) return std::unexpected(errors::CommandError::from_texts("test", "no run"));
         return results[0].second;
       }},
  };
  return all;
}

TEST_F(SaveFolderTest, AFolderAwayOrEmptiedIsNeverSentUpAndSyncsAgainOnceBack) {
  for (const Shape& shape : shapes()) {
    for (const Sync& run : syncs()) {
      SCOPED_TRACE(std::string(shape.name) + ", " + run.name);
      // Each case on its own: a failing one doesn't hide the rest.
      [&] {
        FakeStore store;
        const auto client = store.client();
        Computer bob("Bob-PC", clock_);
        bob.write("B1");
        bob.write("B1 extra", "slot2.sav");
        ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
        // The background pass runs only over a save waiting to go up: one played while offline.
        bob.write("B2");
        ASSERT_EQ(sync::sync_after_exit(bob.sync, kGame, nullptr), SyncResult(Queued{}));
        const records::SaveRevision head = *store.head(kGame, "default");
        const SyncState before = bob.state();

        take_away(bob, shape);
        const SyncResult away = run.run(bob, client);
        EXPECT_EQ(store.head(kGame, "default"), head) << show(away);
        EXPECT_EQ(store.revisions().size(), 1U);
        EXPECT_EQ(away, SyncResult(std::unexpected(refusal(shape.seen)))) << show(away);
        EXPECT_EQ(card(bob), shape.seen);
        const SyncState after = bob.state();
        EXPECT_EQ(after.base_revision_id, before.base_revision_id);
        EXPECT_EQ(after.synced_fingerprint, before.synced_fingerprint);
        EXPECT_EQ(after.queued_at, before.queued_at) << "the waiting save stays waiting";

        bring_back(bob);
        EXPECT_EQ(card(bob), SaveFolder::Present);
        const SyncResult back = run.run(bob, client);
        ASSERT_TRUE(back) << show(back);
        EXPECT_TRUE(std::holds_alternative<Uploaded>(*back)) << show(back);
        const auto new_head = store.head(kGame, "default");
        ASSERT_TRUE(new_head);
        EXPECT_EQ(new_head->parent_id, head.id);
        EXPECT_EQ(bob.save(), "B2");
      }();
    }
  }
}

// "Keep this computer's" acts on the saves the dialog showed: with the folder away since, or empty where
// the dialog showed files, the choice is refused and the cloud's save stays; once back, it goes up.
TEST_F(SaveFolderTest, KeepThisComputersAfterTheFolderWentAwaySendsNothing) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    [&] {
      FakeStore store;
      const auto client = store.client();
      Computer alice("Alice-PC", clock_);
      Computer bob("Bob-PC", clock_);
      bob.write("B1");
      ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
      // A computer whose game never made its folder takes the cloud's save into a new one.
      EXPECT_EQ(card(alice), SaveFolder::Present);
      ASSERT_TRUE(sync::sync_before_launch(alice.sync, kGame, client));
      ASSERT_EQ(alice.save(), "B1");
      alice.write("A2");
      ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client));
      bob.write("B2 kept here");
      const SyncResult found = sync::sync_before_launch(bob.sync, kGame, client);
      ASSERT_TRUE(found && std::holds_alternative<Conflict>(*found)) << show(found);
      const records::SaveRevision head = *store.head(kGame, "default");

      take_away(bob, shape);
      const SyncResult chosen = resolve_conflict(bob.sync, kGame, client, Resolution::KeepLocal);
      EXPECT_EQ(store.head(kGame, "default"), head) << show(chosen);
      EXPECT_EQ(chosen, SyncResult(std::unexpected(refusal(shape.seen)))) << show(chosen);
      EXPECT_EQ(bob.state().conflict, std::get<Conflict>(*found).conflict) << "the question stays as asked";

      bring_back(bob);
      const SyncResult again = resolve_conflict(bob.sync, kGame, client, Resolution::KeepLocal);
      ASSERT_TRUE(again && std::holds_alternative<Uploaded>(*again)) << show(again);
      const auto kept = unpack_saves(store.archive(store.head(kGame, "default")->id), {}, {});
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, (std::vector<UnpackedSaveFile>{{"slot.sav", "B2 kept here"}}));
    }();
  }
}

// Saves that changed otherwise since the dialog showed them are shown again to choose on, for each
// choice; nothing goes up or down on the choice made before.
TEST_F(SaveFolderTest, AChoiceOnSavesThatChangedSinceTheyWereShownIsAskedAgain) {
  for (const Resolution resolution : {Resolution::KeepLocal, Resolution::KeepCloud, Resolution::KeepBoth}) {
    SCOPED_TRACE(static_cast<int>(resolution));
    [&] {
      FakeStore store;
      const auto client = store.client();
      Computer bob("Bob-PC", clock_);
      bob.write("B1");
      ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
      testing::TempDir alice;
      alice.write("slot.sav", "A2");
      store.seed(kGame, "default", *pack_saves(*scan_save_folder(alice.path(), {}, {})), "Alice-PC");
      bob.write("B2");
      const SyncResult found = sync::sync_before_launch(bob.sync, kGame, client);
      ASSERT_TRUE(found && std::holds_alternative<Conflict>(*found)) << show(found);
      const std::size_t revisions = store.revisions().size();

      bob.write("B2 and more since");
      const SyncResult chosen = resolve_conflict(bob.sync, kGame, client, resolution);
      ASSERT_TRUE(chosen && std::holds_alternative<Conflict>(*chosen)) << show(chosen);
      const SaveConflictInfo& shown = std::get<Conflict>(*chosen).conflict;
      EXPECT_EQ(shown.local.size, std::string("B2 and more since").size());
      EXPECT_EQ(shown.cloud_head, std::get<Conflict>(*found).conflict.cloud_head);
      EXPECT_EQ(bob.state().conflict, shown);
      EXPECT_EQ(store.revisions().size(), revisions);
      EXPECT_EQ(bob.save(), "B2 and more since");

      // Chosen on what is shown now, it goes ahead.
      const SyncResult again = resolve_conflict(bob.sync, kGame, client, resolution);
      ASSERT_TRUE(again) << show(again);
      EXPECT_FALSE(std::holds_alternative<Conflict>(*again)) << show(again);
    }();
  }
}

// A cloud save that holds none of the files this computer keeps (another computer's empty folder, sent
// up by a launcher before this fix) never replaces a save that had files and did not change since its
// last sync: the player is asked, as for a conflict, and the files stay.
TEST_F(SaveFolderTest, ACloudSaveWithNoFilesIsAskedAboutNotTaken) {
  const std::vector<std::pair<const char*, std::vector<UnpackedSaveFile>>> heads = {
      {"no files at all", {}},
      {"only files this computer doesn't keep", {{"notes.txt", "n"}}},
  };
  for (const auto& [name, files] : heads) {
    SCOPED_TRACE(name);
    [&] {
      FakeStore store;
      const auto client = store.client();
      Computer bob("Bob-PC", clock_);
      bob.write("B1");
      ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));

      testing::TempDir other;
      for (const auto& file : files) other.write(file.name, file.bytes);
      const auto scan = scan_save_folder(other.path(), {}, {});
      ASSERT_TRUE(scan);
      const records::SaveRevision empty = store.seed(kGame, "default", *pack_saves(*scan), "Alice-PC");

      const SyncResult result = sync::sync_before_launch(bob.sync, kGame, client);
      ASSERT_TRUE(result) << show(result);
      ASSERT_TRUE(std::holds_alternative<Conflict>(*result)) << show(result);
      EXPECT_EQ(std::get<Conflict>(*result).conflict.cloud_head, empty);
      EXPECT_EQ(bob.save(), "B1");
      EXPECT_EQ(bob.state().conflict, std::get<Conflict>(*result).conflict);

      // The player's word: keeping this computer's puts the files back in the cloud.
      const SyncResult kept = resolve_conflict(bob.sync, kGame, client, Resolution::KeepLocal);
      ASSERT_TRUE(kept && std::holds_alternative<Uploaded>(*kept)) << show(kept);
      EXPECT_EQ(bob.save(), "B1");
    }();
  }
}

// A game started while its save folder was away makes a fresh save at the same path, in a folder that
// stands in for the real one. That save never goes up over the real progress without the player's word:
// it is asked about as a conflict; once the real folder is back with its files, the syncs go on as before.
TEST_F(SaveFolderTest, AFreshSaveInAStandInFolderIsAskedAboutNotSentUp) {
  const std::vector<std::pair<const char*, std::function<SyncResult(const Computer&, const OnlineClient&)>>>
      ends = {
          {"after the game ends",
           [](const Computer& c, const OnlineClient& client) {
             return sync::sync_after_exit(c.sync, kGame, client);
           }},
          {"the background pass after an offline end",
           [](const Computer& c, const OnlineClient& client) -> SyncResult {
             if (auto queued = sync::sync_after_exit(c.sync, kGame, nullptr); queued != SyncResult(Queued{}))
               return queued;
             auto results = sync::retry_queued(c.sync, client);
             if (results.size() != 1)
               return std::unexpected(errors::CommandError::from_texts("test", "no run"));
             return results[0].second;
           }},
      };
  // The shapes a game can write a save into: renamed away, deleted, an empty folder, a link to one.
  for (const Shape& shape : std::span(shapes()).first(4)) {
    for (const auto& [end_name, end] : ends) {
      SCOPED_TRACE(std::string(shape.name) + ", " + end_name);
      [&] {
        FakeStore store;
        const auto client = store.client();
        Computer bob("Bob-PC", clock_);
        bob.write("B1");
        bob.write("B1 extra", "slot2.sav");
        ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
        const records::SaveRevision head = *store.head(kGame, "default");

        take_away(bob, shape);
        const SyncResult check = sync::sync_before_launch(bob.sync, kGame, client);
        ASSERT_EQ(check, SyncResult(std::unexpected(refusal(shape.seen)))) << show(check);
        bob.write("fresh start");  // the game, started anyway, makes a new save

        const SyncResult ended = end(bob, client);
        EXPECT_EQ(store.head(kGame, "default"), head) << show(ended);
        EXPECT_EQ(store.revisions().size(), 1U);
        ASSERT_TRUE(ended && std::holds_alternative<Conflict>(*ended)) << show(ended);
        const SaveConflictInfo& asked = std::get<Conflict>(*ended).conflict;
        EXPECT_EQ(asked.cloud_head, head);
        EXPECT_EQ(asked.local.size, std::string("fresh start").size());
        EXPECT_EQ(bob.state().conflict, asked);
        // Asked again, not sent, by the syncs that follow while it stands.
        EXPECT_EQ(sync::sync_after_exit(bob.sync, kGame, client), SyncResult(Conflict{asked}));
        EXPECT_EQ(store.head(kGame, "default"), head);

        bring_back(bob);
        const SyncResult back = sync::sync_before_launch(bob.sync, kGame, client);
        EXPECT_EQ(back, SyncResult(UpToDate{})) << show(back);
        EXPECT_FALSE(bob.state().conflict);
        EXPECT_EQ(bob.save(), "B1");
        bob.write("B2");
        const SyncResult played = sync::sync_after_exit(bob.sync, kGame, client);
        ASSERT_TRUE(played && std::holds_alternative<Uploaded>(*played)) << show(played);
        EXPECT_EQ(store.head(kGame, "default")->parent_id, head.id);
      }();
    }
  }
}

// The player's word settles it: keeping the stand-in's save sends it up, and later plays sync as any do.
TEST_F(SaveFolderTest, KeepingTheStandInsSaveSendsItUpAndSyncsGoOnAsBefore) {
  FakeStore store;
  const auto client = store.client();
  Computer bob("Bob-PC", clock_);
  bob.write("B1");
  ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
  take_away(bob, shapes()[0]);
  ASSERT_FALSE(sync::sync_before_launch(bob.sync, kGame, client));
  bob.write("fresh start");
  const SyncResult ended = sync::sync_after_exit(bob.sync, kGame, client);
  ASSERT_TRUE(ended && std::holds_alternative<Conflict>(*ended)) << show(ended);

  const SyncResult kept = resolve_conflict(bob.sync, kGame, client, Resolution::KeepLocal);
  ASSERT_TRUE(kept && std::holds_alternative<Uploaded>(*kept)) << show(kept);
  bob.write("fresh, played on");
  const SyncResult played = sync::sync_after_exit(bob.sync, kGame, client);
  ASSERT_TRUE(played && std::holds_alternative<Uploaded>(*played)) << show(played);
  const auto sent = unpack_saves(store.archive(store.head(kGame, "default")->id), {}, {});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (std::vector<UnpackedSaveFile>{{"slot.sav", "fresh, played on"}}));
}

// The drive goes away while the game runs and the game makes a fresh folder at the path: no sync saw the
// folder missing, yet the folder is not the one synced (it lacks that one's mark), so its save is asked
// about, never sent as the newest. Kept the cloud's, the fresh folder takes the head; the real folder
// back with its older save is asked about too, never sent over the newer one.
TEST_F(SaveFolderTest, AStandInMadeDuringPlayIsAskedAboutAndTheOlderFolderBackIsNeverSentOverTheNewer) {
  // Alone: the fresh save would go up as the newest.
  {
    FakeStore store;
    const auto client = store.client();
    Computer bob("Bob-PC", clock_);
    bob.write("B1");
    ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
    const records::SaveRevision head = *store.head(kGame, "default");
    std::filesystem::rename(bob.root(), bob.home / "kept-aside");
    bob.write("fresh start");
    const SyncResult ended = sync::sync_after_exit(bob.sync, kGame, client);
    ASSERT_TRUE(ended && std::holds_alternative<Conflict>(*ended)) << show(ended);
    EXPECT_EQ(store.head(kGame, "default"), head);
    bring_back(bob);
    EXPECT_EQ(sync::sync_before_launch(bob.sync, kGame, client), SyncResult(UpToDate{}));
  }
  // With the slot moved on by another computer, the player keeps the cloud's save.
  FakeStore store;
  const auto client = store.client();
  Computer bob("Bob-PC", clock_);
  bob.write("B1");
  ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
  testing::TempDir elsewhere;
  elsewhere.write("slot.sav", "B2 from the laptop");
  const auto laptop = scan_save_folder(elsewhere.path(), {}, {});
  ASSERT_TRUE(laptop);
  const records::SaveRevision newer = store.seed(kGame, "default", *pack_saves(*laptop), "Laptop");

  std::filesystem::rename(bob.root(), bob.home / "kept-aside");
  bob.write("fresh start");
  const SyncResult ended = sync::sync_after_exit(bob.sync, kGame, client);
  ASSERT_TRUE(ended && std::holds_alternative<Conflict>(*ended)) << show(ended);
  const SyncResult kept = resolve_conflict(bob.sync, kGame, client, Resolution::KeepCloud);
  ASSERT_TRUE(kept && std::holds_alternative<Downloaded>(*kept)) << show(kept);
  EXPECT_EQ(bob.save(), "B2 from the laptop");

  // The drive back, with the save of before the laptop's.
  bring_back(bob);
  ASSERT_EQ(bob.save(), "B1");
  for (const Sync& run : syncs()) {
    SCOPED_TRACE(run.name);
    const SyncResult again = run.run(bob, client);
    EXPECT_FALSE(again && std::holds_alternative<Uploaded>(*again)) << show(again);
    EXPECT_EQ(store.head(kGame, "default"), newer);
  }
  EXPECT_EQ(store.revisions().size(), 2U);
  EXPECT_EQ(bob.save(), "B1") << "the older save was replaced unasked";
}

// A conflict was stored while an upload of this computer was pending; that upload landed (its answer lost)
// and the drive then went away while the game made a fresh folder. The launch's sync settles on the
// landed upload, and the stand-in's save is still asked about, never sent up as the newest.
TEST_F(SaveFolderTest, AStandInIsNotSentWhenAStoredConflictSettlesOnALandedUpload) {
  FakeStore store;
  const auto client = store.client();
  Computer bob("Bob-PC", clock_);
  bob.write("B1");
  ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
  const records::SaveRevision base = *store.head(kGame, "default");

  // B2's upload landed as the head, its answer lost; a conflict was stored meanwhile.
  bob.write("B2");
  const auto scan = scan_save_folder(bob.root(), {}, {});
  ASSERT_TRUE(scan);
  const std::string archive = *pack_saves(*scan, PackFor::Upload);
  const records::SaveRevision landed = store.seed(kGame, "default", archive, "Bob-PC");
  SyncState state = bob.state();
  state.pending_uploads = std::vector<PendingUpload>{
      {base.id, sha256_hex(archive), archive.size(), scan->fingerprint, std::nullopt}};
  state.conflict = sync::conflict_info(bob.sync, "default", *scan, base);
  ASSERT_TRUE(sync::store_sync_state(bob.sync, kGame, state));

  std::filesystem::rename(bob.root(), bob.home / "kept-aside");
  bob.write("fresh start");
  const SyncResult launch = sync::sync_before_launch(bob.sync, kGame, client);
  EXPECT_EQ(store.head(kGame, "default"), landed) << show(launch);
  EXPECT_EQ(store.revisions().size(), 2U);
  EXPECT_TRUE(launch && std::holds_alternative<Conflict>(*launch)) << show(launch);
  EXPECT_EQ(bob.state().base_revision_id, landed.id);

  // The real folder back, with the files that landed: nothing is left to ask.
  bring_back(bob);
  EXPECT_EQ(sync::sync_before_launch(bob.sync, kGame, client), SyncResult(UpToDate{}));
  EXPECT_FALSE(bob.state().conflict);
  EXPECT_EQ(bob.save(), "B2");
}

}  // namespace
}  // namespace tarvel::saves
