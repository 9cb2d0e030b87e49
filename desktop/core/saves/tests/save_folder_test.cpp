// A save folder that is away (a drive not mounted, deleted, a file or a dead link in its place) or that
// went empty since a sync that had files: no sync sends it up as the newest save, and none takes a cloud
// save with no files over the player's files, without the player's word.

#include <stdlib.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/zip.hpp"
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

/// A folder on another file system than the tests' own folders: a drive of its own. None where the
/// machine has no other one to write to.
class OtherDisk {
 public:
  static std::unique_ptr<OtherDisk> near(const std::filesystem::path& here) {
    std::string made = "/dev/shm/tarvel-disk-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) return nullptr;
    auto disk = std::unique_ptr<OtherDisk>(new OtherDisk(made));
    const auto ours = folder_identity(here);
    const auto its = folder_identity(disk->path_);
    if (!ours || !its || same_file_system(*ours, *its)) return nullptr;
    return disk;
  }
  ~OtherDisk() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OtherDisk(const OtherDisk&) = delete;
  OtherDisk& operator=(const OtherDisk&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit OtherDisk(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

/// The drive that held the save folder is away and the game, started anyway, makes a fresh folder at
/// its path: on the disk the path now leads to, another one.
void drive_away_and_fresh_folder(const Computer& c, const OtherDisk& disk) {
  std::filesystem::rename(c.root(), c.home / "kept-aside");
  std::filesystem::create_directory(disk.path() / "Saves");
  std::filesystem::create_directory_symlink(disk.path() / "Saves", c.root());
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
// folder missing, yet the folder is not the one synced (it sits on another file system), so its save is
// asked about, never sent as the newest. Kept the cloud's, the fresh folder takes the head; the real
// folder back with its older save is asked about too, never sent over the newer one.
TEST_F(SaveFolderTest, AStandInMadeDuringPlayIsAskedAboutAndTheOlderFolderBackIsNeverSentOverTheNewer) {
  // Alone: the fresh save would go up as the newest.
  {
    FakeStore store;
    const auto client = store.client();
    Computer bob("Bob-PC", clock_);
    const auto disk = OtherDisk::near(bob.home.path());
    if (!disk) GTEST_SKIP() << "no second file system to write to";
    bob.write("B1");
    ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
    const records::SaveRevision head = *store.head(kGame, "default");
    drive_away_and_fresh_folder(bob, *disk);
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

  const auto disk = OtherDisk::near(bob.home.path());
  ASSERT_TRUE(disk);
  drive_away_and_fresh_folder(bob, *disk);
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

  const auto disk = OtherDisk::near(bob.home.path());
  if (!disk) GTEST_SKIP() << "no second file system to write to";
  drive_away_and_fresh_folder(bob, *disk);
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

// Many games write a save by deleting their folder and making it again, or by emptying it first; the
// folder is the same one to the player, so each play goes up with no question, a mark that older
// versions left in it gone along with the rest.
TEST_F(SaveFolderTest, AGameThatMakesItsFolderAgainOrEmptiesItIsSentUpUnasked) {
  struct Way {
    const char* name;
    int plays;
    std::function<void(const Computer&)> save;
  };
  const std::vector<Way> ways = {
      {"deleted and made again", 3,
       [](const Computer& c) {
         std::filesystem::remove_all(c.root());
         std::filesystem::create_directory(c.root());
       }},
      {"every entry removed, hidden ones too", 2,
       [](const Computer& c) {
         for (const auto& entry : std::filesystem::directory_iterator(c.root()))
           std::filesystem::remove_all(entry.path());
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    FakeStore store;
    const auto client = store.client();
    Computer bob("Bob-PC", clock_);
    bob.write("B0");
    bob.home.write("Saves/.tarvel-folder-game", "0123456789abcdef0123456789abcdef");  // an older version's
    const SyncResult first = sync::sync_after_exit(bob.sync, kGame, client);
    ASSERT_TRUE(first && std::holds_alternative<Uploaded>(*first)) << show(first);
    for (int play = 1; play <= way.plays; ++play) {
      SCOPED_TRACE(play);
      EXPECT_EQ(sync::sync_before_launch(bob.sync, kGame, client), SyncResult(UpToDate{}));
      const records::SaveRevision before = *store.head(kGame, "default");
      way.save(bob);
      // Appended, not summed: GCC 12 at -O3 warns falsely (-Wrestrict) where a sum inserts at the front.
      std::string save = "B";
      save += std::to_string(play);
      bob.write(save);
      const SyncResult ended = sync::sync_after_exit(bob.sync, kGame, client);
      ASSERT_TRUE(ended && std::holds_alternative<Uploaded>(*ended)) << show(ended);
      const records::SaveRevision head = *store.head(kGame, "default");
      EXPECT_EQ(head.parent_id, before.id);
      EXPECT_EQ(unpack_saves(store.archive(head.id), {}, {})->at(0),
                (UnpackedSaveFile{"slot.sav", std::string("B").append(std::to_string(play))}));
      EXPECT_FALSE(bob.state().conflict);
      EXPECT_FALSE(bob.state().folder_away_at);
    }
  }
}

// The drive holding the save folder was away when the game's end was synced, and came back as it was
// (the same disk, the same folder): the play's save is the player's and goes up unasked, on whichever
// sync looks next, and so do the plays after.
TEST_F(SaveFolderTest, AFolderAwayAtTheGamesEndAndBackAsItWasIsSentUpUnasked) {
  for (const Sync& run : syncs()) {
    SCOPED_TRACE(run.name);
    [&] {
      FakeStore store;
      const auto client = store.client();
      Computer bob("Bob-PC", clock_);
      bob.write("B1");
      ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
      const records::SaveRevision head = *store.head(kGame, "default");
      bob.write("B2");
      take_away(bob, shapes()[0]);
      ASSERT_EQ(sync::sync_after_exit(bob.sync, kGame, client),
                SyncResult(std::unexpected(save_folder_missing())));
      ASSERT_TRUE(bob.state().queued_at);

      bring_back(bob);
      const SyncResult back = run.run(bob, client);
      ASSERT_TRUE(back && std::holds_alternative<Uploaded>(*back)) << show(back);
      EXPECT_EQ(store.head(kGame, "default")->parent_id, head.id);
      EXPECT_EQ(unpack_saves(store.archive(store.head(kGame, "default")->id), {}, {})->at(0),
                (UnpackedSaveFile{"slot.sav", "B2"}));
      EXPECT_FALSE(bob.state().conflict);
      EXPECT_FALSE(bob.state().folder_away_at);
      bob.write("B3");
      const SyncResult later = sync::sync_after_exit(bob.sync, kGame, client);
      EXPECT_TRUE(later && std::holds_alternative<Uploaded>(*later)) << show(later);
    }();
  }
}

/// Sets the file's last-write time a month back: a file the game left alone since.
void left_alone(const std::filesystem::path& file) {
  std::filesystem::last_write_time(
      file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
}

/// What the state recorded of the folder, as a drive whose file system's id follows its device shows it
/// after being plugged in again: another device, file-system id and folder number.
void plugged_in_again(const Computer& c) {
  SyncState state = c.state();
  ASSERT_TRUE(state.folder_identity);
  FolderIdentity& seen = *state.folder_identity;
  seen.device += 1;
  seen.fs_id = seen.fs_id == std::string(16, 'f') ? std::string(16, 'e') : std::string(16, 'f');
  seen.inode = seen.inode.value_or(0) + 1;
  ASSERT_TRUE(sync::store_sync_state(c.sync, kGame, state));
}

// A drive whose file-system id follows its device (FAT or exFAT, through FUSE or not, a network folder)
// shows up under other numbers each time it is plugged in. The folder is still told by what the launcher
// saw in it last: a file the play left alone, still there with its size, time and content, makes it the
// player's, also after the drive was seen away; a folder holding none (made fresh, a file written anew
// with the same bytes, nothing at all) is still never sent as the player's.
TEST_F(SaveFolderTest, ADriveBackUnderOtherNumbersIsKnownByTheFilesThePlayLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const Computer&)> plug;  // the drive plugged in again, and what the game did
    bool seen_away;                             // the game's end was synced with the drive away
    bool asked;                                 // else the save goes up
  };
  const auto made_fresh = [](const Computer& c) {
    std::filesystem::remove_all(c.root());
    std::filesystem::create_directory(c.root());
  };
  const std::vector<Case> cases = {
      {"an untouched file beside the played one", [](const Computer&) {}, false, false},
      {"the same, the drive away at the game's end", [](const Computer&) {}, true, false},
      {"a folder made fresh", made_fresh, false, true},
      {"a folder made fresh with the same bytes written anew",
       [&](const Computer& c) {
         made_fresh(c);
         c.write("B1 extra", "slot2.sav");
       },
       false, true},
      {"the same, the drive away at the game's end",
       [&](const Computer& c) {
         made_fresh(c);
         c.write("B1 extra", "slot2.sav");
       },
       true, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    [&] {
      FakeStore store;
      const auto client = store.client();
      Computer bob("Bob-PC", clock_);
      bob.write("B1");
      bob.write("B1 extra", "slot2.sav");
      left_alone(bob.root() / "slot2.sav");
      ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
      const records::SaveRevision head = *store.head(kGame, "default");

      test.plug(bob);
      bob.write("B2");  // the play
      if (test.seen_away) {
        take_away(bob, shapes()[0]);
        ASSERT_EQ(sync::sync_after_exit(bob.sync, kGame, client),
                  SyncResult(std::unexpected(save_folder_missing())));
        bring_back(bob);
      }
      plugged_in_again(bob);
      const SyncResult ended = test.seen_away ? sync::retry_queued(bob.sync, client).at(0).second
                                              : sync::sync_after_exit(bob.sync, kGame, client);
      if (test.asked) {
        EXPECT_TRUE(ended && std::holds_alternative<Conflict>(*ended)) << show(ended);
        EXPECT_EQ(store.head(kGame, "default"), head);
        EXPECT_EQ(store.revisions().size(), 1U);
        return;
      }
      ASSERT_TRUE(ended && std::holds_alternative<Uploaded>(*ended)) << show(ended);
      EXPECT_EQ(store.head(kGame, "default")->parent_id, head.id);
      EXPECT_FALSE(bob.state().folder_away_at);
      // Known by its numbers as they are now: the next plays go up too, the untouched file played on.
      for (const char* save : {"B3", "B4"}) {
        bob.write(save, "slot2.sav");
        const SyncResult later = sync::sync_after_exit(bob.sync, kGame, client);
        EXPECT_TRUE(later && std::holds_alternative<Uploaded>(*later)) << show(later);
      }
    }();
  }
  // With nothing in it, the folder is an empty drive or mount point: nothing goes up.
  FakeStore store;
  const auto client = store.client();
  Computer bob("Bob-PC", clock_);
  bob.write("B1 extra", "slot2.sav");
  left_alone(bob.root() / "slot2.sav");
  ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
  std::filesystem::remove(bob.root() / "slot2.sav");
  plugged_in_again(bob);
  EXPECT_EQ(sync::sync_after_exit(bob.sync, kGame, client),
            SyncResult(std::unexpected(save_folder_emptied())));
  EXPECT_EQ(store.revisions().size(), 1U);

  // Moved to another disk behind a link while the game ran, its files as they were: the player's too.
  FakeStore moved_store;
  Computer carol("Carol-PC", clock_);
  const auto disk = OtherDisk::near(carol.home.path());
  if (!disk) GTEST_SKIP() << "no second file system to write to";
  carol.write("C1");
  carol.write("C1 extra", "slot2.sav");
  left_alone(carol.root() / "slot2.sav");
  ASSERT_TRUE(sync::sync_after_exit(carol.sync, kGame, moved_store.client()));
  const auto kept = std::filesystem::last_write_time(carol.root() / "slot2.sav");
  std::filesystem::copy(carol.root(), disk->path() / "Saves", std::filesystem::copy_options::recursive);
  std::filesystem::last_write_time(disk->path() / "Saves" / "slot2.sav", kept);  // as a move keeps it
  std::filesystem::remove_all(carol.root());
  std::filesystem::create_directory_symlink(disk->path() / "Saves", carol.root());
  carol.write("C2");
  const SyncResult ended = sync::sync_after_exit(carol.sync, kGame, moved_store.client());
  EXPECT_TRUE(ended && std::holds_alternative<Uploaded>(*ended)) << show(ended);
}

// A drive that numbers its folders anew at each mount (FAT, exFAT, FUSE) was away when the game's end
// was synced, and is back on the same device: its path leads to its disk again, where it led to the disk
// below while the drive was away, so the folder is the player's though its number changed.
TEST_F(SaveFolderTest, ADriveBackThatNumbersItsFoldersAnewIsThePlayersFolder) {
  FakeStore store;
  const auto client = store.client();
  Computer bob("Bob-PC", clock_);
  const auto disk = OtherDisk::near(bob.home.path());
  if (!disk) GTEST_SKIP() << "no second file system to write to";
  std::filesystem::create_directory(disk->path() / "Saves");
  std::filesystem::create_directory_symlink(disk->path() / "Saves", bob.root());
  bob.write("B1");
  ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
  const records::SaveRevision head = *store.head(kGame, "default");

  bob.write("B2");
  std::filesystem::rename(disk->path() / "Saves", disk->path() / "away");
  ASSERT_EQ(sync::sync_after_exit(bob.sync, kGame, client),
            SyncResult(std::unexpected(save_folder_missing())));
  EXPECT_EQ(bob.state().folder_away_on, folder_identity(bob.home.path())) << "the disk below";
  std::filesystem::rename(disk->path() / "away", disk->path() / "Saves");
  SyncState renumbered = bob.state();
  ASSERT_TRUE(renumbered.folder_identity && renumbered.folder_identity->inode);
  *renumbered.folder_identity->inode += 1;
  ASSERT_TRUE(sync::store_sync_state(bob.sync, kGame, renumbered));

  const auto results = sync::retry_queued(bob.sync, client);
  ASSERT_EQ(results.size(), 1U);
  ASSERT_TRUE(results[0].second && std::holds_alternative<Uploaded>(*results[0].second))
      << show(results[0].second);
  EXPECT_EQ(store.head(kGame, "default")->parent_id, head.id);
  EXPECT_FALSE(bob.state().folder_away_at);
  EXPECT_FALSE(bob.state().folder_away_on);
}

// A volume's own id, where the system gives one, is what a drive keeps when it shows up as another
// device: read from the mount table and the links by volume id.
TEST_F(SaveFolderTest, AVolumesOwnIdIsReadFromTheMountTable) {
  testing::TempDir dev;
  dev.write("sdb1", "");
  dev.write("sdc1", "");
  dev.write("vda", "");
  std::filesystem::create_directory(dev / "by-uuid");
  std::filesystem::create_symlink("../sdb1", dev / "by-uuid" / "1234-ABCD");
  const std::string sdb1 = (dev / "sdb1").string();
  const std::string sdc1 = (dev / "sdc1").string();
  const std::string vda = (dev / "vda").string();
  const std::string table = "27 1 254:0 / / rw,relatime - ext4 " + vda + " rw\n" +
                            "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n" +
                            "60 27 0:61 / /media/me/STICK rw,nosuid shared:1 - fuseblk " + sdb1 +
                            " rw,user_id=0\n" + "61 27 8:33 / /media/me/STICK\\0402 rw - exfat " + sdc1 +
                            " rw\n" +
                            "62 27 0:70 / /home/me/remote rw - fuse.sshfs me@host:/saves\\040dir rw\n" +
                            "63 27 0:80 /@games /games rw - btrfs " + sdb1 + " rw,subvol=/@games\n";
  struct Case {
    const char* name;
    std::uint64_t device;
    std::optional<std::string> volume;
  };
  const std::vector<Case> cases = {
      {"a drive through FUSE", makedev(0, 61), "uuid:1234-ABCD"},
      {"a network share", makedev(0, 70), "fuse.sshfs me@host:/saves dir"},
      {"a drive with no id linked", makedev(8, 33), std::nullopt},
      {"memory", makedev(0, 23), std::nullopt},
      {"one of several file systems on a volume", makedev(0, 80), std::nullopt},
      {"a device not mounted", makedev(8, 1), std::nullopt},
  };
  for (const Case& test : cases)
    EXPECT_EQ(volume_id(test.device, table, dev / "by-uuid"), test.volume) << test.name;

  // Plugged in again, the same drive shows up as another device, under other numbers.
  std::filesystem::remove(dev / "by-uuid" / "1234-ABCD");
  std::filesystem::create_symlink("../sdc1", dev / "by-uuid" / "1234-ABCD");
  EXPECT_EQ(volume_id(makedev(8, 33), table, dev / "by-uuid"), "uuid:1234-ABCD");
  const FolderIdentity before{makedev(0, 61), "000000000000003d", 5, "uuid:1234-ABCD"};
  const FolderIdentity after{makedev(8, 33), "0000000000000821", 9, "uuid:1234-ABCD"};
  EXPECT_TRUE(same_file_system(before, after));
  EXPECT_FALSE(same_folder(before, after));
  FolderIdentity other = after;
  other.volume = "uuid:9999-0000";
  EXPECT_FALSE(same_file_system(before, other));
}

// A launcher before this one knew the folder by a mark inside it; a game that made its folder again lost
// the mark, and that launcher stored the fresh folder's save as a question. That rule is gone: the
// folder, on no other disk than any this launcher knows, is the player's, so nothing is asked again and
// the save goes up.
TEST_F(SaveFolderTest, AQuestionAnOlderLauncherAskedOnItsMarkIsNotAskedAgain) {
  FakeStore store;
  const auto client = store.client();
  Computer bob("Bob-PC", clock_);
  const std::string mark = "0123456789abcdef0123456789abcdef";
  bob.write("B1");
  bob.home.write("Saves/.tarvel-folder-game", mark);
  ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
  const records::SaveRevision head = *store.head(kGame, "default");

  std::filesystem::remove_all(bob.root());
  std::filesystem::create_directory(bob.root());
  bob.write("B2");
  SyncState older = bob.state();
  older.folder_identity.reset();
  older.folder_files.reset();
  older.folder_mark = mark;
  older.folder_away_at = "2024-03-05T09:00:00.000Z";
  const auto scan = scan_save_folder(bob.root(), std::vector<std::string>{"**/*.sav"}, {});
  ASSERT_TRUE(scan);
  older.conflict = sync::conflict_info(bob.sync, "default", *scan, head);
  ASSERT_TRUE(sync::store_sync_state(bob.sync, kGame, older));

  const SyncResult launch = sync::sync_before_launch(bob.sync, kGame, client);
  ASSERT_TRUE(launch && std::holds_alternative<Uploaded>(*launch)) << show(launch);
  EXPECT_EQ(store.head(kGame, "default")->parent_id, head.id);
  EXPECT_FALSE(bob.state().conflict);
  EXPECT_FALSE(bob.state().folder_away_at);
  EXPECT_EQ(bob.state().folder_mark, mark) << "left for the older launcher";
}

/// An archive holding `files` as they are named, the launcher's own names too: as a launcher that
/// packed every file of the folder sent it.
std::string archive_of(const std::vector<UnpackedSaveFile>& files) {
  zip::Writer writer;
  for (const UnpackedSaveFile& file : files) {
    EXPECT_TRUE(writer.begin_entry(file.name));
    EXPECT_TRUE(writer.write(file.bytes));
    EXPECT_TRUE(writer.end_entry());
  }
  EXPECT_TRUE(writer.finish());
  return writer.take();
}

// Another computer sent, with rules that pick every file, its folder's mark and a restore's hidden files
// along with the save. They come down to nobody's folder: left out and said, so this computer's plays
// go up as before, and nothing it sends holds such a name.
TEST_F(SaveFolderTest, TheLaunchersOwnNamesNeverTravel) {
  FakeStore store;
  const auto client = store.client();
  Computer bob("Bob-PC", clock_);
  SyncState rules = bob.state();
  rules.rules->platforms["linux-x64"].include = {"**/*"};
  ASSERT_TRUE(sync::store_sync_state(bob.sync, kGame, rules));
  bob.write("B0");
  ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));

  const std::vector<UnpackedSaveFile> sent = {
      {".tarvel-folder-game", "another computer's id"},
      {".tarvel-restore-7-m0", ""},
      {".tarvel-restore-7-n0", "staged"},
      {"..tarvel-folder-game.tmp-1-2", "half a mark"},
      {"slot.sav", "A1"},
      {"sub/.tarvel-folder-game", "deeper"},
  };
  const records::SaveRevision head = store.seed(kGame, "default", archive_of(sent), "Alice-PC");
  const SyncResult down = sync::sync_before_launch(bob.sync, kGame, client);
  ASSERT_EQ(down, SyncResult(Downloaded{head.id, std::get<Downloaded>(*down).backup})) << show(down);
  EXPECT_EQ(bob.save(), "A1");
  for (const char* name : {".tarvel-folder-game", ".tarvel-restore-7-m0", ".tarvel-restore-7-n0",
                           "..tarvel-folder-game.tmp-1-2", "sub/.tarvel-folder-game"})
    EXPECT_FALSE(std::filesystem::exists(bob.root() / name)) << name;
  ASSERT_TRUE(bob.state().last_error);
  EXPECT_NE(bob.state().last_error->find("\".tarvel-folder-game\""), std::string::npos)
      << *bob.state().last_error;

  for (int play = 1; play <= 2; ++play) {
    SCOPED_TRACE(play);
    bob.write(std::string("B").append(std::to_string(play)));
    const SyncResult ended = sync::sync_after_exit(bob.sync, kGame, client);
    ASSERT_TRUE(ended && std::holds_alternative<Uploaded>(*ended)) << show(ended);
  }
  for (const records::SaveRevision& revision : store.revisions()) {
    if (revision.device_name != "Bob-PC") continue;
    const auto files = unpack_saves(store.archive(revision.id), {}, {});
    ASSERT_TRUE(files);
    for (const UnpackedSaveFile& file : *files)
      EXPECT_FALSE(has_launcher_file_name(file.name)) << file.name << " went up";
  }
}

// A kill while an older version wrote the folder's mark left its temporary file in the player's folder:
// the next look at the folder takes it away, and nothing else of the folder.
TEST_F(SaveFolderTest, AMarksHalfWrittenFileIsSwept) {
  FakeStore store;
  Computer bob("Bob-PC", clock_);
  bob.write("B0");
  // A process id no process has: past the largest the system hands out.
  const std::string ended = "..tarvel-folder-game.tmp-99999999-0";
  const std::string running = "..tarvel-folder-game.tmp-" + std::to_string(::getpid()) + "-0";
  const std::string another = "..tarvel-folder-other.tmp-99999999-0";
  for (const std::string& name : {ended, running, another}) bob.home.write("Saves/" + name, "x");
  bob.home.write("Saves/.slot.sav.tmp-99999999-0", "the game's own");
  ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, store.client()));
  EXPECT_FALSE(std::filesystem::exists(bob.root() / ended));
  EXPECT_TRUE(std::filesystem::exists(bob.root() / running)) << "a write under way";
  EXPECT_TRUE(std::filesystem::exists(bob.root() / another)) << "another game's";
  EXPECT_TRUE(std::filesystem::exists(bob.root() / ".slot.sav.tmp-99999999-0"));
}

}  // namespace
}  // namespace tarvel::saves
