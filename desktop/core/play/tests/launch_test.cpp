// Launching the stand-in game: what it is started with, the refusals, and what its end leaves behind.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "fake_backend.hpp"
#include "fake_store.hpp"
#include "quiet_clock.hpp"
#include "recording_sink.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/play/background.hpp"
#include "tarvel/play/launch.hpp"
#include "tarvel/play/playtime.hpp"
#include "tarvel/play/save_commands.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/saves/archive.hpp"
#include "tarvel/saves/restore.hpp"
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
using frontend::SessionEvent;
using frontend::SyncPhase;
namespace fs = std::filesystem;

records::LibraryEntry owned(std::string id, std::string slug,
                            std::map<std::string, std::vector<records::ChannelBuild>> channels = {}) {
  records::LibraryEntry e;
  e.game.id = std::move(id);
  e.game.slug = std::move(slug);
  e.channels = std::move(channels);
  e.playtime = {120, std::nullopt};
  return e;
}

// Every line of the game's record under `key`.
std::vector<std::string> lines(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "\t")) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

// The page's names of the events, in order.
std::vector<std::string> names(const std::vector<frontend::PlayEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string name(frontend::play_event_name(e));
    if (const auto* state = std::get_if<PlayStateEvent>(&e)) {
      name += std::string(" ") + std::string(json::to_compact_text(state->state)).substr(1);
      name.pop_back();
    }
    if (const auto* saves = std::get_if<SavesEvent>(&e)) {
      name += std::string(" ") + std::string(json::to_compact_text(saves->phase)).substr(1);
      name.pop_back();
    }
    out.push_back(std::move(name));
  }
  return out;
}

struct LaunchTest : ::testing::Test {
  testing::TempDir dir;
  saves::test::FakeStore store;
  std::shared_ptr<test::SharedFakeClock> clock = std::make_shared<test::SharedFakeClock>();
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
  std::shared_ptr<frontend::Activity> activity = std::make_shared<frontend::Activity>();
  std::shared_ptr<PlayService> service;
  InstalledLaunch installed;

  void SetUp() override { prepare("main"); }

  // A fresh service, backend and install under `name`. The store's fresh answers are waited for longer
  // than any loaded machine takes, unless a case whose subject is the wait gives the launcher's own.
  void prepare(const std::string& name, std::chrono::milliseconds fresh_wait = 1min, PlayConfig config = {}) {
    sink = std::make_shared<test::RecordingSink>();
    backend = std::make_shared<test::FakeBackend>();
    config.fresh_wait = fresh_wait;
    config.poll_interval = 10ms;
    config.device_name = "Alice-PC";
    config.root_folders = saves::SaveRootFolders{dir / name / "home", dir / name / "home/Documents"};
    config.allow_http_loopback = true;
    if (!config.saves_quiet_clock) config.saves_quiet_clock = saves::test::saves_left_alone();
    service = PlayService::create({dir / name / "data", backend, sink, clock, config, activity});
    backend->client = store.client();
    const fs::path game = dir.make_dir(name + "/lib/demo");
    dir.make_dir(name + "/lib/demo/run");
    fs::create_directories(game / "bin");
    fs::copy_file(TARVEL_FAKE_GAME_PATH, game / "bin/game");
    installed = {game,
                 "demo",
                 "g-demo",
                 records::GameChannel::Stable,
                 contracts::Platform::LinuxX64,
                 {"bin/game", {"--manifest-arg", "two words"}, "run"}};
    backend->library_answer =
        records::Cached<records::LibraryResponse>{{{owned("g-demo", "demo")}}, false, {}};
  }
  void TearDown() override { service->shutdown(); }

  // The game keeps its saves under the temp home for this platform.
  void with_cloud_saves() {
    records::GameDetail detail;
    detail.slug = "demo";
    detail.cloud_saves.enabled = true;
    detail.cloud_saves.platforms["linux-x64"] = {"{home}/Saves", {"**/*.sav"}, {}};
    backend->game_answer = records::Cached<records::GameDetail>{detail, false, {}};
  }
  fs::path saves_dir(const std::string& name = "main") const { return dir / name / "home/Saves"; }
  void write_save(const std::string& file, const std::string& content) const {
    fs::create_directories(saves_dir());
    std::ofstream(saves_dir() / file) << content;
  }

  std::expected<LaunchResult, errors::CommandError> run(const options::LaunchOptions& options = {},
                                                        std::string_view slug = "demo") {
    return launch(
        *service, slug, [this] { return installed; }, options);
  }
};

// A sign-in that lands while a launch's library is fetched: the play totals that came with it are never
// kept as the newcomer's.
TEST_F(LaunchTest, TotalsFetchedForOnePersonAreNeverKeptAsAnothers) {
  backend->set_account(store.client(), "alice");
  backend->hold();
  auto launched = std::async(std::launch::async, [this] { return run({"--forever", {}, false}); });
  while (backend->library_calls.load() == 0) ::usleep(1000);  // waiting for the fetch to begin
  backend->set_account(store.client(), "bob");
  backend->release();
  const auto result = launched.get();
  ASSERT_TRUE(result) << result.error().message;
  const auto server = service->sessions().load_store()->server;
  EXPECT_FALSE(server.contains("demo") && server.at("demo").account == "bob")
      << "alice's totals kept as bob's";
}

TEST_F(LaunchTest, StartsTheProgramWithItsArgumentsFolderAndEnvironmentAndRecordsTheSession) {
  with_cloud_saves();
  write_save("slot.sav", "L1");
  store.add_slot("demo", "default");
  ::setenv("TARVEL_LAUNCH_SHARED", "launcher", 1);
  const auto record = dir / "record.txt";
  options::LaunchOptions options;
  options.extra_args = "--record=" + record.string() + " --forever 'x y'";
  options.env = {{"TARVEL_LAUNCH_SHARED", "player"}, {"TARVEL_LAUNCH_OWN", "1"}};
  auto result = run(options);
  ::unsetenv("TARVEL_LAUNCH_SHARED");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(launch_result_json(*result),
            R"({"sessionId":")" + result->session_id +
                R"(","offline":false,"saves":{"kind":"uploaded","revisionId":"r1"},"savesError":null})");
  EXPECT_EQ(
      names(sink->wait_count<PlayStateEvent>(2)),
      (std::vector<std::string>{"play:state launching", "play:saves before-launch", "play:state running"}));
  EXPECT_EQ(saves::unpack_saves(store.archive("r1"), {}, {})->at(0),
            (saves::UnpackedSaveFile{"slot.sav", "L1"}));

  const auto running = service->sessions().running_sessions().value();
  ASSERT_EQ(running.size(), 1U);
  EXPECT_EQ(running[0].id, result->session_id);
  EXPECT_EQ(running[0].game_id, "g-demo");
  EXPECT_EQ(running[0].device_id, "device-1");
  EXPECT_NE(running[0].process_start, 0U);
  EXPECT_EQ(service->sessions().load_store()->server.at("demo").total_seconds, 120U);

  while (!fs::exists(record)) ::usleep(1000);  // waiting for the game to write, not for time to pass
  std::ifstream in(record);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const fs::path root = fs::canonical(installed.dir);
  EXPECT_EQ(lines(text, "argv"),
            (std::vector<std::string>{(root / "bin/game").string(), "--manifest-arg", "two words",
                                      "--record=" + record.string(), "--forever", "x y"}));
  EXPECT_EQ(lines(text, "cwd"), std::vector<std::string>{(root / "run").string()});
  const auto env = lines(text, "env");
  EXPECT_EQ(std::ranges::count(env, "TARVEL_LAUNCH_SHARED=player"), 1);
  EXPECT_EQ(std::ranges::count(env, "TARVEL_LAUNCH_SHARED=launcher"), 0);
  EXPECT_EQ(std::ranges::count(env, "TARVEL_LAUNCH_OWN=1"), 1);
  EXPECT_EQ(std::ranges::count(env, std::string("PATH=") + ::getenv("PATH")), 1);
  EXPECT_EQ(lines(text, "fd"), (std::vector<std::string>{"0\t/dev/null", "1\t/dev/null", "2\t/dev/null"}));
  EXPECT_NE(lines(text, "sid"), std::vector<std::string>{std::to_string(::getsid(0))});
  // The recorded pid is the game's keeper, its parent.
  EXPECT_EQ(lines(text, "ppid"), std::vector<std::string>{std::to_string(running[0].pid)});

  EXPECT_EQ(run().error(),
            errors::CommandError::from_texts("already-running", "This game is already running."));
  ASSERT_TRUE(service->stop_game("demo", true));
  sink->wait_count<SessionEvent>(1);
}

