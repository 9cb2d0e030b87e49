// The play plugin end to end against a loopback store: a signed install launched through the command,
// the save and news commands' answers, and a game left running by a killed launcher picked up at the
// next start.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "app_fixture.hpp"
#include "fake_store.hpp"
#include "quiet_clock.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/account.hpp"
#include "tarvel/app/commands/downloads.hpp"
#include "tarvel/app/commands/play.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/play/play_backend.hpp"
#include "tarvel/play/process.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/play/sessions.hpp"
#include "tarvel/saves/sync_run.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/held_gate.hpp"
#include "tarvel/testing/process.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::app {
namespace {

namespace core = tarvel::play;
namespace fs = std::filesystem;
using commands::play::PlayBackendSource;

const records::CloudSaves kRules{true, std::nullopt, {{"linux-x64", {"{home}/Saves", {"**/*.sav"}, {}}}}};

// The account side over the fake store: online, owning "demo", whose details carry cloud saves.
class StoreBackend final : public core::PlayBackend {
 public:
  StoreBackend(std::shared_ptr<const api::ApiClient> client, std::string game_id,
               std::function<void()> before_library = {})
      : client_(std::move(client)),
        game_id_(std::move(game_id)),
        before_library_(std::move(before_library)) {}
  std::string device_id() const override { return "device-1"; }
  std::shared_ptr<const api::ApiClient> online_client() const override { return client_; }
  core::BackendAnswer<records::LibraryResponse> library() override {
    if (before_library_) before_library_();
    records::LibraryEntry entry;
    entry.game.id = game_id_;
    entry.game.slug = "demo";
    return records::Cached<records::LibraryResponse>{{{entry}}, false, {}};
  }
  core::BackendAnswer<records::GameDetail> game(std::string_view) override {
    records::GameDetail detail;
    detail.cloud_saves = kRules;
    return records::Cached<records::GameDetail>{detail, false, {}};
  }
  core::BackendAnswer<records::Page<records::NewsPost>> news_page(std::string_view) override {
    return std::unexpected(core::BackendError{"network", "No connection.", true});
  }

 private:
  std::shared_ptr<const api::ApiClient> client_;
  std::string game_id_;
  std::function<void()> before_library_;
};

std::string json_of(const host::Reply& reply) {
  if (const auto* json = std::get_if<host::JsonReply>(&reply)) return json->text;
  if (const auto* error = std::get_if<host::ErrorReply>(&reply))
    return "error " + error->code + ": " + error->message;
  return "text " + std::get<host::TextReply>(reply).text;
}

struct PlayRoadTest : ::testing::Test {
  testing::TempDir dir;
  saves::test::FakeStore store;
  test::AppFixture fixture;
  host::Plugin plugin = commands::play::init().value();
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();
  testing::BuildRecipe recipe;
  // Set, the store holds each library answer at the gate until the test lets it go.
  std::atomic<bool> hold_library{false};
  testing::HeldGate library_gate;

  void SetUp() override {
    // Save roots follow the home folder; this process's own home is never touched.
    ::setenv("HOME", (dir / "home").c_str(), 1);
    recipe.files = {{"bin/game", "replaced by the fake game", true}};
    recipe.exe = "bin/game";
  }
  void TearDown() override {
    if (auto cell = fixture.app.handle().try_state<PlayCell>()) {
      if (auto service = cell->service.get()) (*service)->shutdown();
    }
  }

  // The application over `data_dir` with the store's account side and the test key for installs.
  void start(const fs::path& data_dir) {
    fixture.place_state(data_dir);
    ASSERT_TRUE(plugin.setup(fixture.app.handle()));
    fixture.app.handle().emplace<Activity>();
    fixture.app.handle().manage(std::make_shared<contracts::TrustedKeyMap>(testing::trust(key, "test-1")));
    auto source = std::make_shared<PlayBackendSource>();
    source->get = [this](const host::AppHandle&)
        -> std::expected<std::shared_ptr<core::PlayBackend>, errors::CommandError> {
      return std::make_shared<StoreBackend>(store.client(), recipe.game_id, [this] {
        if (hold_library) library_gate.arrive();
      });
    };
    fixture.app.handle().manage(source);
    auto config = std::make_shared<core::PlayConfig>();
    config->allow_http_loopback = true;            // the fake store's storage links are plain http
    config->fresh_wait = std::chrono::minutes(1);  // the store answers: no machine is slow enough to pass it
    // Saves the test writes are the player's from earlier, left alone since.
    config->saves_quiet_clock = saves::test::saves_left_alone();
    fixture.app.handle().manage(config);
  }

