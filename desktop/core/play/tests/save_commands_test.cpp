// The play service's save operations: the checks that come before the sync lock, what a restore
// touches, and which results of a resolution reach the page.

#include <gtest/gtest.h>

#include <future>

#include "fake_backend.hpp"
#include "fake_store.hpp"
#include "quiet_clock.hpp"
#include "recording_sink.hpp"
#include "tarvel/play/background.hpp"
#include "tarvel/play/save_commands.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/scan.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "test_clock.hpp"

namespace tarvel::play {
namespace {

namespace fs = std::filesystem;
using errors::CommandError;
using frontend::Resolution;

// The pattern takes in home/Saves/slot.sav, the one file that write() makes. {home} becomes a
// folder in the temp dir through the root folders set in start().
const records::CloudSaves kRules{true, std::nullopt, {{"linux-x64", {"{home}/Saves", {"**/*.sav"}, {}}}}};

// Members are destroyed in reverse order, so the fixture lets go of the service before the store,
// the backend and the temp folder it works on. Keep dir declared first.
struct SaveCommandsTest : ::testing::Test {
  testing::TempDir dir;
  saves::test::FakeStore store;
  std::shared_ptr<test::SharedFakeClock> clock = std::make_shared<test::SharedFakeClock>();
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
  std::shared_ptr<PlayService> service;

  // The client can be set after the service is made because both share the same FakeBackend. The
  // tests rely on this too when they swap or clear backend->client halfway through.
  void SetUp() override {
    service = start(sink);
    backend->client = store.client();
    saves::sync::update_rules(*service->saves(), "demo", kRules, "linux-x64");
  }

  /// The play service on the test's data folder, as a start of the launcher makes it.
  std::shared_ptr<PlayService> start(std::shared_ptr<test::RecordingSink> events) const {
    // Every call uses the same data folder, backend and clock, and only the sink differs. A second
    // call therefore finds the state that the first service left on disk, which is how the last
    // test plays a restart.
    PlayConfig config;
    config.saves_quiet_clock = saves::test::saves_left_alone();
    config.device_name = "Bob-PC";
    config.root_folders = saves::SaveRootFolders{dir / "home", dir / "home/Documents"};
    config.allow_http_loopback = true;
    return PlayService::create({dir / "data", backend, std::move(events), clock, config, nullptr});
  }

  void write(const std::string& content) const { dir.write("home/Saves/slot.sav", content); }
  std::optional<std::string> save() const { return dir.read("home/Saves/slot.sav"); }
  // This is the folder the service itself uses, so backups a test puts here show up in
  // backups_for_game().
  fs::path backups() const { return saves::backups_folder(service->saves()->folder(), "demo"); }
};

const CommandError kNoGame = CommandError::from_texts("not-found", "There is no such game.");
const CommandError kRunning = CommandError::from_texts(
    "game-running", "Close the game first: its save files can't be replaced while it runs.");

// Each refusal is set up and then undone before the next: a slug with a capital letter, a reserved
// game, then a missing client. The last call passes all three checks and fails only in the
// resolution itself.
TEST_F(SaveCommandsTest, ResolvingChecksSlugGameAndConnectionFirstAndAnnouncesOnlyLaterResults) {
  EXPECT_EQ(resolve_save_conflict(*service, "Demo", Resolution::KeepLocal).error(), kNoGame);
  // A reservation is what counts as a running game here. It has to be released below, or the next
  // call could still be refused for it instead of for the missing connection.
  ASSERT_TRUE(service->try_reserve("demo"));
  EXPECT_EQ(resolve_save_conflict(*service, "demo", Resolution::KeepLocal).error(), kRunning);
  service->release_reservation("demo");
  backend->client = nullptr;
  EXPECT_EQ(resolve_save_conflict(*service, "demo", Resolution::KeepLocal).error(),
            CommandError::from_texts(
                "offline", "Resolving a save conflict needs a connection to the Tarvel Launcher server."));
  // None of the three refusals so far may have told the page anything or sent a request. This must
  // be checked before the client comes back, as the next call does produce an event.
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(store.server().request_count(), 0U);

  backend->client = store.client();
  const auto none =
      CommandError::from_texts("no-conflict", "There is no save conflict to resolve for this game.");
  EXPECT_EQ(resolve_save_conflict(*service, "demo", Resolution::KeepCloud).error(), none);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1U);
  // The error is both returned to the caller and announced under the Resolve phase, with no
  // outcome beside it.
  EXPECT_EQ(std::get<frontend::SavesEvent>(events[0]),
            (frontend::SavesEvent{"demo", frontend::SyncPhase::Resolve, std::nullopt, none}));
}

// The player's choice was made against Alice's revision, but Carol's has become the head since.
// Keeping the local save must not replace a revision the player was never asked about, so the call
// succeeds with a Conflict as its value instead of an error.
TEST_F(SaveCommandsTest, AHeadThatMovedAgainIsANewConflictAnnouncedLikeAnyOther) {
  write("B1");
  // Local files and a cloud revision now both exist with no earlier sync to link them, which is
  // what makes the sync below a conflict.
  store.seed("demo", "default", *saves::pack_saves({}), "Alice-PC");
  ASSERT_TRUE(std::holds_alternative<frontend::outcome::Conflict>(
      *saves::sync::sync_before_launch(*service->saves(), "demo", backend->client)));
  const auto moved = store.seed("demo", "default", *saves::pack_saves({}), "Carol-PC");

  const auto result = resolve_save_conflict(*service, "demo", Resolution::KeepLocal);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(std::get<frontend::outcome::Conflict>(*result).conflict.cloud_head, moved);
  const auto events = sink->events();
  // The order matters: the new conflict comes first, then the event that ends the Resolve phase.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(std::get<frontend::SaveConflictEvent>(events[0]).conflict.cloud_head, moved);
  EXPECT_EQ(std::get<frontend::SavesEvent>(events[1]).phase, frontend::SyncPhase::Resolve);
}

TEST_F(SaveCommandsTest, RestoreStatusAndBackupListRefuseWhatTheyMustAndKeepTheRestoredBackup) {
  // A game with no backups yet gives an empty list, not an error.
  EXPECT_EQ(backups_for_game(*service, "demo")->size(), 0U);
  write("v0");
  const auto status = status_for_game(*service, "demo");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->local_changed);  // never synced, files present
  EXPECT_EQ(status->local_files, 1U);