TEST_F(LaunchTest, RefusalsLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"not a slug", [] {}, "not-found", "There is no such game."},
      {"other game in the folder", [this] { installed.game_slug = "other"; }, "not-installed",
       "That folder holds a different game."},
      {"not in the library", [this] { backend->library_answer->data.items = {owned("g-x", "x")}; },
       "not-owned", "This game isn't in your library."},
      {"channel gone",
       [this] {
         installed.channel = records::GameChannel::Beta;
         backend->library_answer->data.items = {
             owned("g-demo", "renamed", {{"linux-x64", {{records::GameChannel::Stable, "b", "1"}}}}),
             owned("g-other", "demo", {{"linux-x64", {{records::GameChannel::Beta, "b", "1"}}}})};
       },
       "channel-not-allowed",
       "You no longer have access to this game's channel. Switch to the stable channel."},
      {"signed out",
       [this] {
         backend->library_answer = std::unexpected(BackendError{"not-signed-in", "Sign in.", false});
       },
       "not-signed-in", "Sign in."},
      {"not executable", [this] { ::chmod((installed.dir / "bin/game").c_str(), 0644); }, "spawn-failed",
       "The game couldn't be started: Permission denied (os error 13)"},
      {"interpreter missing",
       [this] { std::ofstream(installed.dir / "bin/game", std::ios::trunc) << "#!/no/such/interpreter\n"; },
       "spawn-failed",
       "The game couldn't be started: the interpreter /no/such/interpreter that " +
           (fs::canonical(dir.path()) / "interpreter missing/lib/demo/bin/game").string() +
           " needs is missing (No such file or directory (os error 2))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    prepare(c.name);
    c.arrange();
    const auto before = sink->events().size();
    auto result = run({}, std::string_view(c.name) == std::string_view("not a slug") ? "Demo" : "demo");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), errors::CommandError::from_texts(c.code, c.message));
    EXPECT_FALSE(service->is_running("demo"));
    EXPECT_TRUE(service->sessions().running_sessions()->empty());
    const auto events = sink->events();
    if (c.code == "not-found") {
      EXPECT_EQ(events.size(), before);
    } else {
      // Only a launch that got as far as the process start ran the cloud-save step.
      ASSERT_EQ(events.size(), before + (c.code == "spawn-failed" ? 3 : 2));
      EXPECT_EQ(std::get<PlayStateEvent>(events.back()),
                (PlayStateEvent{"demo", PlayState::Failed, c.message}));
    }
  }
}

TEST_F(LaunchTest, ASaveConflictRefusesTheLaunchBeforeTheGameStarts) {
  with_cloud_saves();
  write_save("slot.sav", "L1");
  const auto head = store.seed("demo", "default", *saves::pack_saves({}), "Other-PC");
  const auto record = dir / "record.txt";
  auto result = run({"--record=" + record.string(), {}, false});
  const std::string refusal =
      "The cloud save and the save on this computer both changed. Choose which to keep first, or launch "
      "with cloud saves skipped.";
  EXPECT_EQ(result.error(), errors::CommandError::from_texts("save-conflict", refusal));
  const auto events = sink->events();
  EXPECT_EQ(names(events), (std::vector<std::string>{"play:state launching", "play:save-conflict",
                                                     "play:saves before-launch", "play:state failed"}));
  EXPECT_EQ(std::get<SaveConflictEvent>(events[1]).conflict.cloud_head, head);
  EXPECT_EQ(std::get<PlayStateEvent>(events[3]).error, refusal);
  EXPECT_FALSE(service->is_running("demo"));
  EXPECT_TRUE(service->sessions().running_sessions()->empty());
  EXPECT_FALSE(fs::exists(record));

  // Skipping cloud saves launches without looking at them.
  auto skipped = run({"--exit=0", {}, true});
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(launch_result_json(*skipped), R"({"sessionId":")" + skipped->session_id +
                                              R"(","offline":false,"saves":null,"savesError":null})");
  sink->wait_count<SessionEvent>(1);
  EXPECT_EQ(std::ranges::count_if(sink->events(),
                                  [](const auto& e) { return std::holds_alternative<SavesEvent>(e); }),
            1);
}