  // "demo" installed in a library folder named in the settings: a signed state and the fake game.
  void install() {
    const fs::path library = dir.make_dir("library");
    const auto build = testing::make_build(recipe, key, "test-1");
    const install::InstalledState state{1,
                                        "demo",
                                        recipe.game_id,
                                        recipe.build_id,
                                        "1.0.0",
                                        records::GameChannel::Stable,
                                        contracts::Platform::LinuxX64,
                                        build.envelope,
                                        1,
                                        "s"};
    ASSERT_TRUE(install::write_installed_state(library / "demo", state));
    fs::create_directories(library / "demo/bin");
    fs::copy_file(TARVEL_FAKE_GAME_PATH, library / "demo/bin/game");
    auto settings = fixture.app.handle().try_state<AppState>()->settings;
    auto guard = settings->lock();
    auto next = guard.live();
    next.library_dir = library;
    ASSERT_TRUE(guard.save(next));
  }

  host::Reply invoke(const std::string& command, const std::string& args) {
    for (const auto& c : plugin.commands) {
      if (c.name == command) return c.handler(fixture.call("play", command, args));
    }
    ADD_FAILURE() << "no command " << command;
    return host::TextReply{};
  }

  std::shared_ptr<core::PlayService> service() {
    auto cell = fixture.app.handle().try_state<PlayCell>()->service.get();
    return cell ? *cell : nullptr;
  }

  // A launch of "demo" (a game that runs until stopped) under way, its library request held at the gate;
  // its answer.
  std::future<std::string> launch_held() {
    EXPECT_EQ(
        json_of(invoke("set_launch_options", R"({"gameSlug":"demo","options":{"extraArgs":"--forever"}})"))
            .find("error"),
        std::string::npos);
    hold_library = true;
    auto launched =
        std::async(std::launch::async, [&] { return json_of(invoke("launch", R"({"gameSlug":"demo"})")); });
    EXPECT_TRUE(library_gate.wait_arrived(1, std::chrono::minutes(2)))
        << "the launch never asked for the library";
    return launched;
  }
};

TEST_F(PlayRoadTest, ASignedInstallLaunchesThroughTheCommandAfterItsSavesWentUp) {
  start(dir / "data");
  install();
  dir.write("home/Saves/slot.sav", "L1");
  store.add_slot("demo", "default");
  const fs::path record = dir / "record.txt";
  EXPECT_EQ(json_of(invoke("set_launch_options",
                           R"({"gameSlug":"demo","options":{"extraArgs":"--forever --record=)" +
                               record.string() + R"("}})"))
                .find("error"),
            std::string::npos);

  const std::string answer = json_of(invoke("launch", R"({"gameSlug":"demo"})"));
  const auto session = service()->sessions().running_sessions().value();
  ASSERT_EQ(session.size(), 1U) << answer;
  EXPECT_EQ(answer,
            R"({"sessionId":")" + session[0].id +
                R"(","offline":false,"saves":{"kind":"uploaded","revisionId":"r1"},"savesError":null})");
  EXPECT_EQ(json_of(invoke("running", "{}")).find(R"([{"gameSlug":"demo","sessionId":")" + session[0].id),
            0U);
  while (!fs::exists(record)) ::usleep(1000);  // waiting for the game to write, not for time to pass
  std::ifstream in(record);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "argv\t" + fs::canonical(dir / "library/demo/bin/game").string());

  EXPECT_EQ(json_of(invoke("launch", R"({"gameSlug":"demo"})")),
            "error already-running: This game is already running.");
  EXPECT_EQ(json_of(invoke("force_stop", R"({"gameSlug":"demo","confirm":true})")), "null");
  while (!service()->sessions().running_sessions()->empty()) ::usleep(1000);  // the watcher's end
}