  // Backup i holds "v" plus i and is stamped i * 1000. The first therefore holds v1 and gets the
  // id 0000000001000-before-download.zip, with the time padded to 13 digits.
  for (int i = 1; i <= 5; ++i) {
    write("v" + std::to_string(i));
    const auto scan = saves::scan_save_folder(dir / "home/Saves", std::vector<std::string>{"**/*.sav"}, {});
    ASSERT_TRUE(saves::create_save_backup(backups(), *scan, saves::BackupReason::BeforeDownload, i * 1000));
  }
  const std::string oldest = "0000000001000-before-download.zip";

  // Refusals touch nothing.
  EXPECT_EQ(backups_for_game(*service, "../demo").error(), kNoGame);
  EXPECT_EQ(status_for_game(*service, "Demo").error(), kNoGame);
  EXPECT_EQ(restore_save_backup(*service, "Demo", oldest).error(), kNoGame);
  EXPECT_EQ(restore_save_backup(*service, "demo", "../x.zip").error(),
            CommandError::from_texts("not-found", "There is no such backup."));
  ASSERT_TRUE(service->try_reserve("demo"));
  EXPECT_EQ(restore_save_backup(*service, "demo", oldest).error(), kRunning);
  service->release_reservation("demo");
  EXPECT_EQ(save(), "v5");
  EXPECT_EQ(backups_for_game(*service, "demo")->size(), 5U);

  // Saves unlike the newest backup's, so the restore backs them up anew.
  write("v6");
  const auto made = restore_save_backup(*service, "demo", oldest);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(*made);
  EXPECT_EQ((*made)->reason, "before-restore");
  EXPECT_EQ(save(), "v1");
  const auto listed = *backups_for_game(*service, "demo");
  // Five backups and the new one would make six, yet five are listed. The one dropped is neither
  // the new backup nor the oldest, because the backup being restored must survive its own restore.
  ASSERT_EQ(listed.size(), 5U);
  EXPECT_EQ(listed.front().id, (*made)->id);
  EXPECT_EQ(listed.back().id, oldest);
  // Unlike a resolution, a restore reports only through its return value.
  EXPECT_TRUE(sink->events().empty());

  // Without a save location the backups stay unusable.
  saves::sync::update_rules(*service->saves(), "demo", records::CloudSaves{}, "linux-x64");
  EXPECT_EQ(restore_save_backup(*service, "demo", oldest).error().code, "saves-disabled");
  EXPECT_EQ(save(), "v1");
}

