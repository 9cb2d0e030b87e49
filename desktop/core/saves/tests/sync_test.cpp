#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../src/zip.hpp"
#include "computer.hpp"
#include "fake_store.hpp"
#include "read_only_folder.hpp"
#include "tarvel/api/endpoints.hpp"
#include "tarvel/api/save_calls.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/backups.hpp"
#include "tarvel/saves/resolve.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/saves/transfer.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/held_gate.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace tarvel::saves {
namespace {

using namespace frontend::outcome;
using test::Computer;
using test::FakeStore;
using test::kGame;
using test::kMarch5;
using testing::Answer;

class RecordingSink final : public frontend::PlayEventSink {
 public:
  void emit(frontend::PlayEvent event) override { events.push_back(std::move(event)); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(frontend::play_event_name(e));
    return out;
  }
  std::vector<frontend::PlayEvent> events;
};

// What the restore command does with the lock: a user's action, so it takes the user's way in.
std::string restore_save_backup_for_test(const Computer& computer) {
  const SyncLock::Guard guard = computer.sync.lock_for_user();
  auto restored = restore_backup_held(computer.sync, kGame, "no-such-backup.zip");
  return restored ? std::string("restored") : restored.error().message;
}

// The outcome's kind as the page reads it, or the error's code.
void expect_kind(const SyncResult& result, const std::string& kind) {
  if (result) {
    const std::string text =
        frontend::play_event_json(frontend::SavesEvent{kGame, SyncPhase::Queue, *result, std::nullopt});
    EXPECT_NE(text.find("\"kind\":\"" + kind + "\""), std::string::npos) << text;
  } else {
    EXPECT_EQ(result.error().code, kind) << result.error().message;
  }
}

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() { clock_.set_now_ms(kMarch5); }
  testing::FakeClock clock_;
  FakeStore store_;
  std::shared_ptr<const api::ApiClient> client_ = store_.client();
};

TEST_F(SyncTest, TwoComputersLoseNoSave) {
  Computer alice("Alice-PC", clock_);
  Computer bob("Bob's PC.Local", clock_);
  alice.write("A1");
  auto uploaded = sync::sync_after_exit(alice.sync, kGame, client_);
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  const std::string a_rev = std::get<Uploaded>(*uploaded).revision_id;

  bob.write("B1");
  RecordingSink sink;
  const SyncResult before = sync::sync_before_launch(bob.sync, kGame, client_);
  emit_saves_event(sink, kGame, SyncPhase::BeforeLaunch, before);
  ASSERT_TRUE(before);
  const auto& conflict = std::get<Conflict>(*before).conflict;
  EXPECT_EQ(conflict.local.device_name, "Bob's PC.Local");
  EXPECT_EQ(conflict.cloud.revision_id, a_rev);
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"play:save-conflict", "play:saves"}));
  EXPECT_EQ(bob.state().conflict, conflict);

  const SyncResult kept = resolve_conflict(bob.sync, kGame, client_, Resolution::KeepBoth);
  ASSERT_TRUE(kept) << kept.error().message;
  const auto& both = std::get<KeptBoth>(*kept);
  EXPECT_EQ(both.local_slot, "default-bob-s-pc-local-20240305");
  EXPECT_EQ(both.revision_id, a_rev);
  ASSERT_TRUE(both.backup);
  EXPECT_EQ(both.backup->reason, "before-keep-cloud");
  EXPECT_TRUE(
      frontend::play_event_json(frontend::SavesEvent{kGame, SyncPhase::Resolve, *kept, std::nullopt})
          .starts_with(R"({"gameSlug":"game","phase":"resolve","outcome":{"kind":"kept-both","localSlot":)"
                       R"("default-bob-s-pc-local-20240305",)"));

  EXPECT_EQ(bob.save(), "A1");
  const auto backup = find_save_backup(backups_folder(bob.play.path(), kGame), both.backup->id);
  auto backed_up = unpack_saves(*backup, {}, {});
  EXPECT_EQ(backed_up->at(0), (UnpackedSaveFile{"slot.sav", "B1"}));
  auto kept_copy = unpack_saves(store_.archive(both.local_revision_id), {}, {});
  EXPECT_EQ(kept_copy->at(0), (UnpackedSaveFile{"slot.sav", "B1"}));
  EXPECT_EQ(store_.head(kGame, both.local_slot)->parent_id, std::nullopt);
  const SyncState after = bob.state();
  EXPECT_EQ(after.conflict, std::nullopt);
  EXPECT_EQ(after.base_revision_id, a_rev);
  EXPECT_EQ(after.slot, "default");

  // The next launch is in step.
  EXPECT_EQ(sync::sync_before_launch(bob.sync, kGame, client_), SyncResult(UpToDate{}));
}

// A launch asks for the cloud-save list beside its other lookups, before it takes the sync lock: the list
// stands only while this computer has not synced since. One asked before this computer's own upload names
// the head that upload replaced, and taking it would bring the older save down over the newer one.
TEST_F(SyncTest, AListAskedBeforeThisComputerSyncedIsAskedAgain) {
  Computer alice("Alice-PC", clock_);
  const auto lists = [&] { return store_.server().requests_to("/api/v1/games/game/saves").size(); };
  alice.write("A1");
  ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client_));
  sync::ListedSlots stale{alice.state(), api::list_save_slots(client_, kGame)};
  alice.write("A2 played since");
  ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client_));

  std::size_t asked = lists();
  EXPECT_EQ(sync::sync_before_launch(alice.sync, kGame, client_, std::move(stale)), SyncResult(UpToDate{}));
  EXPECT_EQ(alice.save(), "A2 played since");
  EXPECT_EQ(lists(), asked + 1) << "the list asked before the upload was taken";

  // A list that still stands is the cloud's: no second request.
  sync::ListedSlots standing{alice.state(), api::list_save_slots(client_, kGame)};
  asked = lists();
  EXPECT_EQ(sync::sync_before_launch(alice.sync, kGame, client_, std::move(standing)),
            SyncResult(UpToDate{}));
  EXPECT_EQ(lists(), asked);
}

TEST_F(SyncTest, AFirstLaunchUploadsWithTheAnnouncedValues) {
  Computer alice("Alice-PC", clock_);
  alice.write("A1");
  store_.add_slot(kGame, "default");
  const SyncResult result = sync::sync_before_launch(alice.sync, kGame, client_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(std::holds_alternative<Uploaded>(*result));

  const auto requests = store_.server().requests();
  const auto announce = std::find_if(requests.begin(), requests.end(),
                                     [](const auto& r) { return r.path().ends_with("/uploads"); });
  ASSERT_NE(announce, requests.end());
  const std::string archive = store_.archive(std::get<Uploaded>(*result).revision_id);
  EXPECT_EQ(announce->body, R"({"baseRevisionId":null,"sha256":")" + sha256_hex(archive) + R"(","size":)" +
                                std::to_string(archive.size()) + R"(,"deviceName":"Alice-PC"})");
  EXPECT_EQ(announce->header("authorization"), "Bearer token-1");
  const auto put =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PUT"; });
  ASSERT_NE(put, requests.end());
  EXPECT_EQ(put->header("content-type"), "application/zip");
  EXPECT_FALSE(put->header("authorization"));
  EXPECT_EQ(put->body, archive);

  const SyncState state = alice.state();
  EXPECT_EQ(state.base_revision_id, std::get<Uploaded>(*result).revision_id);
  EXPECT_EQ(state.synced_at, "2024-03-05T10:00:00.000Z");
}

TEST_F(SyncTest, TheSlotListDecidesOfflineOrAnError) {
  Computer alice("Alice-PC", clock_);
  alice.write("A1");
  store_.fail_next(FakeStore::Route::Slots, Answer::text("", 503));
  store_.fail_next(FakeStore::Route::Slots, Answer::text("", 503));
  store_.fail_next(FakeStore::Route::Slots, Answer::text("", 503));
  EXPECT_EQ(sync::sync_before_launch(alice.sync, kGame, client_), SyncResult(Offline{}));
  store_.fail_next(FakeStore::Route::Slots, Answer::text("", 404));
  const SyncResult missing = sync::sync_before_launch(alice.sync, kGame, client_);
  EXPECT_EQ(missing,
            SyncResult(std::unexpected(errors::CommandError::from_texts("not-found", "Not found."))));
  RecordingSink sink;
  emit_saves_event(sink, kGame, SyncPhase::BeforeLaunch, missing);
  EXPECT_EQ(
      frontend::play_event_json(sink.events.at(0)),
      R"({"gameSlug":"game","phase":"before-launch","outcome":null,"error":{"code":"not-found","message":"Not found."}})");
  EXPECT_EQ(sync::sync_before_launch(alice.sync, kGame, nullptr), SyncResult(Offline{}));
}

TEST_F(SyncTest, AQueuedUploadKeepsItsFirstTimeUntilTheQueuePassSendsIt) {
  Computer alice("Alice-PC", clock_);
  alice.write("A1");
  const std::int64_t t1 = clock_.now_ms();
  EXPECT_EQ(sync::sync_after_exit(alice.sync, kGame, nullptr), SyncResult(Queued{}));
  clock_.advance(std::chrono::minutes(5));
  alice.write("A2");
  EXPECT_EQ(sync::sync_after_exit(alice.sync, kGame, nullptr), SyncResult(Queued{}));
  EXPECT_EQ(alice.state().queued_at, clock::format_timestamp(t1));
  EXPECT_EQ(sync::queued_games(alice.sync), std::vector<std::string>{kGame});

  const auto results = sync::retry_queued(alice.sync, client_);
  ASSERT_EQ(results.size(), 1U);
  ASSERT_TRUE(results[0].second);
  EXPECT_TRUE(std::holds_alternative<Uploaded>(*results[0].second));
  EXPECT_EQ(alice.state().queued_at, std::nullopt);
  EXPECT_EQ(alice.state().last_error, std::nullopt);
  EXPECT_TRUE(sync::queued_games(alice.sync).empty());
}

TEST_F(SyncTest, AQueuePassWaitingForTheLockHoldsNoThreadAndRunsTheGamesInOrder) {
  Computer alice("Alice-PC", clock_);
  for (const char* slug : {"b", "a"}) {
    SyncState state = alice.state();
    state.rules->platforms["linux-x64"].root = std::string("{home}/") + slug;
    ASSERT_TRUE(sync::store_sync_state(alice.sync, slug, state));
    alice.home.write(std::string(slug) + "/x.sav", slug);
    ASSERT_EQ(sync::sync_after_exit(alice.sync, slug, nullptr), SyncResult(Queued{}));
  }
  auto shared = std::shared_ptr<const SaveSync>(&alice.sync, [](const SaveSync*) {});
  std::vector<std::function<void()>> parked;
  std::optional<sync::QueuedResults> done;
  auto held = alice.sync.sync_lock().try_lock();
  ASSERT_TRUE(held);
  sync::retry_queued_async(
      shared, client_, [&](std::function<void()> resume) { parked.push_back(std::move(resume)); },
      [&](sync::QueuedResults results) { done = std::move(results); });
  EXPECT_TRUE(parked.empty());  // waiting, on no thread
  EXPECT_EQ(store_.server().request_count(), 0U);
  held->release();
  ASSERT_EQ(parked.size(), 1U);
  EXPECT_FALSE(done);
  parked[0]();  // the first run; the lock is free again, so the second follows at once
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 2U);
  EXPECT_EQ((*done)[0].first, "a");
  EXPECT_EQ((*done)[1].first, "b");
  EXPECT_TRUE(std::holds_alternative<Uploaded>(*(*done)[1].second));
  EXPECT_TRUE(sync::queued_games(alice.sync).empty());
}