// A restore stopped just before its journal went: the restored "slot.sav" is in place over "old", and
// the journal stands for the next start to settle. Answers the journal's path.
fs::path leave_restore_journal(LaunchTest& t) {
  t.write_save("slot.sav", "old");
  saves::SaveSync& sync = *t.service->saves();
  saves::SyncState state;
  state.rules = t.backend->game_answer->data.cloud_saves;
  state.platform = "linux-x64";
  EXPECT_TRUE(saves::sync::store_sync_state(sync, "demo", state));
  const saves::LocalSaveLocation location{t.saves_dir(), {"**/*.sav"}, {}};
  const auto restore = [&] {
    const auto scan = saves::scan_save_folder(t.saves_dir(), location.include, location.exclude);
    const std::vector<saves::UnpackedSaveFile> files{{"slot.sav", "restored"}};
    saves::SyncState then = state;
    return saves::replace_save_files(sync, "demo", location, *scan, files, &then);
  };
  std::uint64_t steps = 0;
  sync.set_restore_observer([&](std::uint64_t done) {
    steps = done + 1;
    return std::error_code();
  });
  EXPECT_TRUE(restore());
  t.write_save("slot.sav", "old");
  // Its journal's removal fails, the step before its mark's.
  sync.set_restore_observer([&](std::uint64_t done) {
    return done + 2 == steps ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  EXPECT_TRUE(restore());
  sync.set_restore_observer(nullptr);
  const fs::path journal = saves::restore_journal_path(t.dir / "main/data/play", "demo");
  // The save folder sat on a drive of its own: nothing the test makes at its path is on that drive.
  auto written = json::from_json_text<saves::RestoreJournal>(testing::read_file(journal).value_or(""));
  EXPECT_TRUE(written);
  if (written) {
    written->folder = saves::FolderIdentity{0xfffffff, "00000000deadbeef", std::nullopt, std::nullopt};
    t.dir.write(fs::relative(journal, t.dir.path()), json::to_indented_text(*written));
  }
  return journal;
}

// A restore the launcher couldn't finish waits for its save folder: while the folder is away, the game
// isn't started (it would make a new save folder in its place), unless the player skips cloud saves; once
// the folder is back, the launch settles the restore and the game starts on the restored save.
TEST_F(LaunchTest, ARestoreWaitingForItsFolderRefusesTheLaunchUntilTheFolderIsBack) {
  with_cloud_saves();
  const fs::path journal = leave_restore_journal(*this);

  const fs::path away = dir / "main/home/Saves-away";
  fs::rename(saves_dir(), away);
  const auto record = dir / "record.txt";
  const auto refused = run({"--record=" + record.string(), {}, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "restore-waiting");
  EXPECT_TRUE(refused.error().message.starts_with(
      "This game's saves are still being replaced from an earlier restore, and that can't be finished now: "
      "The save folder " +
      saves_dir().string() + " isn't there"))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(
      " The game isn't started until it is, so it can't make a new save folder in its place; launch it with "
      "cloud saves skipped to play without those saves, or give the restore up. Either way, once the folder "
      "is back the launcher makes it one whole save again and takes away the files it left there."))
      << refused.error().message;
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(saves_dir()));
  EXPECT_FALSE(service->is_running("demo"));
  EXPECT_TRUE(fs::exists(journal));

  // The player's word: a launch with cloud saves skipped starts.
  auto skipped = run({"--exit=0", {}, true});
  ASSERT_TRUE(skipped) << skipped.error().message;
  sink->wait_count<SessionEvent>(1);

  fs::rename(away, saves_dir());
  store.add_slot("demo", "default");
  auto started = run({"--exit=0", {}, false});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_FALSE(started->saves_error) << started->saves_error->message;
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(*testing::read_file(saves_dir() / "slot.sav"), "restored");
  sink->wait_count<SessionEvent>(2);
}

// The save folder of a restore that couldn't be finished is away: the player may still end the restore,
// nothing at the folder's path backed up or changed, and the game's launches go on; the restore's files
// are tidied once the folder is back.
TEST_F(LaunchTest, TheRestoreCanBeGivenUpWhileItsFolderIsAway) {
  with_cloud_saves();
  store.add_slot("demo", "default");
  const fs::path journal = leave_restore_journal(*this);
  fs::remove_all(saves_dir());

  auto refused = run({"--exit=0", {}, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "restore-waiting");
  const auto ended = give_up_restore(*service, "demo");
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(dir / "main/data/play/backups/demo"));
  EXPECT_FALSE(fs::exists(saves_dir()));

  auto skipped = run({"--exit=0", {}, true});
  ASSERT_TRUE(skipped) << skipped.error().message;
  sink->wait_count<SessionEvent>(1);
}

// A play that can't be recorded is not started: the store's error is the answer, and the waiting child
// is dropped before it runs anything.
TEST_F(LaunchTest, AGameWhosePlayCannotBeStoredNeverRuns) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& play)> arrange;
  };
  const Case cases[] = {
      {"the store's lock is a folder",
       [](const fs::path& play) { fs::create_directories(play / "sessions.json.lock"); }},
      {"the launch marker can't be made",
       [&](const fs::path& play) { dir.write(fs::relative(play, dir.path()), ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    prepare(c.name);
    const auto play = dir / c.name / "data" / "play";
    c.arrange(play);
    const auto record = dir / ("record-" + std::to_string(&c - cases));
    const auto result = run({"--record=" + record.string() + " --forever", {}, true});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "io");
    EXPECT_TRUE(result.error().message.starts_with("sessions file: ")) << result.error().message;
    EXPECT_FALSE(service->is_running("demo"));
    EXPECT_EQ(std::get<PlayStateEvent>(sink->events().back()),
              (PlayStateEvent{"demo", PlayState::Failed, result.error().message}));
    // The child was reaped before the answer: a game that had run would have left its record.
    EXPECT_FALSE(fs::exists(record));
    if (fs::is_directory(play)) {
      for (const auto& entry : fs::directory_iterator(play))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".launch-")) << entry.path();
    }
  }
}

// A launcher whose data folder is given relative to where it started: the game, started in its own
// folder, still takes its launch marker away, so the next start watches it instead of dropping it.
TEST_F(LaunchTest, ARelativeDataFolderStillLetsTheNextStartFindTheGame) {
  const auto started_in = fs::current_path();
  fs::current_path(dir.path());
  PlayConfig config;
  config.fresh_wait = 1min;
  config.poll_interval = 10ms;
  auto relative = PlayService::create({"relative/data", backend, sink, clock, config, activity});
  const auto record = dir / "record.txt";
  auto result = launch(*relative, "demo", [this] { return installed; },
                       {"--record=" + record.string() + " --forever", {}, true});
  fs::current_path(started_in);
  ASSERT_TRUE(result) << result.error().message;
  while (!fs::exists(record)) ::usleep(1000);  // until the game runs, not a measured wait
  const auto play = dir / "relative/data/play";
  for (const auto& entry : fs::directory_iterator(play))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".launch-")) << entry.path();

  // The next start, while the game still runs, watches it.
  relative->shutdown();
  auto next = PlayService::create({dir / "relative/data", backend, sink, clock, config, activity});
  take_over_sessions(*next);
  EXPECT_TRUE(next->is_running("demo"));
  const auto entry = next->running_entry("demo");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(terminate_process(entry->game.pid, entry->process_start));
  sink->wait_count<SessionEvent>(1);
  next->shutdown();
}

TEST_F(LaunchTest, AFailingSaveStepIsReportedAndTheGameStillStarts) {
  with_cloud_saves();
  write_save("slot.sav", "L1");
  store.fail_next(saves::test::FakeStore::Route::Slots, testing::Answer::text("", 404));
  auto result = run({"--exit=0", {}, false});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(
      launch_result_json(*result),
      R"({"sessionId":")" + result->session_id +
          R"(","offline":false,"saves":null,"savesError":{"code":"not-found","message":"Not found."}})");
  sink->wait_count<SessionEvent>(1);
}

TEST_F(LaunchTest, TwoLaunchesAtOnceStartOneGame) {
  const auto record = dir / "record.txt";
  options::LaunchOptions options{"--forever", {}, false};
  std::vector<std::expected<LaunchResult, errors::CommandError>> results(2);
  {
    std::jthread a([&] { results[0] = run(options); });
    std::jthread b([&] { results[1] = run(options); });
  }
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const auto& loser = results[0] ? results[1] : results[0];
  EXPECT_EQ(loser.error().code, "already-running");
  // The loser sent nothing.
  EXPECT_EQ(
      names(sink->wait_count<PlayStateEvent>(2)),
      (std::vector<std::string>{"play:state launching", "play:saves before-launch", "play:state running"}));
  ASSERT_TRUE(service->stop_game("demo", true));
  sink->wait_count<SessionEvent>(1);
}

TEST_F(LaunchTest, OfflineLibrariesSkipTheOwnershipCheckAndSkippedSavesSkipTheGameLookup) {
  backend->library_answer = records::Cached<records::LibraryResponse>{{{owned("g-x", "x")}}, true, "t"};
  auto cached = run({"--exit=0", {}, false});
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->offline);
  // The details were asked beside the library; an offline launch takes the saved ones.
  EXPECT_EQ(backend->saved_game_calls.load(), 1);
  EXPECT_TRUE(service->sessions().load_store()->server.empty());
  sink->wait_count<SessionEvent>(1);

  backend->library_answer = std::unexpected(BackendError{"offline-not-cached", "Nothing cached.", true});
  const int asked = backend->game_calls.load();
  auto skipped = run({"--exit=0", {}, true});
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->offline);
  EXPECT_FALSE(skipped->saves);
  EXPECT_FALSE(skipped->saves_error);
  EXPECT_EQ(backend->game_calls.load(), asked);
  EXPECT_EQ(backend->saved_game_calls.load(), 1);
  sink->wait_count<SessionEvent>(2);
}

// Holds the store's answers to the cloud-save list until released, counting the lists asked meanwhile.
class HeldSlots {
 public:
  explicit HeldSlots(testing::HttpServer& server) {
    server.set_observer([gate = gate_](const testing::Request& request, int) {
      if (request.path() == "/api/v1/games/demo/saves") gate.arrive();
    });
  }
  HeldSlots(const HeldSlots&) = delete;
  HeldSlots& operator=(const HeldSlots&) = delete;
  ~HeldSlots() { release(); }
  void release() { gate_.release(); }
  int arrived() const { return gate_.arrived(); }