// Jobs held queued, as while the start settles an interrupted swap, until the test lets them run.
class HeldJobs {
 public:
  explicit HeldJobs(const host::AppHandle& app) {
    app.manage(std::make_shared<commands::downloads::DownloadsSeams>(commands::downloads::DownloadsSeams{
        [gate = gate_](std::span<const fs::path>, std::stop_token, const download::RecoveryWatch&) {
          gate.arrive();
        }}));
  }
  HeldJobs(const HeldJobs&) = delete;
  HeldJobs& operator=(const HeldJobs&) = delete;
  ~HeldJobs() { gate_.release(); }

 private:
  testing::HeldGate gate_;
};

// A game whose launch is under way or that runs keeps its files: an uninstall, a repair or an update asked
// meanwhile is refused with words that say why, and none is queued; a launch asked while a job of the
// game is queued is refused the same way. Once the game has ended, its files may change again.
TEST_F(PlayRoadTest, AGameBeingLaunchedOrPlayedKeepsItsFilesAndAQueuedJobKeepsItsGameFromStarting) {
  start(dir / "data");
  install();
  const auto downloads = commands::downloads::init().value();
  ASSERT_TRUE(downloads.setup(fixture.app.handle()));
  const HeldJobs held(fixture.app.handle());
  const auto call = [&](const std::string& command) {
    for (const auto& c : downloads.commands) {
      if (c.name == command)
        return json_of(c.handler(fixture.call("downloads", command, R"({"gameSlug":"demo"})")));
    }
    return "no command " + command;
  };
  const std::vector<std::string> jobs = {"enqueue_uninstall", "enqueue_repair", "enqueue_update"};
  auto launched = launch_held();
  for (const auto& job : jobs) {
    EXPECT_EQ(call(job),
              "error game-running: The game is starting: its files can't be changed until it has ended.")
        << job;
  }
  library_gate.release();
  const std::string answer = launched.get();
  ASSERT_EQ(answer.find("error"), std::string::npos) << answer;
  for (const auto& job : jobs) {
    EXPECT_EQ(call(job),
              "error game-running: Close the game first: its files can't be changed while it runs.")
        << job;
  }
  EXPECT_EQ(call("queue"), "[]");
  ASSERT_EQ(json_of(invoke("force_stop", R"({"gameSlug":"demo","confirm":true})")), "null");
  while (service()->is_running("demo")) ::usleep(1000);  // the watcher's end, not time, is awaited

  const std::string repair = call("enqueue_repair");
  ASSERT_TRUE(repair.starts_with(R"({"id":)")) << repair;
  EXPECT_EQ(
      json_of(invoke("launch", R"({"gameSlug":"demo"})")),
      "error game-busy: Its files are being changed (see Downloads); it can start once that has ended.");
  EXPECT_FALSE(service()->is_running("demo"));
  EXPECT_TRUE(fs::exists(dir / "library/demo/bin/game"));
}

// The window closes while a launch waits for the store. The exit steps run in the plugins' order, the
// account's, which cuts the store's requests, before the play's: the launch ends at the account's, so the
// cut request is never taken for a lost connection that lets the game start offline.
TEST_F(PlayRoadTest, ClosingTheWindowEndsALaunchStillCheckingBeforeTheStoresRequestsAreCut) {
  start(dir / "data");
  install();
  auto launched = launch_held();
  commands::account::init().value().on_event(fixture.app.handle(), host::RunEvent::exit);
  library_gate.release();
  EXPECT_EQ(launched.get(), "error closing: The launcher closed before the game started.");
  EXPECT_FALSE(service()->is_running("demo"));
  EXPECT_TRUE(service()->sessions().running_sessions()->empty());
}

