// One computer, one data folder, two people signing in in turn: alice and bob, each with a cloud of their
// own (a store each), both owning the stand-in game. What one plays stays theirs.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "fake_backend.hpp"
#include "fake_store.hpp"
#include "quiet_clock.hpp"
#include "recording_sink.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/play/background.hpp"
#include "tarvel/play/launch.hpp"
#include "tarvel/play/playtime.hpp"
#include "tarvel/play/save_commands.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/saves/accounts.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/save_folder.hpp"
#include "tarvel/saves/scan.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/held_gate.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "test_clock.hpp"

namespace tarvel::play {
namespace {

using namespace std::chrono_literals;
using frontend::PlayState;
using frontend::PlayStateEvent;
using frontend::SaveConflictEvent;
using frontend::SavesEvent;
using frontend::SyncPhase;
namespace fs = std::filesystem;

struct TwoAccountsTest : ::testing::Test {
  testing::TempDir dir;
  saves::test::FakeStore alice_cloud;
  saves::test::FakeStore bob_cloud;
  std::shared_ptr<test::SharedFakeClock> clock = std::make_shared<test::SharedFakeClock>();
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
  std::shared_ptr<PlayService> service;
  InstalledLaunch installed;

  void SetUp() override {
    PlayConfig config;
    config.poll_interval = 10ms;
    config.device_name = "Family-PC";
    config.saves_quiet_clock = saves::test::saves_left_alone();
    config.root_folders = saves::SaveRootFolders{dir / "home", dir / "home/Documents"};
    config.allow_http_loopback = true;
    service = PlayService::create({dir / "data", backend, sink, clock, config, nullptr});
    const fs::path game = dir.make_dir("lib/demo");
    fs::create_directories(game / "bin");
    fs::copy_file(TARVEL_FAKE_GAME_PATH, game / "bin/game");
    installed = {game,
                 "demo",
                 "g-demo",
                 records::GameChannel::Stable,
                 contracts::Platform::LinuxX64,
                 {"bin/game", {}, ""}};
    records::LibraryEntry owned;
    owned.game.id = "g-demo";
    owned.game.slug = "demo";
    backend->library_answer = records::Cached<records::LibraryResponse>{{{owned}}, false, {}};
    records::GameDetail detail;
    detail.slug = "demo";
    detail.cloud_saves.enabled = true;
    detail.cloud_saves.platforms["linux-x64"] = {"{home}/Saves", {"**/*.sav"}, {}};
    backend->game_answer = records::Cached<records::GameDetail>{detail, false, {}};
    sign_in("alice");
  }
  void TearDown() override { service->shutdown(); }

  // "alice" or "bob" with their own store; "" signs out.
  void sign_in(const std::string& who) {
    if (who.empty()) return backend->set_account(nullptr, "");
    backend->set_account((who == "alice" ? alice_cloud : bob_cloud).client(), who);
  }
  // The person is signed in and the store can't be reached.
  void store_away(const std::string& who) { backend->set_account(nullptr, who); }