 private:
  testing::HeldGate gate_;
};

// Only a safety net: what each case waits for is held until the test lets it go.
constexpr auto kBound = 2min;

// Until `done` holds or the launch under way has ended; whether `done` holds.
template <class Launch>
bool while_launching(const std::function<bool()>& done, const Launch& launched) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done() && launched.wait_for(5ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > until) break;
  }
  return done();
}

// A store that reads the lookups and never answers holds the launch, however long: the library, the
// game's details and the cloud-save list all go out at once, and only the player going on without them
// starts the game, offline, on the saves this computer has (with no saved copies too). Launches pressed
// meanwhile share the one library request still under way.
TEST_F(LaunchTest, AStoreThatHoldsItsAnswersHoldsTheLaunchUntilThePlayerGoesOn) {
  // The launcher's own waits: no wait of the launch may give up on the store by itself.
  TearDown();
  prepare("held", PlayConfig{}.fresh_wait);
  with_cloud_saves();
  backend->saved_library_answer = records::Cached<records::LibraryResponse>{{{owned("g-x", "x")}}, true, "t"};
  backend->saved_game_answer = backend->game_answer;
  // The store holds until the test ends: a launch that waited for it would never end by itself.
  backend->hold();
  const auto release = std::unique_ptr<test::FakeBackend, void (*)(test::FakeBackend*)>(
      backend.get(), [](test::FakeBackend* held) { held->release(); });
  HeldSlots slots(store.server());
  EXPECT_FALSE(service->play_now("demo")) << "no launch is under way";
  for (const bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "saved copies" : "nothing saved");
    if (!saved) {
      backend->saved_library_answer =
          std::unexpected(BackendError{"offline-not-cached", "Not cached.", true});
      backend->saved_game_answer = std::unexpected(BackendError{"offline-not-cached", "Not cached.", true});
    }
    const int lists = slots.arrived() + 1;
    const int games = backend->game_calls.load() + 1;
    auto launched = std::async(std::launch::async, [this] { return run({"--exit=0", {}, false}); });
    ASSERT_TRUE(while_launching(
        [&] {
          return backend->library_calls.load() == 1 && backend->game_calls.load() == games &&
                 slots.arrived() == lists;
        },
        launched))
        << "the library, the details and the list did not go out together: " << backend->library_calls.load()
        << " library, " << backend->game_calls.load() << " details, " << slots.arrived() << " lists";
    EXPECT_NE(launched.wait_for(0s), std::future_status::ready) << "the launch went on without the store";

    ASSERT_TRUE(service->play_now("demo"));
    ASSERT_EQ(launched.wait_for(kBound), std::future_status::ready) << "the launch waited on after Play now";
    auto result = launched.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->offline);
    ASSERT_TRUE(result->saves);
    EXPECT_TRUE(std::holds_alternative<frontend::outcome::Offline>(*result->saves));
    EXPECT_FALSE(result->saves_error);
    sink->wait_count<SessionEvent>(saved ? 1 : 2);
  }
  EXPECT_EQ(backend->library_calls.load(), 1);
  EXPECT_TRUE(store.revisions().empty());
}

// The store took the launch's library request and never answered it, until the request's own time-out:
// the launch goes on offline on this computer's saves, and says the cloud check was skipped. Nothing more
// is said to a player who went on without the check (Play now) or whose launcher knew the store was away.
TEST_F(LaunchTest, ALibraryRequestThatNeverAnswersStartsTheGameSayingTheCloudCheckWasSkipped) {
  with_cloud_saves();
  // What the account answers once the request timed out: the saved copy, marked offline.
  backend->library_answer = records::Cached<records::LibraryResponse>{{{owned("g-demo", "demo")}}, true, "t"};
  backend->saved_library_answer = backend->library_answer;
  backend->saved_game_answer = backend->game_answer;
  auto timed_out = run({"--exit=0", {}, false});
  ASSERT_TRUE(timed_out) << timed_out.error().message;
  EXPECT_TRUE(timed_out->offline);
  EXPECT_FALSE(timed_out->saves);
  ASSERT_TRUE(timed_out->saves_error);
  EXPECT_EQ(timed_out->saves_error->code, "network");
  EXPECT_EQ(timed_out->saves_error->message,
            "Tarvel didn't answer, so they weren't checked before the game started.");
  sink->wait_count<SessionEvent>(1);

  backend->set_account(nullptr, "");
  auto away = run({"--exit=0", {}, false});
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_TRUE(away->offline);
  ASSERT_TRUE(away->saves);
  EXPECT_TRUE(std::holds_alternative<frontend::outcome::Offline>(*away->saves));
  EXPECT_FALSE(away->saves_error);
}