// "Keep this computer's" whose answer was lost, then the launcher closed and started again. Where the
// store holds the kept save, the first status read or background pass finds it: no conflict is shown,
// the page hears that the saves went up, and nothing is uploaded again. Where it never reached the
// store, the conflict stays, with no event, so the page asks once.
TEST_F(SaveCommandsTest, AKeepThatLandedIsNoConflictAfterARestart) {
  // Which call gets the first chance to find out what became of the lost upload.
  enum class First { StatusRead, Pass };
  struct Case {
    const char* name;
    bool landed;
    First first;
  };
  const std::vector<Case> cases = {
      {"landed, the status read first", true, First::StatusRead},
      {"landed, the pass first", true, First::Pass},
      {"never sent, the status read first", false, First::StatusRead},
      {"never sent, the pass first", false, First::Pass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This store hides the fixture's, so revisions and request counts start from zero in each
    // case.
    saves::test::FakeStore store;
    backend->client = store.client();
    // Sync state left by the case before would otherwise give this one a base revision, and the
    // conflict below might not arise.
    fs::remove_all(dir / "data/play/saves");
    saves::sync::update_rules(*service->saves(), "demo", kRules, "linux-x64");
    write("B1");
    store.seed("demo", "default", *saves::pack_saves({}), "Alice-PC");
    ASSERT_TRUE(std::holds_alternative<frontend::outcome::Conflict>(
        *saves::sync::sync_before_launch(*service->saves(), "demo", backend->client)));
    // Both branches look the same to the launcher, which gets "offline". In the first the
    // connection closes after the commit, so the store has the save. In the second it closes at
    // the announcement, before anything is stored.
    if (c.landed) {
      store.after_next_commit(testing::Answer{.close_without_answer = true});
    } else {
      store.fail_next(saves::test::FakeStore::Route::Announce, testing::Answer{.close_without_answer = true});
    }
    ASSERT_EQ(resolve_save_conflict(*service, "demo", Resolution::KeepLocal).error().code, "offline");
    // Alice's revision is always there, and the kept save makes it two if it landed.
    const std::size_t revisions = store.revisions().size();
    ASSERT_EQ(revisions, c.landed ? 2U : 1U);
    const auto head = *store.head("demo", "default");

    // A separate sink keeps the events of the first service out of the counts below.
    const auto events = std::make_shared<test::RecordingSink>();
    const std::shared_ptr<PlayService> restarted = start(events);
    if (c.first == First::Pass) {
      // The pass reports through a callback, so the test waits on a future, with a limit that
      // turns a pass that never ends into a failure instead of a hang.
      std::promise<void> passed;
      background_pass(*restarted, [&](bool) { passed.set_value(); });
      ASSERT_EQ(passed.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
    }
    const auto status = status_for_game(*restarted, "demo");
    ASSERT_TRUE(status) << status.error().message;
    const auto saves_events = [&] {
      std::vector<frontend::SavesEvent> found;
      for (const auto& e : events->events()) {
        if (const auto* s = std::get_if<frontend::SavesEvent>(&e)) found.push_back(*s);
      }
      return found;
    };
    if (c.landed) {
      EXPECT_EQ(status->conflict, std::nullopt);
      EXPECT_EQ(status->base_revision_id, head.id);
      EXPECT_FALSE(status->local_changed);
      const auto heard = saves_events();
      ASSERT_EQ(heard.size(), 1U);
      EXPECT_EQ(heard[0].outcome, frontend::SyncOutcome(frontend::outcome::Uploaded{head.id}));
      // Reading the status again must not announce the same upload twice.
      EXPECT_EQ(status_for_game(*restarted, "demo")->conflict, std::nullopt);
      EXPECT_EQ(saves_events().size(), 1U);
    } else {
      EXPECT_TRUE(status->conflict);
      EXPECT_TRUE(saves_events().empty());
    }
    EXPECT_EQ(store.revisions().size(), revisions);
    // The single request is the one made by the resolution, which counts even where its answer was
    // cut off. A second would mean the restarted service had tried to upload again.
    EXPECT_EQ(store.server().requests_to("/api/v1/games/demo/saves/default/uploads").size(), 1U);
    EXPECT_EQ(save(), "B1");
  }
}

}  // namespace
}  // namespace tarvel::play