// Launches "demo" with a record file of its own and waits for the game to end: the game's arguments
// after its own path, or the command's answer when it did not start.
std::vector<std::string> launched_args(PlayRoadTest& t, int n) {
  const fs::path record = t.dir / ("record-" + std::to_string(n));
  EXPECT_EQ(json_of(t.invoke("set_launch_options", R"({"gameSlug":"demo","options":{"extraArgs":"--record=)" +
                                                       record.string() + R"("}})"))
                .find("error"),
            std::string::npos);
  const std::string answer = json_of(t.invoke("launch", R"({"gameSlug":"demo"})"));
  if (answer.starts_with("error")) return {answer};
  while (!fs::exists(record)) ::usleep(1000);  // the game's own record, not time, is awaited
  while (!t.service()->sessions().running_sessions()->empty()) ::usleep(1000);
  std::vector<std::string> args;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("argv\t")) args.push_back(line.substr(5));
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Play takes the game's verified state from the installed-games cache while "installed.json" is the file
// that was verified: a launch argument changed in the cache's entry reaches the game, so the state was not
// read again. A state written again is verified whole again, and one whose signature no longer holds is
// refused.
TEST_F(PlayRoadTest, PlayVerifiesAStateOncePerVersionOfItsFile) {
  start(dir / "data");
  install();
  const fs::path cache = dir / "data" / "downloads" / "installed-games.json";
  const fs::path state = dir / "library" / "demo" / ".tarvel" / "installed.json";
  const auto own = [&](int n) {
    return std::vector<std::string>{"--record=" + (dir / ("record-" + std::to_string(n))).string()};
  };
  ASSERT_EQ(launched_args(*this, 1), own(1));

  const auto mark_cache = [&] {
    auto text = testing::read_file(cache).value_or("");
    const auto at = text.find("\"args\": []");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 10, R"("args": ["--from-the-cache"])");
    dir.write(fs::relative(cache, dir.path()), text);
  };
  mark_cache();
  auto marked = own(2);
  marked.insert(marked.begin(), "--from-the-cache");
  EXPECT_EQ(launched_args(*this, 2), marked) << testing::read_file(cache).value_or("");

  const auto bytes = testing::read_file(state).value();
  fs::remove(state);
  dir.write(fs::relative(state, dir.path()), bytes);  // the same content in a new file
  EXPECT_EQ(launched_args(*this, 3), own(3));

  mark_cache();
  auto spoilt = bytes;
  const auto sig = spoilt.find("\"sig\"");
  ASSERT_NE(sig, std::string::npos);
  const auto first = spoilt.find('"', sig + 5) + 1;
  spoilt[first] = spoilt[first] == 'A' ? 'B' : 'A';
  dir.write(fs::relative(state, dir.path()), spoilt);
  const auto refused = launched_args(*this, 4);
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_TRUE(refused[0].starts_with("error not-installed: ")) << refused[0];
}

TEST_F(PlayRoadTest, SaveAndNewsCommandsAnswerThePagesRecords) {
  start(dir / "data");
  EXPECT_EQ(json_of(invoke("save_backups", R"({"gameSlug":"demo"})")), "[]");
  EXPECT_EQ(json_of(invoke("saves_status", R"({"gameSlug":"Demo"})")),
            "error not-found: There is no such game.");
  saves::sync::update_rules(*service()->saves(), "demo", kRules, "linux-x64");
  dir.write("home/Saves/slot.sav", "L1");
  const std::string status = json_of(invoke("saves_status", R"({"gameSlug":"demo"})"));
  EXPECT_EQ(status.find(R"({"enabled":true,"root":")" + (dir / "home/Saves").string() +
                        R"(","slot":"default","baseRevisionId":null,"syncedAt":null,"localChanged":true,)"
                        R"("localFiles":1,"localSize":2,"localModifiedAt":")"),
            0U)
      << status;
  EXPECT_NE(status.find(R"(,"queuedAt":null,"conflict":null,"lastError":null,"backups":0,)"
                        R"("localFolder":"present","rulesKnown":true})"),
            std::string::npos)
      << status;

  EXPECT_EQ(json_of(invoke("restore_backup", R"({"gameSlug":"demo","backupId":"../x.zip"})")),
            "error not-found: There is no such backup.");
  EXPECT_EQ(json_of(invoke("restore_backup", R"({"gameSlug":"demo"})")),
            "text invalid args `backupId` for command `restore_backup`: missing required key backupId");

  EXPECT_EQ(json_of(invoke("resolve_conflict", R"({"gameSlug":"demo","resolution":{"keep_local":null}})")),
            "error no-conflict: There is no save conflict to resolve for this game.");
  EXPECT_EQ(json_of(invoke("resolve_conflict", R"({"gameSlug":"demo","resolution":"keepLocal"})"))
                .rfind("text invalid args `resolution` for command `resolve_conflict`", 0),
            0U);

  // The news bodies are reachable through the plugin.
  EXPECT_EQ(json_of(invoke("news", R"({"gameSlug":"demo"})")),
            "error not-cached: The news can't be loaded offline because it was never fetched.");
  EXPECT_EQ(json_of(invoke("mark_news_read", R"({"gameSlug":"demo"})")), "0");
  EXPECT_EQ(json_of(invoke("mark_news_read", R"({"gameSlug":"demo","ids":["a"]})")), "0");
  EXPECT_EQ(json_of(invoke("mark_news_read", R"({"gameSlug":"demo","ids":[1]})")),
            "text invalid args `ids` for command `mark_news_read`: expected an array of strings");
  EXPECT_TRUE(fs::exists(dir / "data/news/read.json"));
}