  fs::path save_file() const { return dir / "home/Saves/slot.sav"; }
  void write_save(const std::string& content) const {
    fs::create_directories(save_file().parent_path());
    std::ofstream(save_file()) << content;
  }
  std::string read_save() const {
    std::ifstream in(save_file());
    if (!in) return "(none)";
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The one save file the cloud's head of the game holds; "(none)" for no head.
  static std::string head_save(const saves::test::FakeStore& cloud) {
    const auto head = cloud.head("demo", "default");
    if (!head) return "(none)";
    auto files = saves::unpack_saves(cloud.archive(head->id), {}, {});
    if (!files || files->size() != 1) return "(unreadable)";
    return (*files)[0].bytes;
  }
  // Whether the store was asked anything about the game's saves.
  static bool asked_about_saves(saves::test::FakeStore& cloud) {
    return std::ranges::any_of(cloud.server().requests(), [](const testing::Request& r) {
      return r.path().starts_with("/api/v1/games/demo/saves");
    });
  }

  std::expected<LaunchResult, errors::CommandError> launch_game(bool skip_cloud_saves = false) {
    return launch(
        *service, "demo", [this] { return installed; },
        options::LaunchOptions{"--forever", {}, skip_cloud_saves});
  }
  // Stops the running game and waits until it is gone, with or without an after-exit sync.
  void end_play() {
    const auto exits = [](const std::vector<frontend::PlayEvent>& events) {
      return std::ranges::count_if(events, [](const frontend::PlayEvent& e) {
        const auto* state = std::get_if<PlayStateEvent>(&e);
        return state && state->state == PlayState::Exited;
      });
    };
    const auto before = exits(sink->events());
    ASSERT_TRUE(service->stop_game("demo", true));
    const auto seen = sink->wait_for([&](const auto& events) { return exits(events) > before; });
    ASSERT_GT(exits(seen), before) << "the play never ended";
  }
  // Alice's play ends after she signed out, so her save waits for her; bob then plays with cloud saves
  // skipped, which parks her save for her.
  void park_alices_save() {
    ASSERT_TRUE(launch_game());
    play("alice 1", [&] { sign_in(""); });
    sign_in("bob");
    ASSERT_TRUE(launch_game(true));
    end_play();
    ASSERT_EQ(saves::sync::parked_saves(*service->saves(), "alice").size(), 1U);
  }
  fs::path parked() const { return service->play_folder() / "parked"; }
  // The archive of a save holding one "slot.sav".
  std::string archive_of(const std::string& content) const {
    const testing::TempDir elsewhere;
    elsewhere.write("slot.sav", content);
    const std::vector<std::string> include{"**/*.sav"};
    return *saves::pack_saves(*saves::scan_save_folder(elsewhere.path(), include, {}),
                              saves::PackFor::Upload);
  }
  static std::size_t after_exits(const std::vector<frontend::PlayEvent>& events) {
    return static_cast<std::size_t>(std::ranges::count_if(events, [](const frontend::PlayEvent& e) {
      const auto* saves = std::get_if<SavesEvent>(&e);
      return saves && saves->phase == SyncPhase::AfterExit;
    }));
  }
  // A play of the running game: it saves `content`, then `at_end` happens, then it ends; waits for its
  // after-exit sync.
  void play(const std::string& content, const std::function<void()>& at_end = {}) {
    const std::size_t before = after_exits(sink->events());
    write_save(content);
    if (at_end) at_end();
    ASSERT_TRUE(service->stop_game("demo", true));
    const auto seen = sink->wait_for([&](const auto& events) { return after_exits(events) > before; });
    ASSERT_GT(after_exits(seen), before) << "the play never ended";
  }
  // The last choice put to the page for the game.
  std::optional<frontend::SaveConflictInfo> last_choice() const {
    std::optional<frontend::SaveConflictInfo> found;
    for (const auto& e : sink->events()) {
      if (const auto* conflict = std::get_if<SaveConflictEvent>(&e)) found = conflict->conflict;
    }
    return found;
  }
};

// Alice's game ends while she is signed in and the store refuses her; she signs out and bob signs in. His
// passes never touch her save; it goes up to her cloud once she is back.
TEST_F(TwoAccountsTest, ASaveWaitingForOneAccountNeverGoesUpUnderAnother) {
  ASSERT_TRUE(launch_game());
  play("alice 1", [&] { store_away("alice"); });
  ASSERT_TRUE(saves::sync::load_sync_state(*service->saves(), "demo").queued_at);

  sign_in("");
  sign_in("bob");
  background_pass(*service);
  background_pass(*service);
  EXPECT_FALSE(asked_about_saves(bob_cloud)) << "alice's save was tried under bob";
  EXPECT_TRUE(bob_cloud.revisions().empty());

  sign_in("alice");
  background_pass(*service);
  EXPECT_EQ(head_save(alice_cloud), "alice 1");
  EXPECT_FALSE(saves::sync::load_sync_state(*service->saves(), "demo").queued_at);
}

// Alice signs out while her game runs, so her save waits for her. Bob signs in and presses Play: he is
// asked first, and whatever he chooses nothing of hers goes to his cloud unless he takes them, his play
// never reaches her cloud, and her save is in her cloud once she signs in again.
struct ChoiceCase {
  const char* name;
  std::optional<std::string> bob_has;  // bob's own cloud save
  frontend::Resolution choice;
  std::string bob_plays_from;  // the save his game starts on
};

void PrintTo(const ChoiceCase& c, std::ostream* out) {
  *out << c.name;
}

struct AnotherAccountsSaves : TwoAccountsTest, ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(AnotherAccountsSaves, AreAskedAboutFirstAndKeptForTheirAccount) {
  const ChoiceCase& c = GetParam();
  if (c.bob_has) {
    const auto elsewhere = dir.make_dir("bob-elsewhere");
    std::ofstream(elsewhere / "slot.sav") << *c.bob_has;
    const std::vector<std::string> include{"**/*.sav"};
    auto scan = saves::scan_save_folder(elsewhere, include, {});
    ASSERT_TRUE(scan);
    bob_cloud.seed("demo", "default", *saves::pack_saves(*scan, saves::PackFor::Upload), "Bob-Laptop");
  }
  const std::size_t bob_had = bob_cloud.revisions().size();