TEST_F(SyncTest, UploadFailuresAreKeptOrBecomeAConflict) {
  Computer alice("Alice-PC", clock_);
  alice.write("A1");
  EXPECT_EQ(sync::sync_after_exit(alice.sync, kGame, nullptr), SyncResult(Queued{}));
  const auto queued_at = alice.state().queued_at;

  store_.fail_next(FakeStore::Route::Put, Answer::text("", 503));
  const SyncResult refused = sync::sync_after_exit(alice.sync, kGame, client_);
  const auto upload_failed = errors::CommandError::from_texts(
      "upload-failed", "The save couldn't be uploaded (storage answered 503).");
  EXPECT_EQ(refused, SyncResult(std::unexpected(upload_failed)));
  EXPECT_EQ(alice.state().last_error, upload_failed.message);
  EXPECT_EQ(alice.state().queued_at, queued_at);

  const records::SaveRevision other = store_.seed(kGame, "default", *pack_saves({}), "Other-PC");
  RecordingSink sink;
  const SyncResult clash = sync::sync_after_exit(alice.sync, kGame, client_);
  emit_saves_event(sink, kGame, SyncPhase::AfterExit, clash);
  ASSERT_TRUE(clash);
  EXPECT_EQ(std::get<Conflict>(*clash).conflict.cloud_head, other);
  EXPECT_EQ(alice.state().conflict->cloud_head, other);
  EXPECT_EQ(alice.state().queued_at, std::nullopt);
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"play:save-conflict", "play:saves"}));
}

// A launch waiting on a cloud save is told how far it has come, to the last byte, in at most about a
// hundred steps whatever its size; a launch with nothing to bring down is told nothing.
TEST_F(SyncTest, ADownloadTellsHowFarItHasCome) {
  const testing::TempDir other;
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  other.write("Saves/world.sav", big);
  const records::SaveRevision head =
      store_.seed(kGame, "default", *pack_saves(*scan_save_folder(other / "Saves", {}, {})), "Other-PC");
  Computer alice("Alice-PC", clock_);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> told;
  alice.sync.set_download_observer([&](std::string_view slug, std::uint64_t done, std::uint64_t total) {
    told.emplace_back(slug, done, total);
  });
  ASSERT_TRUE(sync::sync_before_launch(alice.sync, kGame, client_));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), std::make_tuple(std::string(kGame), head.size, head.size));
  EXPECT_LE(told.size(), 101U);
  EXPECT_TRUE(std::ranges::is_sorted(told, {}, [](const auto& t) { return std::get<1>(t); }));
  EXPECT_EQ(alice.save("world.sav"), big);
  told.clear();
  ASSERT_TRUE(sync::sync_before_launch(alice.sync, kGame, client_));
  EXPECT_TRUE(told.empty());
}

// A save that restore could never unpack (one that packs small but unpacks past the limit, or a name it
// refuses) never goes up: it stays on this computer, and its state, which the card shows, says why.
TEST_F(SyncTest, ASaveThatCouldNotBeRestoredIsNeverUploaded) {
  struct Case {
    const char* name;
    std::function<void(const Computer&)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a 3 GiB sparse file",
       [](const Computer& c) {
         c.write("A1", "huge.sav");
         std::filesystem::resize_file(c.home / "Saves/huge.sav", std::uint64_t{3} << 30);
       },
       "These saves stay on this computer: they add up to more than the 2 GiB a cloud save can be "
       "restored to."},
      {"a name restore refuses", [](const Computer& c) { c.write("A1", "slot:1.sav"); },
       "These saves stay on this computer: a cloud save can't be restored with the file \"slot:1.sav\" in "
       "it."},
      // One more than an archive can name, beside the slot.sav the case starts with.
      {"more files than an archive holds",
       [](const Computer& c) {
         for (std::size_t i = 0; i < kMaxEntries; ++i) {
           // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) where a sum inserts at the
           // front.
           std::string folder = "w";
           folder += std::to_string(i % 100);
           const auto dir = c.root() / folder;
           std::filesystem::create_directories(dir);
           std::ofstream(dir / (std::to_string(i) + ".sav")) << i;
         }
       },
       "These saves stay on this computer: they are 65,535 files, more than the 65,534 a cloud save can "
       "hold."},
  };
  const auto uploads = [&] {
    const auto requests = store_.server().requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& r) { return r.method == "PUT" || r.path().ends_with("/uploads"); });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Computer alice("Alice-PC", clock_);
    alice.write("A0");
    c.make(alice);
    const auto before = uploads();
    const SyncResult result = sync::sync_after_exit(alice.sync, kGame, client_);
    EXPECT_EQ(result,
              SyncResult(std::unexpected(errors::CommandError::make("save-not-restorable", c.message))));
    EXPECT_EQ(uploads(), before);
    EXPECT_EQ(alice.state().last_error, c.message);
    EXPECT_EQ(alice.state().base_revision_id, std::nullopt);
  }
}