// A save folder another program keeps touching holds no Play: the launch looks at it no longer than a
// press may, and not at all once the player goes on without the store. The game starts, its save left
// waiting in words for the card; nothing is sent while it changes, after play neither, and the first pass
// once it rests sends it.
TEST_F(LaunchTest, AFolderThatKeepsChangingHoldsNoPlay) {
  const fs::path folder = saves_dir("touched");
  std::atomic<bool> touching{true};
  std::atomic<int> touches{0};
  const auto touch = [&] {
    fs::create_directories(folder);
    std::ofstream(folder / "slot.sav") << "T" << ++touches;
  };
  const auto quiet = std::make_shared<saves::test::SteppingQuietClock>([&] {
    if (touching) touch();
  });
  TearDown();
  PlayConfig config;
  config.saves_quiet_clock = quiet;
  prepare("touched", 1min, config);
  with_cloud_saves();
  touch();
  const saves::QuietRule rule;
  for (const bool hurried : {false, true}) {
    SCOPED_TRACE(hurried ? "Play now" : "Play");
    const int before = quiet->pauses();
    const auto saves_events = [](const std::vector<frontend::PlayEvent>& events) {
      std::vector<SavesEvent> found;
      for (const auto& e : events)
        if (const auto* saves = std::get_if<SavesEvent>(&e)) found.push_back(*saves);
      return found;
    };
    const std::size_t ended = saves_events(sink->events()).size();
    std::expected<LaunchResult, errors::CommandError> result;
    if (hurried) {
      backend->hold();
      const int asked = backend->library_calls.load();
      auto launched = std::async(std::launch::async, [this] { return run({"--forever", {}, false}); });
      ASSERT_TRUE(while_launching([&] { return backend->library_calls.load() > asked; }, launched));
      ASSERT_TRUE(service->play_now("demo"));
      ASSERT_EQ(launched.wait_for(kBound), std::future_status::ready);
      backend->release();
      result = launched.get();
    } else {
      result = run({"--forever", {}, false});
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_LE(quiet->pauses() - before, hurried ? 0 : rule.press / rule.look_every)
        << "the press waited on the folder";
    EXPECT_FALSE(result->saves);
    ASSERT_TRUE(result->saves_error);
    EXPECT_EQ(result->saves_error->code, "save-changing");
    EXPECT_NE(result->saves_error->message.find("being changed"), std::string::npos);
    const auto state = saves::sync::load_sync_state(*service->saves(), "demo");
    EXPECT_TRUE(state.queued_at);
    EXPECT_EQ(state.last_error, result->saves_error->message);
    // After play the folder still changes: it stays waiting.
    ASSERT_TRUE(service->stop_game("demo", true));
    const auto after = saves_events(sink->wait_count<SavesEvent>(ended + 2)).at(ended + 1);
    EXPECT_EQ(after.phase, SyncPhase::AfterExit);
    ASSERT_TRUE(after.error);
    EXPECT_EQ(after.error->code, "save-changing");
    EXPECT_TRUE(store.revisions().empty());
  }

  touching = false;
  const std::string last = std::string("T").append(std::to_string(touches.load()));
  quiet->age(rule.quiet);
  const auto passed = saves::sync::retry_queued(*service->saves(), store.client());
  ASSERT_EQ(passed.size(), 1U);
  ASSERT_TRUE(passed[0].second) << passed[0].second.error().message;
  const auto* uploaded = std::get_if<frontend::outcome::Uploaded>(&*passed[0].second);
  ASSERT_NE(uploaded, nullptr);
  EXPECT_EQ(saves::unpack_saves(store.archive(uploaded->revision_id), {}, {})->at(0),
            (saves::UnpackedSaveFile{"slot.sav", last}));
}

// Holds every request the store reads, and the backend's fetches, until released.
class HeldStore {
 public:
  HeldStore(saves::test::FakeStore& store, test::FakeBackend& backend) : backend_(backend) {
    backend.hold();
    store.server().set_observer([gate = gate_](const testing::Request&, int) { gate.arrive(); });
  }
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;
  ~HeldStore() { release(); }
  void release() {
    backend_.release();
    gate_.release();
  }

 private:
  test::FakeBackend& backend_;
  testing::HeldGate gate_;
};

std::size_t exits(const std::vector<frontend::PlayEvent>& events) {
  return static_cast<std::size_t>(std::ranges::count_if(events, [](const auto& e) {
    const auto* state = std::get_if<PlayStateEvent>(&e);
    return state != nullptr && state->state == PlayState::Exited;
  }));
}

// Five rounds of Play, "Play now" and a 3-second game while the store holds every request: each round
// leaves its lookups, its save sync and its playtime report waiting on the store, more of them than
// the play tasks ever had threads. Each game's end is still seen while everything is held, and each play
// lasts its 3 s, in the sessions file and in what goes to the store once it answers.
TEST_F(LaunchTest, AHeldStoreNeitherDelaysAGamesEndNorLengthensItsPlay) {
  with_cloud_saves();
  HeldStore held(store, *backend);
  std::vector<std::pair<std::string, std::int64_t>> plays;  // session id, start
  for (std::size_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    auto launched = std::async(std::launch::async, [this] { return run({"--forever", {}, false}); });
    ASSERT_TRUE(while_launching([&] { return service->play_now("demo"); }, launched));
    ASSERT_EQ(launched.wait_for(kBound), std::future_status::ready) << "the launch waited on after Play now";
    auto result = launched.get();
    ASSERT_TRUE(result) << result.error().message;
    plays.emplace_back(result->session_id, clock->now_ms());

    clock->advance(3s);
    ASSERT_TRUE(service->stop_game("demo", true));
    const auto events = sink->wait_for([&](const auto& seen) { return exits(seen) == round; });
    ASSERT_EQ(exits(events), round) << "the game's end was not seen while the store held its answers";
    EXPECT_FALSE(service->is_running("demo"));
    clock->advance(20s);  // the player looks around before the next round
  }

  const auto file = service->sessions().load_store().value();
  EXPECT_TRUE(file.running.empty());
  for (const auto& [id, started] : plays) {
    const auto piece = std::ranges::find(file.sessions, id, &sessions::LocalSession::id);
    ASSERT_NE(piece, file.sessions.end()) << id;
    EXPECT_EQ(piece->started_ms, started);
    EXPECT_EQ(piece->ended_ms, started + 3000);
  }
  held.release();
  ASSERT_TRUE(report_playtime(*service));  // after the reports held until now
  const auto reported = store.reported();
  for (const auto& [id, started] : plays) {
    const auto sent = std::ranges::find(reported, id, &records::ReportedSession::id);
    ASSERT_NE(sent, reported.end()) << id;
    EXPECT_EQ(sent->started_at, clock::format_timestamp(started));
    EXPECT_EQ(sent->ended_at, clock::format_timestamp(started + 3000));
  }
}

// Signing out while a launch waits for the store ends it there: it fails once, "signed-out", no game
// starts and nothing is recorded, whatever the store answers later. A game that already runs when the
// player signs out runs on, listed, until it is stopped.
TEST_F(LaunchTest, SigningOutEndsALaunchStillCheckingAndLeavesARunningGameRunning) {
  backend->hold();
  auto launched = std::async(std::launch::async, [this] { return run({"--exit=0", {}, true}); });
  ASSERT_TRUE(while_launching([&] { return backend->library_calls.load() == 1; }, launched));
  service->end_launches();
  ASSERT_EQ(launched.wait_for(kBound), std::future_status::ready)
      << "the launch waited on after the sign-out";
  auto ended = launched.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "signed-out");
  EXPECT_EQ(ended.error().message, "You signed out before the game started.");
  backend->release();
  EXPECT_FALSE(service->is_running("demo"));
  EXPECT_TRUE(service->sessions().running_sessions()->empty());
  EXPECT_TRUE(service->sessions().unsynced_sessions()->empty());
  EXPECT_EQ(names(sink->events()), (std::vector<std::string>{"play:state launching", "play:state failed"}));

  auto running = run({"--forever", {}, true});
  ASSERT_TRUE(running) << running.error().message;
  service->end_launches();
  ASSERT_EQ(service->running_games().size(), 1U) << "a running game was dropped at the sign-out";
  EXPECT_EQ(service->running_games()[0].session_id, running->session_id);
  ASSERT_TRUE(service->stop_game("demo", true));
  sink->wait_for([](const auto& seen) {
    return std::ranges::count(names(seen), std::string("play:state exited")) == 1;
  });
  EXPECT_FALSE(service->is_running("demo"));
}

// The launcher closes while a launch waits for a store that holds every request; the close cuts the
// requests, which then fail as a lost connection would. The launch ends there: no game starts, nothing is
// recorded, and a launch pressed as the window goes ends the same way. The next start finds nothing left
// and launches as ever.
TEST_F(LaunchTest, ClosingTheLauncherEndsALaunchStillCheckingAndTheNextStartIsClean) {
  with_cloud_saves();
  backend->saved_library_answer =
      records::Cached<records::LibraryResponse>{{{owned("g-demo", "demo")}}, true, "t"};
  backend->saved_game_answer = backend->game_answer;
  auto held = std::make_unique<HeldStore>(store, *backend);
  auto launched = std::async(std::launch::async, [this] { return run({"--exit=0", {}, false}); });
  ASSERT_TRUE(while_launching([&] { return backend->library_calls.load() == 1; }, launched));
  service->shutdown();
  // The close cut the requests still out: what they answer now is a lost connection.
  backend->library_answer = std::unexpected(BackendError{"network", "Couldn't reach the server.", true});
  backend->game_answer = std::unexpected(BackendError{"network", "Couldn't reach the server.", true});
  held.reset();
  ASSERT_EQ(launched.wait_for(kBound), std::future_status::ready) << "the launch waited on after the close";
  auto ended = launched.get();
  ASSERT_FALSE(ended) << "a game was started after the close: " << ended->session_id;
  EXPECT_EQ(ended.error().code, "closing");
  auto late = run({"--exit=0", {}, false});
  ASSERT_FALSE(late) << "a launch pressed as the launcher closes started its game";
  EXPECT_EQ(late.error().code, "closing");
  EXPECT_FALSE(service->is_running("demo"));
  EXPECT_TRUE(service->sessions().running_sessions()->empty());
  EXPECT_TRUE(service->sessions().unsynced_sessions()->empty());
  EXPECT_EQ(names(sink->events()), (std::vector<std::string>{"play:state launching", "play:state failed",
                                                             "play:state launching", "play:state failed"}));
  std::error_code none;
  for (fs::directory_iterator it(service->play_folder(), none), end; !none && it != end; it.increment(none))
    EXPECT_FALSE(it->path().filename().string().starts_with(".launch-")) << it->path();

  backend->library_answer = records::Cached<records::LibraryResponse>{{{owned("g-demo", "demo")}}, false, {}};
  backend->game_answer = backend->saved_game_answer;
  PlayConfig config;
  config.poll_interval = 10ms;
  service = PlayService::create({dir / "main" / "data", backend, sink, clock, config, activity});
  take_over_sessions(*service);
  EXPECT_TRUE(service->sessions().running_sessions()->empty());
  auto next = run({"--forever", {}, false});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_FALSE(next->offline);
  ASSERT_TRUE(service->stop_game("demo", true));
  sink->wait_for([](const auto& seen) {
    return std::ranges::count(names(seen), std::string("play:state exited")) == 1;
  });
}