  ASSERT_TRUE(launch_game());
  play("alice 1", [&] { sign_in(""); });
  sign_in("bob");
  const auto before = status_for_game(*service, "demo");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->other_account, true) << "bob's status doesn't say the saves here are alice's";
  EXPECT_EQ(before->local_files, 1U);

  auto refused = launch_game();
  if (refused) (void)service->stop_game("demo", true);
  ASSERT_FALSE(refused) << "bob's game started on alice's saves";
  EXPECT_EQ(refused.error().code, "save-conflict");
  const auto choice = last_choice();
  ASSERT_TRUE(choice);
  EXPECT_NE(json::to_compact_text(*choice).find(R"("otherAccount":true)"), std::string::npos)
      << "the choice doesn't say the saves are another account's: " << json::to_compact_text(*choice);
  EXPECT_EQ(bob_cloud.revisions().size(), bob_had) << "alice's save went to bob's cloud unasked";
  EXPECT_EQ(read_save(), "alice 1");

  ASSERT_TRUE(resolve_save_conflict(*service, "demo", c.choice));
  EXPECT_EQ(read_save(), c.bob_plays_from);
  EXPECT_EQ(status_for_game(*service, "demo")->other_account, std::nullopt)
      << "taken over, the saves are bob's";
  if (c.choice != frontend::Resolution::KeepLocal) {
    EXPECT_EQ(bob_cloud.revisions().size(), bob_had);
  }

  ASSERT_TRUE(launch_game());
  play("bob 2");
  EXPECT_EQ(head_save(bob_cloud), "bob 2");
  EXPECT_TRUE(alice_cloud.revisions().empty()) << "bob's play went to alice's cloud";