// What can go up later waits in the queue: a save made while nobody was signed in goes once they are,
// and an archive the storage refused is tried again (with a fresh link) with its error kept meanwhile.
// A save the store itself refuses is not queued: it would be refused again as long as it is the same.
TEST_F(SyncTest, AnUploadThatCanGoLaterIsQueuedWhateverStoppedIt) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> fault;
    bool signed_in;
    std::string kind;  // outcome kind, or the error code
    std::optional<std::string> last_error;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"signed out", [](FakeStore&) {}, false, "queued", std::nullopt, true},
      {"storage refusal",
       [](FakeStore& store) { store.fail_next(FakeStore::Route::Put, Answer::text("", 503)); }, true,
       "upload-failed", "The save couldn't be uploaded (storage answered 503).", true},
      {"expired storage link",
       [](FakeStore& store) { store.fail_next(FakeStore::Route::Put, Answer::text("", 403)); }, true,
       "upload-failed", "The save couldn't be uploaded (storage answered 403).", true},
      {"the store refuses the save",
       [](FakeStore& store) {
         store.fail_next(FakeStore::Route::Announce,
                         Answer::json(R"({"error":{"code":"bad-save","message":"No."}})", 400));
       },
       true, "bad-save", "No.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    Computer alice("Alice-PC", clock_);
    alice.write("A1");
    c.fault(store);
    const SyncResult result =
        sync::sync_after_exit(alice.sync, kGame, c.signed_in ? store.client() : store.signed_out_client());
    expect_kind(result, c.kind);
    EXPECT_EQ(alice.state().last_error, c.last_error);
    EXPECT_EQ(alice.state().queued_at,
              c.queued ? std::optional<std::string>("2024-03-05T10:00:00.000Z") : std::nullopt);
    if (!c.signed_in) {
      EXPECT_TRUE(store.server().requests_to("/api/v1/games/game/saves/default/uploads").empty());
    }
    if (!c.queued) continue;

    // The next pass with someone signed in and a store that takes it: up, and out of the queue.
    const auto results = sync::retry_queued(alice.sync, store.client());
    ASSERT_EQ(results.size(), 1U);
    ASSERT_TRUE(results[0].second) << results[0].second.error().message;
    EXPECT_TRUE(std::holds_alternative<Uploaded>(*results[0].second));
    EXPECT_EQ(unpack_saves(store.archive(std::get<Uploaded>(*results[0].second).revision_id), {}, {})->at(0),
              (UnpackedSaveFile{"slot.sav", "A1"}));
    EXPECT_EQ(store.revisions().size(), 1U);
    EXPECT_EQ(alice.state().queued_at, std::nullopt);
    EXPECT_EQ(alice.state().last_error, std::nullopt);
  }
}

TEST_F(SyncTest, ABadDownloadChangesNothing) {
  Computer alice("Alice-PC", clock_);
  Computer bob("Bob-PC", clock_);
  alice.write("A1");
  ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client_));
  bob.write("old", "other.sav");
  SyncState state = bob.state();
  state.synced_fingerprint =
      scan_save_folder(bob.home / "Saves", std::vector<std::string>{"**/*.sav"}, {})->fingerprint;
  ASSERT_TRUE(sync::store_sync_state(bob.sync, kGame, state));
  const auto state_bytes = bob.play.read("saves/game.json");

  records::SaveRevision head = *store_.head(kGame, "default");
  for (char& c : head.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto location = std::get<LocalSaveLocation>(location_of(bob.sync, state));
  const auto scan = *scan_save_folder(location.root, location.include, location.exclude);
  auto result = download_save_revision(bob.sync, client_, kGame, location, state, scan, head,
                                       BackupReason::BeforeDownload);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), errors::CommandError::from_texts(
                                "save-download-mismatch",
                                "The downloaded cloud save doesn't match its checksum, so it wasn't used."));
  EXPECT_EQ(bob.save("other.sav"), "old");
  EXPECT_FALSE(bob.save());
  EXPECT_FALSE(std::filesystem::exists(bob.play / "backups"));
  EXPECT_EQ(bob.play.read("saves/game.json"), state_bytes);

  // With the true head the same download goes through, backing the old file up first.
  const SyncResult downloaded = sync::sync_before_launch(bob.sync, kGame, client_);
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(std::get<Downloaded>(*downloaded).backup->reason, "before-download");
  EXPECT_EQ(bob.save(), "A1");
  EXPECT_FALSE(bob.save("other.sav"));
  EXPECT_EQ(bob.state().synced_fingerprint,
            scan_save_folder(bob.home / "Saves", std::vector<std::string>{"**/*.sav"}, {})->fingerprint);
}

TEST_F(SyncTest, DownloadsAreLimitedBeforeAndWhileTheBodyIsRead) {
  auto& server = store_.server();
  server.set_default("GET", "/big", Answer{.body = "0123", .announced_length = 268435457});
  auto stated = api::download_with_limit(*client_, server.url("/big"), kMaxArchiveBytes);
  ASSERT_FALSE(stated);
  EXPECT_EQ(sync::cloud_error(stated.error()),
            errors::CommandError::from_texts("decode", "The server's answer is unreadable (too large)."));

  server.set_default("GET", "/body", Answer{.body = std::string(100000, 'x'), .chunked = true});
  EXPECT_EQ(api::download_with_limit(*client_, server.url("/body"), 100000)->size(), 100000U);
  EXPECT_EQ(api::download_with_limit(*client_, server.url("/body"), 99999).error().code(), "decode");

  server.set_default("GET", "/gone", Answer{.status = 503, .body = "x"});
  EXPECT_EQ(sync::cloud_error(api::download_with_limit(*client_, server.url("/gone"), 10).error()).code,
            "offline");
  server.set_default("GET", "/teapot", Answer{.status = 418, .body = "x"});
  EXPECT_EQ(sync::cloud_error(api::download_with_limit(*client_, server.url("/teapot"), 10).error()),
            errors::CommandError::from_texts("http-418", "The server answered 418."));

  const std::size_t before = server.request_count();
  EXPECT_EQ(api::download_with_limit(*client_, "http://example.com/x", 10).error().code(), "not-found");
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(SyncTest, KeepLocalUploadsOnTheHeadOrFindsTheNewOne) {
  Computer alice("Alice-PC", clock_);
  Computer bob("Bob-PC", clock_);
  alice.write("A1");
  ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client_));
  bob.write("B1");
  ASSERT_TRUE(std::holds_alternative<Conflict>(*sync::sync_before_launch(bob.sync, kGame, client_)));

  const records::SaveRevision moved = store_.seed(kGame, "default", *pack_saves({}), "Carol-PC");
  const SyncResult again = resolve_conflict(bob.sync, kGame, client_, Resolution::KeepLocal);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Conflict>(*again).conflict.cloud_head, moved);
  EXPECT_EQ(bob.state().conflict->cloud_head, moved);

  const SyncResult kept = resolve_conflict(bob.sync, kGame, client_, Resolution::KeepLocal);
  ASSERT_TRUE(kept) << kept.error().message;
  const std::string rev = std::get<Uploaded>(*kept).revision_id;
  EXPECT_EQ(store_.head(kGame, "default")->parent_id, moved.id);
  EXPECT_EQ(bob.state().conflict, std::nullopt);
  EXPECT_EQ(bob.state().base_revision_id, rev);
  EXPECT_EQ(bob.save(), "B1");

  EXPECT_EQ(resolve_conflict(bob.sync, kGame, client_, Resolution::KeepCloud),
            SyncResult(std::unexpected(errors::CommandError::from_texts(
                "no-conflict", "There is no save conflict to resolve for this game."))));
}