// The launcher closes while its game runs and the store holds every request; the game ends before the
// next start, which ends the play at the close, not at its start.
TEST_F(LaunchTest, APlayLeftRunningAtCloseIsEndedAtTheCloseByTheNextStart) {
  HeldStore held(store, *backend);
  auto launched = std::async(std::launch::async, [this] { return run({"--forever", {}, true}); });
  ASSERT_TRUE(while_launching([&] { return backend->library_calls.load() == 1; }, launched));
  ASSERT_TRUE(service->play_now("demo"));
  ASSERT_EQ(launched.wait_for(kBound), std::future_status::ready);
  auto result = launched.get();
  ASSERT_TRUE(result) << result.error().message;
  const std::int64_t started = clock->now_ms();
  const auto entry = service->running_entry("demo");
  ASSERT_TRUE(entry);

  clock->advance(3s);
  service->shutdown();
  ASSERT_TRUE(terminate_process(entry->game.pid, entry->process_start));
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(entry->game.pid), &status, 0), static_cast<pid_t>(entry->game.pid));
  clock->advance(1h);

  PlayConfig config;
  config.poll_interval = 10ms;
  config.saves_quiet_clock = saves::test::saves_left_alone();
  auto next = PlayService::create({dir / "main" / "data", backend, sink, clock, config, activity});
  take_over_sessions(*next);
  const auto file = next->sessions().load_store().value();
  EXPECT_TRUE(file.running.empty());
  ASSERT_EQ(file.sessions.size(), 1U);
  EXPECT_EQ(file.sessions[0].id, result->session_id);
  EXPECT_EQ(file.sessions[0].started_ms, started);
  EXPECT_EQ(file.sessions[0].ended_ms, started + 3000);
  held.release();
  next->shutdown();
}

// A play lasts as long as its game ran on the monotonic clock, whatever is done to the computer's clock
// during it, and the time the computer slept is no play: while one launcher watches the game, when the
// launcher closes and starts again while the game runs, and when the game ends while no launcher runs.
// It ends at the wall time it was last seen running, as the computer's clock shows it then (what the
// player reads as "last played"), and starts as long before.
TEST_F(LaunchTest, APlayLastsAsLongAsItsGameRanWhateverIsDoneToTheClock) {
  enum class Launcher { Watches, Restarts, ClosedAtTheEnd };
  const std::pair<Launcher, const char*> launchers[] = {{Launcher::Watches, "watched throughout"},
                                                        {Launcher::Restarts, "launcher restarted"},
                                                        {Launcher::ClosedAtTheEnd, "ended while closed"}};
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"ahead 3 h", [this] { clock->jump(3h); }},
      {"back 3 h", [this] { clock->jump(-3h); }},
      {"ahead a day", [this] { clock->jump(24h); }},
      {"asleep an hour", [this] { clock->sleep(1h); }},
  };
  for (const auto& [launcher, how] : launchers) {
    for (const auto& [change, apply] : changes) {
      SCOPED_TRACE(std::string(change) + ", " + how);
      const std::size_t earlier = service->sessions().load_store().value().sessions.size();
      auto result = run({"--forever", {}, true});
      ASSERT_TRUE(result) << result.error().message;
      const auto entry = service->running_entry("demo");
      ASSERT_TRUE(entry);

      clock->advance(1s);
      apply();
      if (launcher == Launcher::Restarts) {
        service->shutdown();
        service =
            PlayService::create({dir / "main" / "data", backend, sink, clock, service->config(), activity});
        take_over_sessions(*service);
        ASSERT_TRUE(service->is_running("demo"));
      }
      clock->advance(1s);
      const std::int64_t ended = clock->now_ms();
      if (launcher == Launcher::ClosedAtTheEnd) {
        service->shutdown();
        ASSERT_TRUE(terminate_process(entry->game.pid, entry->process_start));
        int status = 0;
        ASSERT_EQ(::waitpid(static_cast<pid_t>(entry->game.pid), &status, 0),
                  static_cast<pid_t>(entry->game.pid));
        clock->advance(1h);  // no launcher runs: no play either
        service =
            PlayService::create({dir / "main" / "data", backend, sink, clock, service->config(), activity});
        take_over_sessions(*service);
      } else {
        ASSERT_TRUE(service->stop_game("demo", true));
      }
      ASSERT_TRUE(sink->wait_first<SessionEvent>(
          [&](const SessionEvent& e) { return e.session.id == result->session_id; }));

      const auto file = service->sessions().load_store().value();
      EXPECT_TRUE(file.running.empty());
      ASSERT_GT(file.sessions.size(), earlier);
      const std::vector pieces(file.sessions.begin() + static_cast<std::ptrdiff_t>(earlier),
                               file.sessions.end());
      ASSERT_EQ(pieces.size(), 1U);
      EXPECT_EQ(pieces[0].id, result->session_id);
      EXPECT_EQ(pieces[0].ended_ms, ended);
      EXPECT_EQ(pieces[0].ended_ms - pieces[0].started_ms, 2000);
    }
  }
}

// A store whose answers come late, from a cold start: the launch waits for them all, asked side by side,
// and the game starts on the cloud's newer save. The store holds them until the test has seen all three
// out, then a while longer than a launch used to wait, so only a launch that waits for a slow store
// passes, on a machine of any speed.
TEST_F(LaunchTest, ASlowStoreIsWaitedForAndTheGameStartsOnTheNewestSave) {
  with_cloud_saves();
  write_save("slot.sav", "L1");
  store.add_slot("demo", "default");
  auto first = run({"--exit=0", {}, false});
  ASSERT_TRUE(first) << first.error().message;
  sink->wait_count<SavesEvent>(2);  // up before the launch, and the after-exit run over
  const auto other = dir.make_dir("other/Saves");
  std::ofstream(other / "slot.sav") << "C2 from the other computer";
  const std::vector<std::string> include{"**/*.sav"};
  const auto newer = store.seed("demo", "default",
                                *saves::pack_saves(*saves::scan_save_folder(other, include, {})), "Other-PC");

  backend->hold();
  HeldSlots slots(store.server());
  auto launched = std::async(std::launch::async, [this] { return run({"--exit=0", {}, false}); });
  const bool together = while_launching(
      [&] {
        return backend->library_calls.load() == 2 && backend->game_calls.load() == 2 && slots.arrived() == 1;
      },
      launched);
  if (together)
    std::this_thread::sleep_for(2s);  // a slow store: longer than the 1 s a launch used to give it
  backend->release();
  slots.release();
  ASSERT_TRUE(together) << "the library, the details and the list did not go out together";
  ASSERT_EQ(launched.wait_for(kBound), std::future_status::ready);
  auto result = launched.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->offline);
  ASSERT_TRUE(result->saves);
  const auto* downloaded = std::get_if<frontend::outcome::Downloaded>(&*result->saves);
  ASSERT_NE(downloaded, nullptr) << launch_result_json(*result);
  EXPECT_EQ(downloaded->revision_id, newer.id);
  std::ifstream kept(saves_dir() / "slot.sav");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "C2 from the other computer");
  // The wait on the download showed in the window, to its last byte.
  const auto events = sink->events();
  EXPECT_NE(std::ranges::find(
                events, frontend::PlayEvent(frontend::SaveDownloadEvent{"demo", newer.size, newer.size})),
            events.end())
      << ::testing::PrintToString(names(events));
  // The list asked beside the library was the one used: no second round trip for it.
  EXPECT_EQ(store.server().requests_to("/api/v1/games/demo/saves").size(), 2U);
  sink->wait_count<SessionEvent>(2);
}