TEST_F(PlayRoadTest, AGameLeftRunningByAKilledLauncherIsPickedUpAndReportedOnce) {
  const fs::path data = dir.make_dir("data");
  const fs::path game = dir.make_dir("install/bin").parent_path();
  fs::copy_file(TARVEL_FAKE_GAME_PATH, game / "bin/game");
  auto harness = testing::ChildProcess::start(
      {TARVEL_RESTART_HARNESS_PATH, {"--data=" + data.string(), "--install=" + game.string()}});
  ASSERT_TRUE(harness) << harness.error();
  const auto launched = harness->read_line();
  ASSERT_TRUE(launched && launched->starts_with("launched "));
  const std::string session_id = launched->substr(9, 36);
  const auto pid = static_cast<std::uint32_t>(std::stoul(launched->substr(46)));
  ASSERT_EQ(harness->read_line(), "heartbeat");
  harness->kill(SIGKILL);
  const auto game_start = core::process_start_time(pid);
  ASSERT_TRUE(game_start);  // the game outlived its launcher

  start(data);
  plugin.on_event(fixture.app.handle(), host::RunEvent::ready);
  while (!service() || !service()->is_running("demo")) ::usleep(1000);  // the start-up task's take-over
  EXPECT_EQ(json_of(invoke("running", "{}")), R"([{"gameSlug":"demo","sessionId":")" + session_id +
                                                  R"(","pid":)" + std::to_string(pid) + R"(,"startedAt":")" +
                                                  service()->running_games()[0].started_at +
                                                  R"(","stopping":false,"background":false}])");
  EXPECT_TRUE(service()->sessions().unsynced_sessions()->empty());

  ASSERT_TRUE(core::terminate_process(pid, *game_start));
  // Until after play has ended the session and its report has been marked.
  while (!service()->sessions().running_sessions()->empty() || store.reported().empty() ||
         !service()->sessions().unsynced_sessions()->empty())
    ::usleep(1000);
  const auto events = fixture.sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(frontend::core_event_json(events.back()),
            R"({"type":"play-state","gameSlug":"demo","state":"exited","error":null})");
  const auto pieces = service()->sessions().load_store()->sessions;
  ASSERT_EQ(pieces.size(), 1U);
  EXPECT_EQ(pieces[0].id, session_id);

  // Reported once: the next report (as the playtime command makes it) sends nothing again.
  EXPECT_EQ(json_of(invoke("playtime", R"({"gameSlug":"demo"})")).find("error"), std::string::npos);
  ASSERT_EQ(store.reported().size(), 1U);
  EXPECT_EQ(store.reported()[0].id, session_id);
}

// The pid the fake game wrote into its record; none while the record is not complete.
std::optional<std::uint32_t> recorded_pid(const fs::path& record) {
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("pid\t")) return static_cast<std::uint32_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