/// Every row of the state table: what each path sets, clears and whether it writes the file at all.
TEST_F(SyncTest, EachPathWritesExactlyItsRowOfTheStateTable) {
  enum class Phase { Before, After };
  struct Row {
    const char* name;
    Phase phase;
    bool online;
    std::function<void(Computer&, SyncState&, FakeStore&)> setup;
    std::string kind;                                         // outcome kind, or the error code
    std::function<void(SyncState&, const Computer&)> expect;  // the state the file must hold
    bool written;
  };
  const std::string t0 = "2024-03-01T00:00:00.000Z";
  const std::string now = "2024-03-05T10:00:00.000Z";
  // Synced from this folder, whose file system and files the state names.
  const auto synced = [](Computer& c, SyncState& s) {
    s.synced_fingerprint =
        scan_save_folder(c.home / "Saves", std::vector<std::string>{"**/*.sav"}, {})->fingerprint;
    s.folder_identity = folder_identity(c.root());
    s.folder_files = seen_files(c.root());
  };
  // An upload that went out and heard no commit back keeps what it sent: its base and its files.
  const auto pending = [](SyncState& s, const Computer& c) {
    const auto scan = *scan_save_folder(c.home / "Saves", std::vector<std::string>{"**/*.sav"}, {});
    const std::string archive = *pack_saves(scan, PackFor::Upload);
    s.pending_uploads = std::vector<PendingUpload>{
        {s.base_revision_id, sha256_hex(archive), archive.size(), scan.fingerprint, std::nullopt}};
  };
  const std::vector<Row> rows = {
      {"disabled", Phase::Before, true,
       [](Computer& c, SyncState& s, FakeStore&) {
         c.write("x");
         s.rules->enabled = false;
         s.queued_at = "2024-03-01T00:00:00.000Z";
       },
       "disabled", [](SyncState&, const Computer&) {}, false},
      {"stored conflict", Phase::After, true,
       [](Computer& c, SyncState& s, FakeStore&) {
         c.write("x");
         s.conflict = sync::conflict_info(
             c.sync, "default", LocalSaveScan{},
             records::SaveRevision{"r", "default", {}, "", 0, "X", "2024-01-01T00:00:00.000Z"});
       },
       "conflict", [](SyncState&, const Computer&) {}, false},
      {"offline before launch", Phase::Before, false,
       [&](Computer& c, SyncState& s, FakeStore&) {
         c.write("x");
         s.queued_at = t0;
       },
       "offline", [](SyncState&, const Computer&) {}, false},
      {"listing refused", Phase::Before, true,
       [](Computer& c, SyncState&, FakeStore& store) {
         c.write("x");
         store.fail_next(FakeStore::Route::Slots, Answer::text("", 404));
       },
       "not-found", [](SyncState&, const Computer&) {}, false},
      {"location error", Phase::After, true,
       [](Computer&, SyncState& s, FakeStore&) { s.rules->platforms["linux-x64"].root = "{nope}"; },
       "save-root-invalid", [](SyncState&, const Computer&) {}, false},
      {"before launch, up to date, queued", Phase::Before, true,
       [&](Computer& c, SyncState& s, FakeStore&) {
         c.write("x");
         synced(c, s);
         s.queued_at = t0;
       },
       "up-to-date", [](SyncState& s, const Computer&) { s.queued_at.reset(); }, true},
      {"before launch, up to date", Phase::Before, true,
       [&](Computer& c, SyncState& s, FakeStore&) {
         c.write("x");
         synced(c, s);
       },
       "up-to-date", [](SyncState&, const Computer&) {}, false},
      {"before launch, conflict found", Phase::Before, true,
       [&](Computer& c, SyncState& s, FakeStore& store) {
         c.write("x");
         s.queued_at = t0;
         store.seed(kGame, "default", *pack_saves({}), "Other-PC");
       },
       "conflict",
       [](SyncState& s, const Computer& c) {
         s.queued_at.reset();
         s.conflict = c.state().conflict;  // its content is checked by the conflict tests
         EXPECT_TRUE(s.conflict);
       },
       true},
      {"download", Phase::Before, true,
       [&](Computer& c, SyncState& s, FakeStore& store) {
         c.write("x");
         synced(c, s);
         s.queued_at = t0;
         s.last_error = "old";
         s.conflict.reset();
         // A head with files: one with none over files is asked about, not taken.
         testing::TempDir other;
         other.write("slot.sav", "from the cloud");
         store.seed(kGame, "default", *pack_saves(*scan_save_folder(other.path(), {}, {})), "Other-PC");
       },
       "downloaded",
       [&](SyncState& s, const Computer& c) {
         EXPECT_EQ(c.save(), "from the cloud");
         EXPECT_EQ(folder_identity(c.root()), s.folder_identity);
         s.folder_files = seen_files(c.root());
         s.base_revision_id = c.state().base_revision_id;
         s.synced_fingerprint =
             scan_save_folder(c.home / "Saves", std::vector<std::string>{"**/*.sav"}, {})->fingerprint;
         s.synced_at = now;
         s.queued_at.reset();
         s.last_error.reset();
       },
       true},
      {"after exit, up to date", Phase::After, true,
       [&](Computer& c, SyncState& s, FakeStore&) {
         c.write("x");
         synced(c, s);
         s.queued_at = t0;
       },
       "up-to-date", [](SyncState&, const Computer&) {}, false},
      {"after exit, no client", Phase::After, false,
       [](Computer& c, SyncState&, FakeStore&) { c.write("x"); }, "queued",
       [&](SyncState& s, const Computer& c) {
         s.queued_at = now;
         s.queued_fingerprint =
             scan_save_folder(c.home / "Saves", std::vector<std::string>{"**/*.sav"}, {})->fingerprint;
       },
       true},
      {"upload succeeded", Phase::After, true,
       [&](Computer& c, SyncState& s, FakeStore&) {
         c.write("x");
         s.queued_at = t0;
         s.last_error = "old";
       },
       "uploaded",
       [&](SyncState& s, const Computer& c) {
         s.base_revision_id = c.state().base_revision_id;
         s.synced_fingerprint =
             scan_save_folder(c.home / "Saves", std::vector<std::string>{"**/*.sav"}, {})->fingerprint;
         s.synced_at = now;
         s.queued_at.reset();
         s.last_error.reset();
         // The folder sent is noted as the one synced.
         s.folder_identity = folder_identity(c.root());
         s.folder_files = seen_files(c.root());
         EXPECT_TRUE(s.folder_identity);
       },
       true},
      {"upload, server conflict", Phase::After, true,
       [&](Computer& c, SyncState& s, FakeStore& store) {
         c.write("x");
         s.queued_at = t0;
         store.seed(kGame, "default", *pack_saves({}), "Other-PC");
       },
       "conflict",
       [&](SyncState& s, const Computer& c) {
         s.queued_at.reset();
         s.conflict = c.state().conflict;
         EXPECT_TRUE(s.conflict);
         pending(s, c);
       },
       true},
      {"upload, no connection, already queued", Phase::After, true,
       [&](Computer& c, SyncState& s, FakeStore& store) {
         c.write("x");
         s.queued_at = t0;
         for (int i = 0; i < 3; ++i) store.fail_next(FakeStore::Route::Announce, Answer::text("", 503));
       },
       "queued", pending, true},
      {"upload, other failure", Phase::After, true,
       [&](Computer& c, SyncState& s, FakeStore& store) {
         c.write("x");
         s.queued_at = t0;
         store.fail_next(FakeStore::Route::Put, Answer::text("", 403));
       },
       "upload-failed",
       [&](SyncState& s, const Computer& c) {
         s.last_error = "The save couldn't be uploaded (storage answered 403).";
         pending(s, c);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeStore store;
    Computer computer("Alice-PC", clock_);
    SyncState state = computer.state();
    row.setup(computer, state, store);
    ASSERT_TRUE(sync::store_sync_state(computer.sync, kGame, state));
    // A marker the writer never produces shows whether the file was rewritten.
    const std::string marked = *computer.play.read("saves/game.json") + " ";
    computer.play.write("saves/game.json", marked);
    const auto client = row.online ? store.client() : nullptr;
    const SyncResult result = row.phase == Phase::Before
                                  ? sync::sync_before_launch(computer.sync, kGame, client)
                                  : sync::sync_after_exit(computer.sync, kGame, client);
    expect_kind(result, row.kind);
    EXPECT_EQ(computer.play.read("saves/game.json") != marked, row.written);
    SyncState expected = state;
    row.expect(expected, computer);
    EXPECT_EQ(computer.state(), expected);
  }
}

TEST(SlotNameTest, NamesAreMappedPerCodePointCutAndMadeUnique) {
  EXPECT_EQ(sync::backup_slot_name("default", "Bob's PC.Local", "20240305", 1),
            "default-bob-s-pc-local-20240305");
  EXPECT_EQ(sync::backup_slot_name("Slot_1", "Ünïcode PC", "20240305", 0), "slot_1--n-code-pc-20240305");
  const std::vector<std::string> listed = {"default-bob-s-pc-local-20240305",
                                           "default-bob-s-pc-local-20240305-2"};
  EXPECT_EQ(sync::unique_slot_name(listed, "default", "Bob's PC.Local", "20240305", 1),
            "default-bob-s-pc-local-20240305-3");
  const std::string taken = sync::backup_slot_name("default", std::string(80, 'X'), "20240305", 1);
  EXPECT_EQ(taken.size(), 64U);
  const std::string second =
      sync::unique_slot_name(std::vector<std::string>{taken}, "default", std::string(80, 'X'), "20240305", 1);
  EXPECT_EQ(second.size(), 64U);
  EXPECT_TRUE(second.ends_with("x-2"));
}

TEST_F(SyncTest, ARestorePutsTheBackupBackAndKeepsIt) {
  Computer alice("Alice-PC", clock_);
  const auto folder = backups_folder(alice.play.path(), kGame);
  for (int i = 1; i <= 5; ++i) {
    alice.write("v" + std::to_string(i));
    ASSERT_TRUE(create_save_backup(folder,
                                   *scan_save_folder(alice.home / "Saves", std::vector<std::string>{}, {}),
                                   BackupReason::BeforeDownload, i * 1000));
  }
  const std::string oldest = "0000000001000-before-download.zip";
  alice.write("now");
  auto made = restore_backup_held(alice.sync, kGame, oldest);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(*made);
  EXPECT_EQ((*made)->reason, "before-restore");
  EXPECT_EQ(alice.save(), "v1");
  const auto listed = alice.backups();
  EXPECT_EQ(listed.size(), 5U);
  EXPECT_EQ(listed.back().id, oldest);

  EXPECT_EQ(restore_backup_held(alice.sync, kGame, "../x.zip").error().message, "There is no such backup.");
  SyncState off = alice.state();
  off.rules->enabled = false;
  ASSERT_TRUE(sync::store_sync_state(alice.sync, kGame, off));
  EXPECT_EQ(restore_backup_held(alice.sync, kGame, oldest).error().code, "saves-disabled");
}

// The clock was ahead (60 s, 8 h) while five backups were made, then put right. The saves overwritten next,
// by a restore or by a cloud save's download, are still in a backup, and the backup is the answer.
TEST_F(SyncTest, AfterTheClockWentBackTheOverwrittenSavesAreBackedUp) {
  for (const std::int64_t ahead : {std::int64_t{60'000}, std::int64_t{8 * 3600'000}}) {
    for (const bool restore : {true, false}) {
      SCOPED_TRACE(std::to_string(ahead) + (restore ? " restore" : " download"));
      clock_.set_now_ms(kMarch5);
      FakeStore store;
      const auto client = store.client();
      Computer alice("Alice-PC", clock_);
      Computer bob("Bob-PC", clock_);
      bob.write("B1");
      ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
      ASSERT_TRUE(sync::sync_before_launch(alice.sync, kGame, client));
      ASSERT_EQ(alice.save(), "B1");

      clock_.set_now_ms(kMarch5 + ahead);
      const auto folder = backups_folder(alice.play.path(), kGame);
      testing::TempDir older;
      for (int i = 1; i <= 5; ++i) {
        older.write("slot.sav", "old " + std::to_string(i));
        clock_.advance(std::chrono::seconds(1));
        ASSERT_TRUE(create_save_backup(folder,
                                       *scan_save_folder(older.path(), std::vector<std::string>{}, {}),
                                       BackupReason::BeforeDownload, clock_.now_ms()));
      }
      clock_.set_now_ms(kMarch5 + 10'000);

      std::optional<SaveBackup> made;
      if (restore) {
        alice.write("newest");
        auto restored = restore_backup_held(alice.sync, kGame, alice.backups().back().id);
        ASSERT_TRUE(restored) << restored.error().message;
        made = *restored;
      } else {
        bob.write("B2");
        ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
        auto downloaded = sync::sync_before_launch(alice.sync, kGame, client);
        ASSERT_TRUE(downloaded) << downloaded.error().message;
        ASSERT_TRUE(std::holds_alternative<Downloaded>(*downloaded));
        made = std::get<Downloaded>(*downloaded).backup;
        EXPECT_EQ(alice.save(), "B2");
      }
      if (!made) {
        ADD_FAILURE() << "the overwritten saves are in no backup; backups: " << alice.backups().size();
        continue;
      }
      const auto held = unpack_saves(*find_save_backup(folder, made->id), {}, {});
      ASSERT_TRUE(held);
      EXPECT_EQ(*held, (std::vector<UnpackedSaveFile>{{"slot.sav", restore ? "newest" : "B1"}}));
      EXPECT_EQ(alice.backups().front(), *made);
    }
  }
}

// A backup whose entries unpack but cannot be written (a name longer than a file name may be; a file
// "a.sav" beside "a.sav/b.sav") fails the restore with the saves left whole; they are in the
// "before-restore" backup the restore made first as well.
TEST_F(SyncTest, ARestoreThatCannotWriteLeavesTheSavesWhole) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> unwritable = {
      {{"ok.sav", "fine"}, {std::string(1020, 'n') + ".sav", "too long"}},
      {{"a.sav", "file"}, {"a.sav/b.sav", "below a file"}},
  };
  for (std::size_t i = 0; i < unwritable.size(); ++i) {
    SCOPED_TRACE(unwritable[i].back().first.substr(0, 20));
    Computer alice("Alice-PC", clock_);
    alice.write("mine");
    alice.write("other", "second.sav");
    zip::Writer writer;
    for (const auto& [name, bytes] : unwritable[i]) {
      ASSERT_TRUE(writer.begin_entry(name));
      ASSERT_TRUE(writer.write(bytes));
      ASSERT_TRUE(writer.end_entry());
    }
    ASSERT_TRUE(writer.finish());
    const auto folder = backups_folder(alice.play.path(), kGame);
    const std::string id = "0000000001000-before-download.zip";
    std::filesystem::create_directories(folder);
    alice.play.write(std::filesystem::path(folder / id).lexically_relative(alice.play.path()), writer.take());
    ASSERT_TRUE(unpack_saves(*alice.play.read(folder.lexically_relative(alice.play.path()) / id),
                             std::vector<std::string>{"**/*.sav"}, {}));

    clock_.set_now_ms(kMarch5 + 1000 * static_cast<std::int64_t>(i + 1));
    const auto restored = restore_backup_held(alice.sync, kGame, id);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().code, "io");
    EXPECT_EQ(alice.save(), "mine");
    EXPECT_EQ(alice.save("second.sav"), "other");
    EXPECT_FALSE(alice.save("ok.sav"));
    const auto listed = alice.backups();
    const auto own = std::ranges::find(listed, std::string("before-restore"), &SaveBackup::reason);
    ASSERT_NE(own, listed.end());
    const auto kept = unpack_saves(*alice.play.read(folder.lexically_relative(alice.play.path()) / own->id),
                                   std::vector<std::string>{"**/*.sav"}, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::vector<UnpackedSaveFile>{{"second.sav", "other"}, {"slot.sav", "mine"}}));
  }
}