  // Alice is back: what she left goes to her cloud, and her Play asks her about bob's saves.
  sign_in("alice");
  background_pass(*service);
  EXPECT_EQ(head_save(alice_cloud), "alice 1");
  ASSERT_EQ(alice_cloud.revisions().size(), 1U);
  auto asked = launch_game();
  if (asked) (void)service->stop_game("demo", true);
  ASSERT_FALSE(asked) << "alice's game started on bob's saves";
  ASSERT_TRUE(resolve_save_conflict(*service, "demo", frontend::Resolution::KeepCloud));
  EXPECT_EQ(read_save(), "alice 1");
  EXPECT_EQ(head_save(bob_cloud), "bob 2");
}

INSTANTIATE_TEST_SUITE_P(
    Choices, AnotherAccountsSaves,
    ::testing::Values(ChoiceCase{"NoCloudSaveOfHisHeStartsWithoutHers", std::nullopt,
                                 frontend::Resolution::KeepCloud, "(none)"},
                      ChoiceCase{"HisCloudSaveHeKeepsIt", "bob 0", frontend::Resolution::KeepCloud, "bob 0"},
                      ChoiceCase{"NoCloudSaveOfHisHeTakesHers", std::nullopt, frontend::Resolution::KeepLocal,
                                 "alice 1"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// Alice's folder is missing, emptied or a stand-in the game made when bob takes the game's saves over:
// whatever bob does, alice's cloud never gets an empty save nor the stand-in's as her newest, and bob's
// "keep this computer's" never puts an empty save over his own.
enum class Folder { Missing, Emptied, StandIn };
enum class Bob { KeepsTheCloud, KeepsThisComputers, SkipsCloudSaves };

struct TakeOverOfAFolderNotHers : TwoAccountsTest, ::testing::WithParamInterface<std::tuple<Folder, Bob>> {};

TEST_P(TakeOverOfAFolderNotHers, NeverSendsItAsHers) {
  const auto [folder, bob] = GetParam();
  {
    const auto elsewhere = dir.make_dir("bob-elsewhere");
    std::ofstream(elsewhere / "slot.sav") << "bob 0";
    const std::vector<std::string> include{"**/*.sav"};
    auto scan = saves::scan_save_folder(elsewhere, include, {});
    ASSERT_TRUE(scan);
    bob_cloud.seed("demo", "default", *saves::pack_saves(*scan, saves::PackFor::Upload), "Bob-Laptop");
  }
  ASSERT_TRUE(launch_game());
  play("alice 1");
  ASSERT_EQ(head_save(alice_cloud), "alice 1");
  sign_in("");
  sign_in("bob");

  const fs::path saves = save_file().parent_path();
  // A stand-in sits on the disk the path leads to once the drive is away: another file system.
  std::string disk = "/dev/shm/tarvel-disk-XXXXXX";
  struct Gone {
    const std::string& path;
    ~Gone() {
      std::error_code ignored;
      if (!path.ends_with("XXXXXX")) fs::remove_all(path, ignored);
    }
  } gone{disk};
  if (folder == Folder::StandIn) {
    ASSERT_NE(::mkdtemp(disk.data()), nullptr);
    const auto ours = saves::folder_identity(saves);
    const auto its = saves::folder_identity(disk);
    if (!ours || !its || saves::same_file_system(*ours, *its))
      GTEST_SKIP() << "no second file system to write to";
  }
  if (folder == Folder::Emptied) {
    fs::remove(save_file());
  } else {
    fs::rename(saves, dir / "home/away");
    if (folder == Folder::StandIn) {
      fs::create_directory_symlink(disk, saves);
      write_save("stand-in");
    }
  }

  if (bob == Bob::SkipsCloudSaves) {
    auto started = launch(
        *service, "demo", [this] { return installed; }, options::LaunchOptions{"--forever", {}, true});
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(service->stop_game("demo", true));
    sink->wait_for([&](const auto&) { return service->running_games().empty(); });
  } else {
    auto refused = launch_game();
    if (refused) (void)service->stop_game("demo", true);
    ASSERT_FALSE(refused);
    const auto choice =
        bob == Bob::KeepsTheCloud ? frontend::Resolution::KeepCloud : frontend::Resolution::KeepLocal;
    // A choice over nothing of alice's may be refused; none sends anything of hers.
    (void)resolve_save_conflict(*service, "demo", choice);
  }
  EXPECT_NE(head_save(bob_cloud), "(unreadable)") << "an empty save went over bob's";

  sign_in("alice");
  background_pass(*service);
  EXPECT_EQ(head_save(alice_cloud), "alice 1");
  EXPECT_EQ(alice_cloud.revisions().size(), 1U);
}

std::string take_over_name(const ::testing::TestParamInfo<std::tuple<Folder, Bob>>& info) {
  static constexpr std::array kFolders{"Missing", "Emptied", "StandIn"};
  static constexpr std::array kBobs{"KeepsTheCloud", "KeepsThisComputers", "SkipsCloudSaves"};
  return std::string(kFolders[static_cast<std::size_t>(std::get<0>(info.param))]) +
         kBobs[static_cast<std::size_t>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeOverOfAFolderNotHers,
    ::testing::Combine(::testing::Values(Folder::Missing, Folder::Emptied, Folder::StandIn),
                       ::testing::Values(Bob::KeepsTheCloud, Bob::KeepsThisComputers, Bob::SkipsCloudSaves)),
    take_over_name);

// Alice's save waits for the store; she plays again and the store is back meanwhile: the background pass
// sends nothing while her game runs (it may be writing the save), and her newest save goes up once it
// has ended.
TEST_F(TwoAccountsTest, AWaitingSaveNeverGoesUpWhileItsGameRuns) {
  ASSERT_TRUE(launch_game());
  play("alice 1", [&] { store_away("alice"); });
  ASSERT_TRUE(saves::sync::load_sync_state(*service->saves(), "demo").queued_at);

  auto started = launch_game();
  ASSERT_TRUE(started) << started.error().message;
  sign_in("alice");
  write_save("alice 2, half written");
  background_pass(*service);
  EXPECT_TRUE(alice_cloud.revisions().empty()) << "a save went up while its game ran";

  play("alice 2");
  EXPECT_EQ(head_save(alice_cloud), "alice 2");
}

// Alice's save, parked when bob took the game over, goes up when she is back. The store holds the
// transfer, and her Play answers all the same: the parked upload gives way as the queue pass's own does,
// and the save stays parked for the next pass.
TEST_F(TwoAccountsTest, PlayAnswersWhileTheStoreHoldsAParkedUpload) {
  park_alices_save();
  sign_in("alice");
  testing::HeldGate held;
  alice_cloud.server().set_observer([held](const testing::Request& request, int) {
    if (request.method == "PUT") held.arrive();
  });
  auto pass = std::async(std::launch::async, [&] { background_pass(*service); });
  std::future<std::expected<LaunchResult, errors::CommandError>> launched;
  // Whatever fails below, the store lets the transfer go before the runs are waited for.
  const auto let_go = std::unique_ptr<testing::HeldGate, void (*)(testing::HeldGate*)>(
      &held, [](testing::HeldGate* gate) { gate->release(); });
  ASSERT_TRUE(held.wait_arrived(1, 2min));
  launched = std::async(std::launch::async, [&] { return launch_game(); });
  // Behind the upload, Play would answer only once the transfer's own 60 s idle time-out ended it (the
  // store holds it for longer); given way to, a busy machine answers in well under half that.
  ASSERT_EQ(launched.wait_for(30s), std::future_status::ready) << "Play waited for the parked upload";
  const auto answer = launched.get();
  if (answer) (void)service->stop_game("demo", true);
  ASSERT_FALSE(answer) << "alice's game started on bob's saves";
  EXPECT_EQ(answer.error().code, "save-conflict");
  held.release();
  pass.get();
  EXPECT_EQ(saves::sync::parked_saves(*service->saves(), "alice").size(), 1U);

  background_pass(*service);
  EXPECT_EQ(head_save(alice_cloud), "alice 1");
  EXPECT_TRUE(saves::sync::parked_saves(*service->saves(), "alice").empty());
}

// The store took a parked save's commit but the answer was lost, then alice played on another computer
// on top of it, once or more: the next pass knows the save for its own, and her progress is in her cloud
// once, in her own slot, no other made.
TEST_F(TwoAccountsTest, AParkedSaveWhoseAnswerWasLostIsNotSentAgainAfterPlaysElsewhere) {
  park_alices_save();
  sign_in("alice");
  alice_cloud.after_next_commit(testing::Answer{.close_without_answer = true});
  background_pass(*service);
  ASSERT_EQ(head_save(alice_cloud), "alice 1");
  ASSERT_EQ(saves::sync::parked_saves(*service->saves(), "alice").size(), 1U);
  const int plays = 3;
  for (int play = 2; play < 2 + plays; ++play) {
    alice_cloud.seed("demo", "default", archive_of("alice " + std::to_string(play) + ", on her laptop"),
                     "Alice-Laptop");
  }

  background_pass(*service);
  EXPECT_TRUE(saves::sync::parked_saves(*service->saves(), "alice").empty());
  EXPECT_EQ(alice_cloud.revisions().size(), 1U + plays) << "alice's save went up twice";
  for (const auto& revision : alice_cloud.revisions()) EXPECT_EQ(revision.slot, "default");
  EXPECT_EQ(head_save(alice_cloud), "alice 4, on her laptop");
}

// Alice's own play went up, its answer lost, and bob took the game over before her save was settled:
// parked, it carries the revision the store named, so after her plays elsewhere the pass knows it landed
// and makes no slot beside it.
TEST_F(TwoAccountsTest, ASaveParkedAfterItsUploadLandedIsNotSentAgainAfterPlaysElsewhere) {
  ASSERT_TRUE(launch_game());
  alice_cloud.after_next_commit(testing::Answer{.close_without_answer = true});
  play("alice 1");
  ASSERT_EQ(head_save(alice_cloud), "alice 1");
  ASSERT_TRUE(saves::sync::load_sync_state(*service->saves(), "demo").queued_at);
  sign_in("bob");
  ASSERT_TRUE(launch_game(true));
  end_play();
  ASSERT_EQ(saves::sync::parked_saves(*service->saves(), "alice").size(), 1U);
  for (int play = 2; play < 4; ++play) {
    alice_cloud.seed("demo", "default", archive_of("alice " + std::to_string(play) + ", on her laptop"),
                     "Alice-Laptop");
  }

  sign_in("alice");
  background_pass(*service);
  EXPECT_TRUE(saves::sync::parked_saves(*service->saves(), "alice").empty());
  EXPECT_EQ(alice_cloud.revisions().size(), 3U) << "alice's save went up twice";
  for (const auto& revision : alice_cloud.revisions()) EXPECT_EQ(revision.slot, "default");
  EXPECT_EQ(head_save(alice_cloud), "alice 3, on her laptop");
}

// A parked archive damaged on this computer is said once and set aside; what kills left in the parked
// folder (an archive whose record never came, a writer's temporary file) is cleaned, and nothing else.
TEST_F(TwoAccountsTest, AParkedFolderKeepsOnlyWhatCanStillBeSent) {
  park_alices_save();
  const auto parked_zip = [&] {
    for (const auto& entry : fs::directory_iterator(parked()))
      if (entry.path().extension() == ".zip") return entry.path();
    return fs::path();
  }();
  ASSERT_FALSE(parked_zip.empty());
  std::ofstream(parked_zip, std::ios::app) << "damage";
  const auto said = [&] {
    return std::ranges::count_if(sink->events(), [](const frontend::PlayEvent& e) {
      const auto* saves = std::get_if<SavesEvent>(&e);
      return saves && saves->error && saves->error->code == "save-archive-invalid";
    });
  };
  sign_in("alice");
  background_pass(*service);
  background_pass(*service);
  EXPECT_EQ(said(), 1);
  EXPECT_TRUE(alice_cloud.revisions().empty());
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(parked())) aside.push_back(entry.path().filename());
  std::ranges::sort(aside);
  ASSERT_EQ(aside.size(), 2U) << ::testing::PrintToString(aside);
  EXPECT_TRUE(aside[0].find(".json.bad-") != std::string::npos) << aside[0];
  EXPECT_TRUE(aside[1].find(".zip.bad-") != std::string::npos) << aside[1];

  const std::vector<std::string> left = {"1700000000000-demo.zip",
                                         ".1700000000001-demo.json.tmp-999999999-3"};
  const std::vector<std::string> kept = {"notes.txt", "1700000000002-demo.zip.bad-5", "my.zip",
                                         "1700000000003-demo.zip", "1700000000003-demo.json"};
  for (const auto& name : left) std::ofstream(parked() / name) << "left by a kill";
  for (const auto& name : kept) std::ofstream(parked() / name) << "kept";
  {
    const saves::SyncLock::Guard guard = service->saves()->lock_for_user();
    saves::sync::clean_parked(*service->saves());
  }
  for (const auto& name : left) EXPECT_FALSE(fs::exists(parked() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(parked() / name)) << name;
}

// Alice's restore waits for her save folder, away with its drive: bob can still play with cloud saves
// skipped, and nothing of hers changes.
TEST_F(TwoAccountsTest, AnotherAccountPlaysWithCloudSavesSkippedWhileARestoreWaitsForItsFolder) {
  ASSERT_TRUE(launch_game());
  play("alice 1");
  const fs::path saves_dir = save_file().parent_path();
  std::ofstream(saves_dir / ".tarvel-restore-7-m0") << "";
  saves::RestoreJournal journal;
  journal.id = 7;
  journal.root = saves_dir.string();
  journal.include = {"**/*.sav"};
  journal.writes = {{"slot.sav", true, std::nullopt}};
  journal.committed = true;
  journal.marked = true;
  // The save folder sat on a drive of its own, now away.
  journal.folder = saves::FolderIdentity{0xfffffff, "00000000deadbeef", std::nullopt, std::nullopt};
  const fs::path journal_path = saves::restore_journal_path(service->play_folder(), "demo");
  ASSERT_TRUE(folders::write_file_atomic(journal_path, json::to_indented_text(journal)));
  const fs::path away = dir / "away";
  fs::rename(saves_dir, away);

  sign_in("bob");
  auto skipped = launch_game(true);
  ASSERT_TRUE(skipped) << skipped.error().message;
  end_play();
  EXPECT_TRUE(fs::exists(journal_path));
  EXPECT_TRUE(fs::exists(away / "slot.sav"));
  EXPECT_TRUE(bob_cloud.revisions().empty());
}

// A game alice started runs on after bob signs in: it is listed and he can stop it.
TEST_F(TwoAccountsTest, AGameRunningHereIsListedAndStoppedWhoeverIsSignedIn) {
  ASSERT_TRUE(launch_game());
  sign_in("");
  sign_in("bob");
  const auto running = service->running_games();
  ASSERT_EQ(running.size(), 1U);
  EXPECT_EQ(running[0].game_slug, "demo");
  play("alice 1");
  EXPECT_TRUE(service->running_games().empty());
}

// A state file of an earlier version names nobody: whoever syncs next takes it, without being asked.
TEST_F(TwoAccountsTest, AnOlderStateFileIsWhoeverSyncsNext) {
  write_save("old");
  ASSERT_TRUE(folders::write_file_atomic(
      service->play_folder() / "saves/demo.json",
      R"({"slot":"default","rules":{"enabled":true,"unity":null,"platforms":{"linux-x64":)"
      R"({"root":"{home}/Saves","include":["**/*.sav"],"exclude":[]}}},"platform":"linux-x64",)"
      R"("queuedAt":"2026-01-01T00:00:00.000Z"})"));
  sign_in("bob");
  auto result = launch_game();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(head_save(bob_cloud), "old");
  ASSERT_TRUE(service->stop_game("demo", true));
}

// Bob signs in just as the play of alice, signed in before, is reported: his play never goes up under
// her account, and waits for him.
TEST_F(TwoAccountsTest, APlayReportOvertakenByASignInSendsNoPlayUnderAnotherAccount) {
  ASSERT_TRUE(folders::write_file_atomic(
      service->play_folder() / "sessions.json",
      R"({"running":[],"sessions":[{"id":"p","gameSlug":"demo","gameId":"g-demo","deviceId":"d",)"
      R"("startedMs":0,"endedMs":5000,"syncedMs":null,"account":"bob"}],"server":{}})"));
  backend->after_online_client = [this] { sign_in("bob"); };
  (void)report_playtime(*service);
  EXPECT_TRUE(std::ranges::none_of(alice_cloud.server().requests(), [](const testing::Request& r) {
    return r.path().ends_with("/playtime");
  }));
  EXPECT_EQ(service->sessions().unsynced_sessions("bob").value().size(), 1U);
}

// Bob's page shows his own play only: alice's sessions here, her running game and the totals that came
// with her library are hers.
TEST_F(TwoAccountsTest, PlaytimeIsTheSignedInAccountsOwn) {
  const std::int64_t now = clock->now_ms();
  std::ostringstream file;
  file
      << R"({"running":[{"id":"r","gameSlug":"demo","gameId":"g-demo","deviceId":"d","pid":1,"processStart":0,)"
      << R"("startedMs":)" << now - 10'000 << R"(,"lastSeenMs":)" << now << R"(,"account":"alice"}],)"
      << R"("sessions":[{"id":"p","gameSlug":"demo","gameId":"g-demo","deviceId":"d","startedMs":0,)"
      << R"("endedMs":5000,"syncedMs":null,"account":"alice"}],)"
      << R"("server":{"demo":{"totalSeconds":3600,"lastPlayedAt":null,"fetchedMs":0,"account":"alice"}}})";
  ASSERT_TRUE(folders::write_file_atomic(service->play_folder() / "sessions.json", file.str()));

  store_away("bob");
  auto bob = playtime(*service, "demo");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->total_seconds, 0U);
  EXPECT_EQ(bob->unsynced_sessions, 0U);
  EXPECT_EQ(bob->running_since, std::nullopt);
  EXPECT_EQ(bob->last_played_at, std::nullopt);
  EXPECT_TRUE(bob->recent.empty());

  store_away("alice");
  auto alice = playtime(*service, "demo");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->total_seconds, 3600U + 5U + 10U);
  EXPECT_EQ(alice->unsynced_sessions, 1U);
  EXPECT_TRUE(alice->running_since);
}

}  // namespace
}  // namespace tarvel::play