TEST_F(LaunchTest, AnEndedGameIsReportedThenItsPiecesThenItsSavesGoUp) {
  with_cloud_saves();
  write_save("slot.sav", "L1");
  const auto made = saves_dir() / "made.sav";
  auto result = run({"--exit=3 --after-ms=200 --save=" + made.string(), {}, false});
  ASSERT_TRUE(result) << result.error().message;
  const auto events = sink->wait_count<SavesEvent>(2);
  EXPECT_EQ(names(events), (std::vector<std::string>{"play:state launching", "play:saves before-launch",
                                                     "play:state running", "play:state exited",
                                                     "play:session", "play:saves after-exit"}));
  EXPECT_EQ(std::get<PlayStateEvent>(events[3]),
            (PlayStateEvent{"demo", PlayState::Exited, "The game exited with code 3."}));
  EXPECT_EQ(std::get<SessionEvent>(events[4]).session.id, result->session_id);
  const auto& after = std::get<SavesEvent>(events[5]);
  ASSERT_TRUE(after.outcome);
  const std::string revision = std::get<frontend::outcome::Uploaded>(*after.outcome).revision_id;
  EXPECT_EQ(saves::unpack_saves(store.archive(revision), {}, {})->size(), 2U);  // the game's new save too
  EXPECT_EQ(activity->running_games.load(), 0U);
}

// The launcher stops (a kill, a crash, a power cut) between a game's end and its save going up: just as
// the play ended, or while the store holds the announce, the archive or the commit's answer. What it
// leaves on disk, a copy of its data folder taken at that instant, is the next start's: the save goes up
// then, once, or shows waiting while the store can't be reached.
TEST_F(LaunchTest, ALauncherStoppedBetweenAGamesEndAndItsUploadLeavesTheSaveToTheNextStart) {
  enum class At { Ended, Announce, Put, Commit };
  const std::pair<At, const char*> instants[] = {{At::Ended, "the play ended"},
                                                 {At::Announce, "announced"},
                                                 {At::Put, "the archive stored"},
                                                 {At::Commit, "committed, its answer on the way"}};
  int n = 0;
  for (const auto& [at, instant] : instants) {
    for (const bool online : {true, false}) {
      SCOPED_TRACE(std::string(instant) + (online ? ", the next start online" : ", the next start offline"));
      const std::string place = "stopped-" + std::to_string(n++);
      prepare(place);
      with_cloud_saves();
      saves::test::FakeStore cloud;
      const auto client = cloud.client();
      backend->client = client;
      auto launched = run({"--forever", {}, false});
      ASSERT_TRUE(launched) << launched.error().message;
      fs::create_directories(saves_dir(place));
      std::ofstream(saves_dir(place) / "slot.sav") << "played";

      std::optional<saves::SyncLock::Guard> lock;
      testing::HeldGate held;
      if (at == At::Ended) {
        lock.emplace(service->saves()->sync_lock().lock());
      } else {
        const std::string ending = at == At::Announce ? "/uploads" : at == At::Commit ? "/commit" : "";
        cloud.server().set_observer(
            [held, ending, put = at == At::Put](const testing::Request& request, int) {
              if (put ? request.method == "PUT" : request.path().ends_with(ending)) held.arrive();
            });
      }
      ASSERT_TRUE(service->stop_game("demo", true));
      if (at == At::Ended) {
        sink->wait_count<SessionEvent>(1);
      } else {
        ASSERT_TRUE(held.wait_arrived(1, 2min));
      }
      const fs::path left = dir / (place + "-left");
      fs::copy(dir / place / "data", left, fs::copy_options::recursive);
      // This launcher goes no further with the store.
      backend->client = nullptr;
      api::cancel_requests(*client);
      lock.reset();
      held.release();
      sink->wait_first<SavesEvent>([](const SavesEvent& e) { return e.phase == SyncPhase::AfterExit; });
      service->shutdown();

      auto next_sink = std::make_shared<test::RecordingSink>();
      auto next_backend = std::make_shared<test::FakeBackend>();
      next_backend->client = online ? cloud.client() : nullptr;
      PlayConfig config;
      config.poll_interval = 10ms;
      config.device_name = "Alice-PC";
      config.root_folders = saves::SaveRootFolders{dir / place / "home", dir / place / "home/Documents"};
      config.allow_http_loopback = true;
      auto next = PlayService::create({left, next_backend, next_sink, clock, config, activity});
      take_over_sessions(*next);
      const auto sent = next_sink->wait_first<SavesEvent>(
          [](const SavesEvent& e) { return e.phase == SyncPhase::AfterExit; });
      ASSERT_TRUE(sent) << "the next start neither sent the save nor showed it waiting";
      ASSERT_TRUE(sent->outcome) << sent->error->message;
      if (online) {
        EXPECT_TRUE(std::holds_alternative<frontend::outcome::Uploaded>(*sent->outcome));
        ASSERT_EQ(cloud.revisions().size(), 1U) << "sent twice";
        const auto files = saves::unpack_saves(cloud.archive(cloud.revisions()[0].id), {}, {});
        ASSERT_TRUE(files && files->size() == 1U);
        EXPECT_EQ((*files)[0].bytes, "played");
      } else {
        EXPECT_TRUE(std::holds_alternative<frontend::outcome::Queued>(*sent->outcome));
        EXPECT_TRUE(saves::build_status(*next->saves(), "demo")->queued_at);
      }
      EXPECT_EQ(next->sessions().saves_due(), std::vector<sessions::SavesDue>{})
          << "the note outlived the send";
      next->shutdown();
    }
  }
}

TEST_F(LaunchTest, TheBackgroundPassSendsQueuedSavesAndPlaytimeOnlyWithAClient) {
  with_cloud_saves();
  write_save("slot.sav", "L1");
  ASSERT_TRUE(service->saves());
  saves::sync::update_rules(*service->saves(), "demo", backend->game_answer->data.cloud_saves, "linux-x64");
  ASSERT_EQ(saves::sync::sync_after_exit(*service->saves(), "demo", nullptr),
            saves::SyncResult(frontend::outcome::Queued{}));
  sessions::StoreFile file;
  file.sessions.push_back({"p1", "demo", "g-demo", "device-1", 0, 5000, std::nullopt, std::nullopt});
  ASSERT_TRUE(service->sessions().save_store(file));

  backend->client = nullptr;
  background_pass(*service);
  EXPECT_EQ(store.server().request_count(), 0U);
  EXPECT_TRUE(sink->events().empty());

  backend->client = store.client();
  background_pass(*service);
  const auto events = sink->events();
  ASSERT_EQ(names(events), std::vector<std::string>{"play:saves queue"});
  EXPECT_TRUE(std::holds_alternative<frontend::outcome::Uploaded>(*std::get<SavesEvent>(events[0]).outcome));
  ASSERT_EQ(store.reported().size(), 1U);
  EXPECT_EQ(store.reported()[0].id, "p1");
  EXPECT_TRUE(service->sessions().unsynced_sessions()->empty());
  EXPECT_TRUE(saves::sync::queued_games(*service->saves()).empty());
}