// The cloud's save can't go into this computer's save folder: a sub-folder is the player's link to
// another folder, or nobody may write to it. Each launch's download finds that out before a file
// changes; the card says why; seven tries leave the save whole and add one backup in all.
TEST_F(SyncTest, ASaveFolderThatCannotTakeTheCloudSaveKeepsItsSave) {
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "linked sub-folder" : "read-only sub-folder");
    FakeStore store;
    const auto client = store.client();
    Computer alice("Alice-PC", clock_);
    Computer bob("Bob-PC", clock_);
    alice.write("A1");
    alice.write("in sub", "sub/x.sav");
    ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client));
    ASSERT_TRUE(sync::sync_before_launch(bob.sync, kGame, client));
    ASSERT_EQ(bob.save(), "A1");

    alice.write("A2");
    alice.write(linked ? "new" : "changed in sub", linked ? "linked/y.sav" : "sub/x.sav");
    ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client));
    std::optional<test::ReadOnlyFolder> locked;
    if (linked) {
      bob.home.write("Elsewhere/y.sav", "the player's own");
      std::filesystem::create_directory_symlink(bob.home / "Elsewhere", bob.home / "Saves/linked");
    } else {
      locked.emplace(bob.home / "Saves/sub");
      if (!locked->held()) GTEST_SKIP() << "the file system can't keep root out of a folder";
    }
    const std::string why = linked ? (bob.home / "Saves/linked").string() + " is a link to another folder"
                                   : (bob.home / "Saves/sub").string() + " can't be written to (";

    for (int attempt = 0; attempt < 7; ++attempt) {
      SCOPED_TRACE("try " + std::to_string(attempt));
      clock_.set_now_ms(kMarch5 + 1000 * (attempt + 1));
      const SyncResult result = sync::sync_before_launch(bob.sync, kGame, client);
      ASSERT_FALSE(result);
      EXPECT_TRUE(
          result.error().message.starts_with("The saves weren't replaced and are as they were: " + why))
          << result.error().message;
      EXPECT_EQ(bob.save(), "A1");
      EXPECT_EQ(bob.save("sub/x.sav"), "in sub");
      EXPECT_EQ(bob.home.read("Elsewhere/y.sav"),
                linked ? std::optional<std::string>("the player's own") : std::nullopt);
      const auto status = build_status(bob.sync, kGame);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->last_error, result.error().message);
      EXPECT_FALSE(status->local_changed);
      EXPECT_EQ(bob.backups().size(), 1U);
    }
  }
}