// Launchers killed at seeded random instants of a launch, each launching its own game: after the next
// start every game that started is reported exactly once, and no game that never started is reported.
TEST_F(PlayRoadTest, ALauncherKilledAtAnyInstantOfALaunchLosesNoPlayAndInventsNone) {
  const fs::path data = dir.make_dir("data");
  const fs::path game = dir.make_dir("install/bin").parent_path();
  const fs::path records = dir.make_dir("records");
  fs::copy_file(TARVEL_FAKE_GAME_PATH, game / "bin/game");
  constexpr int kLaunches = 16;
  std::mt19937 random(41);
  std::chrono::microseconds whole{0};
  for (int i = 0; i < kLaunches; ++i) {
    const auto slug = "demo-" + std::to_string(i);
    auto harness =
        testing::ChildProcess::start({TARVEL_RESTART_HARNESS_PATH,
                                      {"--data=" + data.string(), "--install=" + game.string(),
                                       "--slug=" + slug, "--record=" + (records / slug).string()}});
    ASSERT_TRUE(harness) << harness.error();
    ASSERT_EQ(harness->read_line(), "ready");
    const auto ready = std::chrono::steady_clock::now();
    if (i == 0) {
      // One whole launch gives the span the kills are spread over; it is not checked.
      const auto launched = harness->read_line();
      ASSERT_TRUE(launched && launched->starts_with("launched "));
      whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - ready);
    } else {
      std::this_thread::sleep_until(
          ready +
          std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, whole.count())(random)));
    }
    harness->kill(SIGKILL);
  }

  // A launcher's waiting child ends once its launcher is gone; a game that was let run writes its record.
  std::set<std::string> started;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> games;
  const auto stored =
      core::sessions::SessionStore(data / "play", tarvel::clock::system_clock()).running_sessions().value();
  for (const auto& session : stored) {
    const auto record = records / session.game_slug;
    for (int tries = 0; tries < 10000; ++tries) {
      if (!core::process_start_time(session.pid) || recorded_pid(record)) break;
      ::usleep(1000);  // a guard against a child that never settles, not a measured wait
    }
  }
  for (const auto& entry : fs::directory_iterator(records)) {
    const auto pid = recorded_pid(entry.path());
    ASSERT_TRUE(pid) << entry.path();
    started.insert(entry.path().filename().string());
    games.emplace_back(*pid, core::process_start_time(*pid).value_or(0));
  }
  ASSERT_FALSE(started.empty());

  // Guards against waiting for ever on a fault, not measured waits.
  const auto settle = [](const std::function<bool()>& done) {
    for (int tries = 0; tries < 20000 && !done(); ++tries) ::usleep(1000);
  };
  start(data);
  plugin.on_event(fixture.app.handle(), host::RunEvent::ready);
  settle([&] { return service() != nullptr; });
  ASSERT_TRUE(service());
  settle([&] {  // the start-up task's take-over
    return std::ranges::all_of(started, [&](const std::string& slug) { return service()->is_running(slug); });
  });
  for (const auto& [pid, start_time] : games) ASSERT_TRUE(core::terminate_process(pid, start_time));
  settle([&] {
    return service()->sessions().running_sessions()->empty() &&
           service()->sessions().unsynced_sessions()->empty();
  });
  EXPECT_TRUE(service()->sessions().running_sessions()->empty());

  std::multiset<std::string> reported_slugs;
  std::multiset<std::string> reported_ids;
  const auto finished = service()->sessions().load_store().value().sessions;
  for (const auto& piece : finished) reported_slugs.insert(piece.game_slug);
  for (const auto& session : store.reported()) reported_ids.insert(session.id);
  EXPECT_EQ(reported_slugs, std::multiset<std::string>(started.begin(), started.end()));
  EXPECT_EQ(reported_ids.size(), started.size());
  EXPECT_EQ(std::set<std::string>(reported_ids.begin(), reported_ids.end()).size(), reported_ids.size());
  // Nothing of the cut launches stays in the play folder: no marker, no temporary file.
  for (const auto& entry : fs::directory_iterator(data / "play")) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "sessions.json" || name == "sessions.json.lock" || !name.starts_with(".")) << name;
  }
}

}  // namespace
}  // namespace tarvel::app