// A save and the play that could not go up after the game ended wait for the moment they can, and go
// then: after a short pause when the store failed a request, at once when the person signs in again or
// the store answers again. The periodic pass is an hour away, so only those moments can send them.
TEST_F(LaunchTest, WhatCouldNotGoUpAfterPlayGoesAsSoonAsItCan) {
  using saves::test::FakeStore;
  enum class Then { Nothing, SignIn, StoreBack };
  struct Case {
    const char* name;
    std::function<void(test::FakeBackend&, FakeStore&)> before;  // the account and the store as it ends
    Then then;
  };
  const std::vector<Case> cases = {
      {"the store fails the announcement and the report once",
       [](test::FakeBackend& backend, FakeStore& store) {
         backend.set_account(store.client(), "user-1");
         store.fail_next(FakeStore::Route::Announce, testing::Answer::text("", 503));
         // The report's own retries included.
         for (int i = 0; i < 3; ++i)
           store.fail_next(FakeStore::Route::Playtime, testing::Answer::text("", 503));
       },
       Then::Nothing},
      {"the storage resets the upload",
       [](test::FakeBackend& backend, FakeStore& store) {
         backend.set_account(store.client(), "user-1");
         store.fail_next(FakeStore::Route::Put, testing::Answer{.close_without_answer = true});
       },
       Then::Nothing},
      {"signed out during play",
       [](test::FakeBackend& backend, FakeStore& store) {
         backend.set_account(store.signed_out_client(), "");
       },
       Then::SignIn},
      {"offline", [](test::FakeBackend& backend, FakeStore&) { backend.set_account(nullptr, "user-1"); },
       Then::StoreBack},
      // The player's save never goes up under whoever signed in after them: it waits for the player.
      {"another person signed in when it ends",
       [](test::FakeBackend& backend, FakeStore& store) { backend.set_account(store.client(), "user-2"); },
       Then::SignIn},
  };
  const auto uploaded = [](const frontend::PlayEvent& e) {
    const auto* saves = std::get_if<SavesEvent>(&e);
    return saves && saves->outcome && std::holds_alternative<frontend::outcome::Uploaded>(*saves->outcome);
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    PlayConfig config;
    config.background_pause = 1h;
    config.retry_pause = 10ms;
    const std::string name = "retry-" + std::to_string(++round);
    prepare(name, 1min, config);
    FakeStore cloud;
    std::mutex report_mu;
    std::condition_variable report_cv;
    cloud.server().set_observer([&](const testing::Request& request, int) {
      if (request.path() != "/api/v1/playtime") return;
      { const std::lock_guard lock(report_mu); }
      report_cv.notify_all();
    });
    with_cloud_saves();
    ASSERT_TRUE(service->saves());
    saves::sync::update_rules(*service->saves(), "demo", backend->game_answer->data.cloud_saves, "linux-x64");
    fs::create_directories(saves_dir(name));
    std::ofstream(saves_dir(name) / "slot.sav") << c.name;
    sessions::StoreFile file;
    file.running.push_back(
        {"s1", "demo", "g-demo", "device-1", 1, 0, 1000, 5000, false, "user-1", std::nullopt});
    ASSERT_TRUE(service->sessions().save_store(file));
    c.before(*backend, cloud);
    // The task's start closes the ended play it finds (as after a restart), the one after-play here: a
    // second one of the test's own would race it for the store's failures.
    start_background_task(service);

    // A queue pass may report before the after-exit run does: its event is the one waited for.
    const auto after_exit = sink->wait_first<SavesEvent>(
        [](const SavesEvent& e) { return e.game_slug == "demo" && e.phase == SyncPhase::AfterExit; });
    ASSERT_TRUE(after_exit) << "no after-exit report: " << ::testing::PrintToString(names(sink->events()));
    EXPECT_EQ(after_exit->outcome, std::optional<frontend::SyncOutcome>(frontend::outcome::Queued{}));
    // Where the test does nothing more, the retry may already have sent the save by now: that it went only
    // then is told by its event (below), not by a look at the store.
    if (c.then != Then::Nothing) {
      EXPECT_TRUE(cloud.revisions().empty()) << "the save went up under another account";
    }
    // Nobody signed in is no error of the save: the game's card is not told one.
    if (c.then == Then::SignIn) {
      EXPECT_EQ(saves::sync::load_sync_state(*service->saves(), "demo").last_error, std::nullopt);
    }

    if (c.then != Then::Nothing) backend->set_account(cloud.client(), "user-1");
    if (c.then == Then::SignIn) backend->announce_signed_in();
    if (c.then == Then::StoreBack) backend->announce_reachable();
    const auto events = sink->wait_for([&](const auto& seen) { return std::ranges::any_of(seen, uploaded); });
    const auto up = std::ranges::find_if(events, uploaded);
    ASSERT_NE(up, events.end()) << "the save never went up: " << ::testing::PrintToString(names(events));
    EXPECT_EQ(std::get<SavesEvent>(*up).phase, SyncPhase::Queue);
    const std::string revision =
        std::get<frontend::outcome::Uploaded>(*std::get<SavesEvent>(*up).outcome).revision_id;
    EXPECT_EQ(saves::unpack_saves(cloud.archive(revision), {}, {})->at(0),
              (saves::UnpackedSaveFile{"slot.sav", c.name}));
    EXPECT_EQ(cloud.revisions().size(), 1U);  // sent once
    EXPECT_FALSE(saves::sync::load_sync_state(*service->saves(), "demo").queued_at);
    // The play went too, once.
    {
      std::unique_lock lock(report_mu);
      report_cv.wait_for(lock, 2min, [&] { return !cloud.reported().empty(); });
    }
    const auto reported = cloud.reported();
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_EQ(reported[0].id, "s1");
    cloud.server().set_observer({});
  }
}

TEST_F(LaunchTest, ALongSessionIsReportedInDayPieces) {
  auto result = run({"--forever", {}, false});
  ASSERT_TRUE(result);
  clock->advance(50h);
  ASSERT_TRUE(service->stop_game("demo", true));
  const auto events = sink->wait_count<SessionEvent>(3);
  std::vector<records::ReportedSession> pieces;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<SessionEvent>(&e)) pieces.push_back(s->session);
  }
  ASSERT_EQ(pieces.size(), 3U);
  EXPECT_EQ(pieces[0].id, result->session_id);
  EXPECT_EQ(pieces[0].started_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(pieces[1].started_at, "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(pieces[2].started_at, "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(pieces[2].ended_at, "2026-01-03T02:00:00.000Z");
  EXPECT_EQ(activity->running_games.load(), 0U);
}

TEST(ChannelAllowed, StableAlwaysOthersOnlyWhenListedForThePlatform) {
  const auto entry = owned("g", "s",
                           {{"linux-x64", {{records::GameChannel::Stable, "b", "1"}}},
                            {"windows-x64", {{records::GameChannel::Beta, "b", "1"}}}});
  EXPECT_TRUE(channel_allowed(owned("g", "s"), "linux-x64", records::GameChannel::Stable));
  EXPECT_FALSE(channel_allowed(entry, "linux-x64", records::GameChannel::Beta));
  EXPECT_FALSE(channel_allowed(entry, "macos-x64", records::GameChannel::Beta));
  EXPECT_TRUE(channel_allowed(entry, "windows-x64", records::GameChannel::Beta));
  EXPECT_EQ(platform_text(contracts::Platform::LinuxX64), "linux-x64");
}

}  // namespace
}  // namespace tarvel::play