// The store holds a background upload's request (the announce, or the storage's PUT) unanswered: a user's
// action that needs the lock cancels it at once, and the changes stay queued for the next pass; closing
// the launcher (the client's stop) ends a held transfer too.
TEST_F(SyncTest, AUserActionCancelsABackgroundUploadTheStoreHolds) {
  for (const FakeStore::Route held : {FakeStore::Route::Announce, FakeStore::Route::Put}) {
    SCOPED_TRACE(static_cast<int>(held));
    Computer alice("Alice-PC", clock_);
    alice.write(held == FakeStore::Route::Put ? "P" : "A");
    store_.fail_next(held, testing::Answer{.delay = testing::kForever});
    const std::size_t before = store_.server().request_count();
    auto background = std::async(std::launch::async, [&] {
      const SyncLock::Guard guard = alice.sync.sync_lock().lock();
      return sync::sync_after_exit_background(alice.sync, kGame, client_);
    });
    const std::size_t sent = held == FakeStore::Route::Put ? 2 : 1;
    ASSERT_TRUE(store_.server().wait_for_requests(before + sent));
    const auto asked = std::chrono::steady_clock::now();
    auto restored = std::async(std::launch::async, [&] { return restore_save_backup_for_test(alice); });
    ASSERT_EQ(restored.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    // Not cancelled, it would wait for the held request's 30 s time-out; a busy machine takes a few.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15));
    EXPECT_EQ(restored.get(), "There is no such backup.");
    EXPECT_EQ(background.get(), SyncResult(Queued{}));
    EXPECT_EQ(sync::queued_games(alice.sync), std::vector<std::string>{kGame});
  }

  // Closing: the client's stop ends a held storage transfer of a user's own run.
  Computer bob("Bob-PC", clock_);
  bob.write("B");
  auto closing = std::make_shared<api::ApiClient>(*client_);
  closing->stop = std::stop_source{};
  store_.fail_next(FakeStore::Route::Put, testing::Answer{.delay = testing::kForever});
  const std::size_t before = store_.server().request_count();
  auto upload =
      std::async(std::launch::async, [&] { return sync::sync_after_exit(bob.sync, kGame, closing); });
  ASSERT_TRUE(store_.server().wait_for_requests(before + 2));
  api::cancel_requests(*closing);
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(upload.get(), SyncResult(Queued{}));
}

// The store carried out this computer's commit but its answer never came back (a reset, or a launcher
// gone before it could write the state). Whatever runs next (the queue pass, the next launch, an exit
// after more play) takes that revision as its own: no conflict, no second upload on the old base, and
// the head is this computer's save.
TEST_F(SyncTest, ACommitWhoseAnswerWasLostIsThisComputersOwn) {
  enum class Next { QueuePass, Launch, ExitAfterMorePlay };
  struct Case {
    const char* name;
    Next next;
    bool killed;  // the state file as a kill between the commit and the state's write leaves it
  };
  const std::vector<Case> cases = {
      {"reset, then the queue pass", Next::QueuePass, false},
      {"reset, then a launch", Next::Launch, false},
      {"reset, then an exit after more play", Next::ExitAfterMorePlay, false},
      {"killed, then a launch", Next::Launch, true},
      {"killed, then an exit after more play", Next::ExitAfterMorePlay, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    Computer alice("Alice-PC", clock_);
    alice.write("A1");
    const auto announces = [&] {
      return store.server().requests_to("/api/v1/games/game/saves/default/uploads");
    };
    std::optional<std::string> killed_state;
    if (c.killed) {
      // What is on disk while the commit's answer is on its way is what a kill at that moment leaves.
      testing::HeldGate answer;
      store.server().set_observer([answer](const testing::Request& request, int) {
        if (request.path().ends_with("/commit")) answer.arrive();
      });
      auto upload = std::async(std::launch::async,
                               [&] { return sync::sync_after_exit(alice.sync, kGame, store.client()); });
      ASSERT_TRUE(answer.wait_arrived(1, std::chrono::minutes(2)));
      killed_state = alice.play.read("saves/game.json");
      answer.release();
      ASSERT_TRUE(upload.get());
      alice.play.write("saves/game.json", *killed_state);
    } else {
      store.after_next_commit(Answer{.close_without_answer = true});
      EXPECT_EQ(sync::sync_after_exit(alice.sync, kGame, store.client()), SyncResult(Queued{}));
    }
    ASSERT_EQ(store.revisions().size(), 1U);
    const records::SaveRevision landed = store.revisions().front();
    EXPECT_EQ(alice.state().base_revision_id, std::nullopt);

    SyncResult next;
    if (c.next == Next::QueuePass) {
      const auto results = sync::retry_queued(alice.sync, store.client());
      ASSERT_EQ(results.size(), 1U);
      next = results[0].second;
    } else if (c.next == Next::Launch) {
      next = sync::sync_before_launch(alice.sync, kGame, store.client());
    } else {
      alice.write("A2");
      next = sync::sync_after_exit(alice.sync, kGame, store.client());
    }
    expect_kind(next, "uploaded");
    ASSERT_TRUE(next && std::holds_alternative<Uploaded>(*next));
    const std::string expected_head = c.next == Next::ExitAfterMorePlay ? "A2" : "A1";
    const records::SaveRevision head = *store.head(kGame, "default");
    EXPECT_EQ(std::get<Uploaded>(*next).revision_id, head.id);
    EXPECT_EQ(unpack_saves(store.archive(head.id), {}, {})->at(0),
              (UnpackedSaveFile{"slot.sav", expected_head}));
    // A1 once; A2, after more play, on top of it.
    const std::size_t made = c.next == Next::ExitAfterMorePlay ? 2 : 1;
    EXPECT_EQ(store.revisions().size(), made);
    EXPECT_EQ(announces().size(), made);
    if (made == 2) {
      EXPECT_EQ(head.parent_id, landed.id);
      EXPECT_NE(announces().back().body.find("\"baseRevisionId\":\"" + landed.id + "\""), std::string::npos);
    }
    const SyncState after = alice.state();
    EXPECT_EQ(after.conflict, std::nullopt);
    EXPECT_EQ(after.base_revision_id, head.id);
    EXPECT_EQ(after.queued_at, std::nullopt);
    EXPECT_EQ(after.pending_uploads, std::nullopt);
    EXPECT_EQ(sync::sync_before_launch(alice.sync, kGame, store.client()), SyncResult(UpToDate{}));
  }
}

// Alice's upload landed, its answer lost; Bob then took that save, played and sent his on top, once or
// more. Alice's files are exactly what Bob's saves were built on: her next launch brings his newest
// down, by whichever road her saves went before it, with no question, and nothing of his below the
// head is fetched to tell. Files she changed since are a question all the same.
TEST_F(SyncTest, AnUploadThatLandedAndWasBuiltOnElsewhereIsNoConflict) {
  enum class Then { Launch, QueuePassThenLaunch, MorePlayThenLaunch };
  const std::vector<std::pair<const char*, Then>> roads = {
      {"a launch", Then::Launch},
      {"the queue pass, then a launch", Then::QueuePassThenLaunch},
      {"more play, then a launch", Then::MorePlayThenLaunch},
  };
  for (const int plays : {1, 2, 3}) {
    for (const auto& [name, then] : roads) {
      SCOPED_TRACE(std::string(name) + ", plays elsewhere: " + std::to_string(plays));
      FakeStore store;
      const auto client = store.client();
      Computer alice("Alice-PC", clock_);
      Computer bob("Bob-PC", clock_);
      alice.write("A1");
      store.after_next_commit(Answer{.close_without_answer = true});
      ASSERT_EQ(sync::sync_after_exit(alice.sync, kGame, client), SyncResult(Queued{}));
      const records::SaveRevision landed = *store.head(kGame, "default");
      ASSERT_TRUE(sync::sync_before_launch(bob.sync, kGame, client));
      ASSERT_EQ(bob.save(), "A1");
      for (int play = 2; play < 2 + plays; ++play) {
        bob.write(std::string("B").append(std::to_string(play)));
        ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client));
      }
      const records::SaveRevision newer = *store.head(kGame, "default");
      const std::string newest = std::string("B").append(std::to_string(plays + 1));
      const auto fetched = [&] {
        std::vector<std::string> ids;
        for (const testing::Request& request : store.server().requests()) {
          if (request.method == "GET" && request.path().starts_with("/storage/"))
            ids.push_back(request.path().substr(9));
        }
        return ids;
      };
      const std::size_t fetched_before = fetched().size();

      if (then == Then::QueuePassThenLaunch) {
        const auto passed = sync::retry_queued(alice.sync, client);
        ASSERT_EQ(passed.size(), 1U);
        EXPECT_EQ(passed[0].second, SyncResult(UpToDate{})) << passed[0].second.error().message;
        EXPECT_EQ(alice.state().base_revision_id, landed.id);
      }
      if (then == Then::MorePlayThenLaunch) alice.write("A2");
      const SyncResult launch = sync::sync_before_launch(alice.sync, kGame, client);
      // Only her own revision is fetched to know it, and then the head to bring it down.
      for (std::size_t i = fetched_before; i < fetched().size(); ++i) {
        EXPECT_TRUE(fetched()[i] == landed.id || fetched()[i] == newer.id) << fetched()[i];
      }
      if (then == Then::MorePlayThenLaunch) {
        ASSERT_TRUE(launch && std::holds_alternative<Conflict>(*launch)) << "A2 beside " << newest;
        EXPECT_EQ(std::get<Conflict>(*launch).conflict.cloud_head, newer);
        EXPECT_EQ(alice.save(), "A2");
        continue;
      }
      ASSERT_TRUE(launch && std::holds_alternative<Downloaded>(*launch))
          << (launch ? "" : launch.error().message);
      EXPECT_EQ(std::get<Downloaded>(*launch).revision_id, newer.id);
      EXPECT_EQ(alice.save(), newest);
      EXPECT_FALSE(alice.state().conflict);
      EXPECT_FALSE(alice.state().pending_uploads);
      EXPECT_EQ(store.revisions().size(), 1U + static_cast<std::size_t>(plays));
    }
  }
}

// Settling on this computer's landed upload to the game's slot keeps the uploads to other slots still
// pending ("keep both", its answer lost): the new slot is found again, never made twice.
TEST_F(SyncTest, SettlingOnALandedUploadKeepsThoseToOtherSlots) {
  Computer alice("Alice-PC", clock_);
  alice.write("A1");
  store_.after_next_commit(Answer{.close_without_answer = true});
  ASSERT_EQ(sync::sync_after_exit(alice.sync, kGame, client_), SyncResult(Queued{}));
  const records::SaveRevision landed = *store_.head(kGame, "default");
  SyncState state = alice.state();
  ASSERT_TRUE(state.pending_uploads && state.pending_uploads->size() == 1U);
  const PendingUpload kept{std::nullopt, std::string(64, 'a'), 7, "f", "default-alice-pc-20240305"};
  state.pending_uploads->insert(state.pending_uploads->begin(), kept);
  Computer bob("Bob-PC", clock_);
  ASSERT_TRUE(sync::sync_before_launch(bob.sync, kGame, client_));
  bob.write("B2");
  ASSERT_TRUE(sync::sync_after_exit(bob.sync, kGame, client_));

  for (const bool under : {false, true}) {
    SCOPED_TRACE(under ? "the head built on it" : "the head itself");
    SyncState settled = state;
    const records::SaveRevision head = under ? *store_.head(kGame, "default") : landed;
    if (under) {
      EXPECT_EQ(sync::adopt_landed_under(alice.sync, client_, kGame, settled, head),
                sync::LandedUnder::Adopted);
    } else {
      EXPECT_EQ(sync::adopt_own_head(alice.sync, settled, head, nullptr), sync::OwnHead::Pending);
    }
    EXPECT_EQ(settled.base_revision_id, landed.id);
    EXPECT_EQ(settled.pending_uploads, std::vector<PendingUpload>{kept});
  }
}

// The player presses Play while the exit's upload waits for its commit's answer, which the store has
// already carried out: the launch cancels the upload, finds that revision at the head and takes it as
// this computer's own. The game starts with no conflict and the store keeps one revision.
TEST_F(SyncTest, ALaunchOvertakingACommitInFlightFindsItsOwnSave) {
  Computer alice("Alice-PC", clock_);
  alice.write("A1");
  testing::HeldGate answer;
  store_.server().set_observer([&](const testing::Request& request, int) {
    if (request.path().ends_with("/commit")) answer.arrive();
  });
  auto exit_sync = std::async(std::launch::async, [&] {
    const SyncLock::Guard guard = alice.sync.sync_lock().lock();
    return sync::sync_after_exit_background(alice.sync, kGame, client_);
  });
  ASSERT_TRUE(answer.wait_arrived(1, std::chrono::minutes(2)));
  RecordingSink sink;
  const SyncResult launch = sync::sync_before_launch(alice.sync, kGame, client_);
  emit_saves_event(sink, kGame, SyncPhase::BeforeLaunch, launch);
  answer.release();
  EXPECT_EQ(exit_sync.get(), SyncResult(Queued{}));
  ASSERT_TRUE(launch) << launch.error().message;
  ASSERT_EQ(store_.revisions().size(), 1U);
  EXPECT_EQ(launch, SyncResult(Uploaded{store_.revisions().front().id}));
  EXPECT_EQ(sink.names(), std::vector<std::string>{"play:saves"});
  EXPECT_EQ(store_.server().requests_to("/api/v1/games/game/saves/default/uploads").size(), 1U);
  EXPECT_EQ(alice.state().base_revision_id, store_.revisions().front().id);
  EXPECT_EQ(sync::queued_games(alice.sync), std::vector<std::string>{});
}

// Another computer's save is still a conflict, with this computer's upload pending or not; the same
// files from elsewhere are not.
TEST_F(SyncTest, AnotherComputersHeadIsAConflictEvenWithAnUploadPending) {
  Computer alice("Alice-PC", clock_);
  alice.write("A1");
  // The announce never answered: nothing landed.
  store_.fail_next(FakeStore::Route::Announce, Answer{.close_without_answer = true});
  EXPECT_EQ(sync::sync_after_exit(alice.sync, kGame, client_), SyncResult(Queued{}));
  ASSERT_TRUE(alice.state().pending_uploads);
  const records::SaveRevision other = store_.seed(kGame, "default", *pack_saves({}), "Other-PC");
  const SyncResult queued = sync::retry_queued(alice.sync, client_).at(0).second;
  ASSERT_TRUE(queued);
  EXPECT_EQ(std::get<Conflict>(*queued).conflict.cloud_head, other);
  EXPECT_EQ(sync::sync_before_launch(alice.sync, kGame, client_),
            SyncResult(Conflict{*alice.state().conflict}));

  // Bob has exactly Alice's files, never synced: her head is his save too.
  Computer bob("Bob-PC", clock_);
  const records::SaveRevision same = store_.seed(
      kGame, "bobs",
      *pack_saves(*scan_save_folder(alice.home / "Saves", std::vector<std::string>{"**/*.sav"}, {}),
                  PackFor::Upload),
      "Alice-PC");
  SyncState state = bob.state();
  state.slot = "bobs";
  ASSERT_TRUE(sync::store_sync_state(bob.sync, kGame, state));
  bob.write("A1");
  EXPECT_EQ(sync::sync_before_launch(bob.sync, kGame, client_), SyncResult(UpToDate{}));
  EXPECT_EQ(bob.state().base_revision_id, same.id);
  EXPECT_EQ(bob.state().conflict, std::nullopt);
}

// "Keep this computer's" whose answer was lost: the conflict stays stored, but the next launch finds
// the kept save at the head and plays; nothing is asked again and no second revision is made.
TEST_F(SyncTest, AKeepLocalWhoseAnswerWasLostSettlesTheConflict) {
  Computer alice("Alice-PC", clock_);
  Computer bob("Bob-PC", clock_);
  alice.write("A1");
  ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client_));
  bob.write("B1");
  ASSERT_TRUE(std::holds_alternative<Conflict>(*sync::sync_before_launch(bob.sync, kGame, client_)));
  store_.after_next_commit(Answer{.close_without_answer = true});
  EXPECT_EQ(resolve_conflict(bob.sync, kGame, client_, Resolution::KeepLocal).error().code, "offline");
  ASSERT_EQ(store_.revisions().size(), 2U);
  EXPECT_TRUE(bob.state().conflict);
  EXPECT_EQ(sync::sync_after_exit(bob.sync, kGame, nullptr), SyncResult(Conflict{*bob.state().conflict}));

  const SyncResult launch = sync::sync_before_launch(bob.sync, kGame, client_);
  ASSERT_TRUE(launch) << launch.error().message;
  EXPECT_EQ(launch, SyncResult(Uploaded{store_.revisions().back().id}));
  EXPECT_EQ(bob.state().conflict, std::nullopt);
  EXPECT_EQ(bob.state().base_revision_id, store_.revisions().back().id);
  EXPECT_EQ(store_.revisions().size(), 2U);
  EXPECT_EQ(bob.save(), "B1");

  // Pressed again before a launch, the same keep finds its own save at the head instead of a conflict.
  Computer carol("Carol-PC", clock_);
  carol.write("C1");
  ASSERT_TRUE(std::holds_alternative<Conflict>(*sync::sync_before_launch(carol.sync, kGame, client_)));
  store_.after_next_commit(Answer{.close_without_answer = true});
  EXPECT_EQ(resolve_conflict(carol.sync, kGame, client_, Resolution::KeepLocal).error().code, "offline");
  const SyncResult again = resolve_conflict(carol.sync, kGame, client_, Resolution::KeepLocal);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again, SyncResult(Uploaded{store_.revisions().back().id}));
  EXPECT_EQ(store_.revisions().size(), 3U);
  EXPECT_EQ(carol.state().conflict, std::nullopt);
}

// "Keep both" whose answer was lost (the new slot's commit, or the cloud save's link after it) says it
// failed, and the store may hold the new slot all the same. Pressed again it takes that slot as its own:
// one new slot holding this computer's save, the cloud's save here, nothing asked again.
TEST_F(SyncTest, AKeepBothWhoseAnswerWasLostMakesOneSlot) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> lose;
  };
  const std::vector<Case> cases = {
      {"the commit's answer lost",
       [](FakeStore& store) { store.after_next_commit(Answer{.close_without_answer = true}); }},
      {"the cloud save's download lost",
       [](FakeStore& store) {
         store.fail_next(FakeStore::Route::Fetch, Answer{.close_without_answer = true});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    Computer alice("Alice-PC", clock_);
    Computer bob("Bob-PC", clock_);
    alice.write("A1");
    ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, store.client()));
    const records::SaveRevision cloud = *store.head(kGame, "default");
    bob.write("B1");
    ASSERT_TRUE(std::holds_alternative<Conflict>(*sync::sync_before_launch(bob.sync, kGame, store.client())));

    c.lose(store);
    const SyncResult lost = resolve_conflict(bob.sync, kGame, store.client(), Resolution::KeepBoth);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, "offline");
    ASSERT_EQ(store.revisions().size(), 2U);
    const records::SaveRevision slot = store.revisions().back();
    EXPECT_TRUE(bob.state().conflict);

    const SyncResult again = resolve_conflict(bob.sync, kGame, store.client(), Resolution::KeepBoth);
    ASSERT_TRUE(again) << again.error().message;
    const auto* kept = std::get_if<KeptBoth>(&*again);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->local_slot, slot.slot);
    EXPECT_EQ(kept->local_revision_id, slot.id);
    EXPECT_EQ(kept->revision_id, cloud.id);
    EXPECT_EQ(store.revisions().size(), 2U);
    EXPECT_EQ(store.head(kGame, slot.slot), slot);
    EXPECT_EQ(unpack_saves(store.archive(slot.id), {}, {})->at(0), (UnpackedSaveFile{"slot.sav", "B1"}));
    EXPECT_EQ(bob.save(), "A1");
    const SyncState after = bob.state();
    EXPECT_EQ(after.conflict, std::nullopt);
    EXPECT_EQ(after.base_revision_id, cloud.id);
    EXPECT_EQ(after.pending_uploads, std::nullopt);
    EXPECT_EQ(sync::sync_before_launch(bob.sync, kGame, store.client()), SyncResult(UpToDate{}));
  }
}

// "Keep this computer's" whose answer was lost, then the launcher started again: the conflict stays
// stored until something asks the store. The next pass finds the kept save at the head and settles it;
// a choice pressed meanwhile finds it first. None makes a revision or a slot, and none writes the other
// computer's save here.
TEST_F(SyncTest, AKeepLocalThatLandedIsRecognisedBeforeAnythingElse) {
  enum class Next { QueuePass, KeepLocal, KeepCloud, KeepBoth };
  const std::vector<std::pair<const char*, Next>> cases = {
      {"the next pass", Next::QueuePass},
      {"keep this computer's again", Next::KeepLocal},
      {"keep the cloud's", Next::KeepCloud},
      {"keep both", Next::KeepBoth},
  };
  for (const auto& [name, next] : cases) {
    SCOPED_TRACE(name);
    FakeStore store;
    Computer alice("Alice-PC", clock_);
    Computer bob("Bob-PC", clock_);
    alice.write("A1");
    ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, store.client()));
    bob.write("B1");
    ASSERT_TRUE(std::holds_alternative<Conflict>(*sync::sync_before_launch(bob.sync, kGame, store.client())));
    store.after_next_commit(Answer{.close_without_answer = true});
    ASSERT_EQ(resolve_conflict(bob.sync, kGame, store.client(), Resolution::KeepLocal).error().code,
              "offline");
    ASSERT_EQ(store.revisions().size(), 2U);
    const records::SaveRevision landed = store.revisions().back();
    ASSERT_TRUE(bob.state().conflict);
    const std::size_t announces =
        store.server().requests_to("/api/v1/games/game/saves/default/uploads").size();

    SyncResult result;
    if (next == Next::QueuePass) {
      const auto results = sync::retry_queued(bob.sync, store.client());
      EXPECT_EQ(results.size(), 1U);
      if (results.empty()) continue;
      EXPECT_EQ(results[0].first, kGame);
      result = results[0].second;
    } else {
      const Resolution r = next == Next::KeepLocal   ? Resolution::KeepLocal
                           : next == Next::KeepCloud ? Resolution::KeepCloud
                                                     : Resolution::KeepBoth;
      result = resolve_conflict(bob.sync, kGame, store.client(), r);
    }
    EXPECT_EQ(result, SyncResult(Uploaded{landed.id}));
    EXPECT_EQ(store.revisions().size(), 2U);
    EXPECT_EQ(store.server().requests_to("/api/v1/games/game/saves/default/uploads").size(), announces);
    const auto slots = api::list_save_slots(store.client(), kGame);
    ASSERT_TRUE(slots);
    EXPECT_EQ(slots->slots.size(), 1U);
    EXPECT_EQ(bob.save(), "B1");
    EXPECT_EQ(bob.backups().size(), 0U);
    const SyncState after = bob.state();
    EXPECT_EQ(after.conflict, std::nullopt);
    EXPECT_EQ(after.base_revision_id, landed.id);
    EXPECT_EQ(after.pending_uploads, std::nullopt);
    EXPECT_EQ(sync::sync_before_launch(bob.sync, kGame, store.client()), SyncResult(UpToDate{}));
  }
}

// A waiting save is never read while a process of its game runs (the game may be writing it): the queue
// pass leaves it waiting, and it goes up once the game has ended.
TEST_F(SyncTest, AWaitingSaveWaitsWhileItsGameRuns) {
  Computer alice("Alice-PC", clock_);
  std::atomic<bool> running{false};
  alice.sync.set_game_running([&](std::string_view slug) { return slug == kGame && running.load(); });
  alice.write("A1");
  ASSERT_EQ(sync::sync_after_exit(alice.sync, kGame, nullptr), SyncResult(Queued{}));

  running = true;
  alice.write("A2, half written");
  const auto passed = sync::retry_queued(alice.sync, client_);
  ASSERT_EQ(passed.size(), 1U);
  EXPECT_EQ(passed[0].second, SyncResult(Queued{}));
  EXPECT_TRUE(store_.revisions().empty()) << "a save went up while its game ran";
  EXPECT_TRUE(alice.state().queued_at);

  running = false;
  alice.write("A2");
  const SyncResult after = sync::sync_after_exit(alice.sync, kGame, client_);
  ASSERT_TRUE(after && std::holds_alternative<Uploaded>(*after));
  ASSERT_EQ(store_.revisions().size(), 1U);
  EXPECT_EQ(unpack_saves(store_.archive(store_.revisions()[0].id), {}, {})->at(0),
            (UnpackedSaveFile{"slot.sav", "A2"}));
}

// Folders nested below `root` past the longest path the system opens: unreadable by anyone, root
// included.
const std::string kLongName(250, 'd');
void nest_past_the_longest_path(const std::filesystem::path& root) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; depth < 18 && fd >= 0; ++depth) {
    ASSERT_EQ(mkdirat(fd, kLongName.c_str(), 0755), 0);
    const int next = openat(fd, kLongName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(fd);
}
// Takes the nest down from the bottom, through descriptors, as no path reaches it.
void take_down_the_nest(const std::filesystem::path& root) {
  std::vector<int> chain{open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int depth = 0; depth < 17; ++depth)
    chain.push_back(openat(chain.back(), kLongName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (!chain.empty()) {
    const int at = chain.back();
    chain.pop_back();
    (void)unlinkat(at, kLongName.c_str(), AT_REMOVEDIR);
    close(at);
  }
}

// A save folder that can't be read is named in the answer, in words, and the card's last error keeps it.
TEST_F(SyncTest, AScanErrorNamesWhatCouldNotBeReadAndIsKept) {
  Computer alice("Alice-PC", clock_);
  alice.write("A1");
  nest_past_the_longest_path(alice.root());

  const SyncResult result = sync::sync_after_exit(alice.sync, kGame, client_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "io");
  EXPECT_TRUE(result.error().message.starts_with("The save folder \"dddd")) << result.error().message;
  EXPECT_TRUE(result.error().message.ends_with("\" can't be read: file name too long."))
      << result.error().message;
  EXPECT_EQ(alice.state().last_error, result.error().message);
  EXPECT_TRUE(store_.revisions().empty());
  take_down_the_nest(alice.root());
}

// The card's word that the save folder can't be read goes once it reads again, also when the saves are
// in step and nothing is sent.
TEST_F(SyncTest, AScanErrorGoesOnceTheFolderReadsAgain) {
  Computer alice("Alice-PC", clock_);
  alice.write("A1");
  ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client_));
  nest_past_the_longest_path(alice.root());
  ASSERT_FALSE(sync::sync_after_exit(alice.sync, kGame, client_));
  ASSERT_TRUE(alice.state().last_error);
  take_down_the_nest(alice.root());

  EXPECT_EQ(sync::sync_after_exit(alice.sync, kGame, client_), SyncResult(UpToDate{}));
  EXPECT_EQ(alice.state().last_error, std::nullopt);
  EXPECT_EQ(store_.revisions().size(), 1U);
}

// A save left waiting with nothing to send (a reading the game disturbed, its files then found to be the
// synced ones) is no longer waiting after the next queue pass, which sends nothing; after play the wait
// stays as it is.
TEST_F(SyncTest, AWaitWithNothingLeftToSendEndsAtTheQueuePass) {
  Computer alice("Alice-PC", clock_);
  alice.write("A1");
  ASSERT_TRUE(sync::sync_after_exit(alice.sync, kGame, client_));
  ASSERT_EQ(store_.revisions().size(), 1U);
  SyncState waiting = alice.state();
  waiting.queued_at = clock::format_timestamp(clock_.now_ms());
  ASSERT_TRUE(sync::store_sync_state(alice.sync, kGame, waiting));

  EXPECT_EQ(sync::sync_after_exit(alice.sync, kGame, client_), SyncResult(UpToDate{}));
  EXPECT_TRUE(alice.state().queued_at);
  const auto passed = sync::retry_queued(alice.sync, client_);
  ASSERT_EQ(passed.size(), 1U);
  EXPECT_EQ(passed[0].second, SyncResult(UpToDate{}));
  EXPECT_EQ(alice.state().queued_at, std::nullopt);
  EXPECT_TRUE(sync::queued_games(alice.sync).empty());
  EXPECT_EQ(store_.revisions().size(), 1U);
}

}  // namespace
}  // namespace tarvel::saves
