#include "tarvel/app/commands/downloads.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../../core/api/tests/api_fakes.hpp"
#include "app_fixture.hpp"
#include "folder_watch.hpp"
#include "tarvel/app/cells.hpp"
#include "tarvel/app/commands/play.hpp"
#include "tarvel/app/commands/settings.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/download/queue.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/frontend/folder_key.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/job.hpp"
#include "tarvel/install/swap.hpp"
#include "tarvel/play/chunks.hpp"
#include "tarvel/settings/settings_file.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/fake_storage.hpp"
#include "tarvel/testing/fake_store_api.hpp"
#include "tarvel/testing/odd_files.hpp"
#include "tarvel/trust/launcher_keys.hpp"

namespace tarvel::app {
namespace {

namespace fs = std::filesystem;
namespace cmd = commands::downloads;

std::string json_of(const host::Reply& reply) {
  if (const auto* error = std::get_if<host::ErrorReply>(&reply)) return error->code + ": " + error->message;
  if (const auto* text = std::get_if<host::TextReply>(&reply)) return "text: " + text->text;
  return std::get<host::JsonReply>(reply).text;
}

std::size_t settings_events(const test::RecordingSink& sink) {
  std::size_t count = 0;
  for (const auto& event : sink.events())
    count += std::holds_alternative<frontend::SettingsChangedEvent>(event);
  return count;
}

// A store that answers no current build until released.
class HeldSource final : public download::ChunkSource {
 public:
  std::expected<records::CurrentBuildResponse, errors::CoreError> current_build(
      std::string_view, contracts::Platform, records::GameChannel) override {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return open_; });
    return std::unexpected(errors::CoreError::not_found());
  }
  std::expected<records::ChunkUrlsResponse, errors::CoreError> chunk_urls(
      std::string_view, std::span<const std::string>) override {
    return std::unexpected(errors::CoreError::not_found());
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
};

// The plugin over a temporary data folder with its library in it, a fake store API and storage, and the
// build keys of the test.
class DownloadsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = fs::canonical(fixture.folder.path()) / "games";
    fs::create_directories(library);
    plugin = cmd::init().value();
    ASSERT_TRUE(cmd::manage_downloads(fixture.app.handle()));
    if (hand_keys)
      fixture.app.handle().manage(std::make_shared<contracts::TrustedKeyMap>(testing::trust(key, "k")));
    fixture.app.handle().emplace<Activity>();
    tokens->current = "tok";
    const auto client = api::test::loopback_client(api.base_url(), tokens, sleeper);
    download::set_chunk_source(
        fixture.app.handle().try_state<Downloads>()->chunk_source,
        std::make_shared<play::chunks::ClientChunkSource>([client] { return client; }));
  }
  void TearDown() override {
    if (release) release();
    cmd::on_event(fixture.app.handle(), host::RunEvent::exit);
  }

  void place_state(const std::function<void(settings::Settings&)>& edit = {}) {
    fixture.place_state();
    auto guard = fixture.app.handle().try_state<AppState>()->settings->lock();
    auto next = guard.live();
    next.library_dir = library;
    if (edit) edit(next);
    ASSERT_TRUE(guard.save(next));
  }

  // "queue.json" as a start after a crash finds it: job 5 of "demo" in the library, the next id 6.
  void place_queue(frontend::JobStatus status) {
    download::QueueFile file;
    frontend::Job job;
    job.id = 5;
    job.game_slug = "demo";
    job.library = library;
    job.status = status;
    file.jobs.push_back(job);
    file.next_id = 6;
    fixture.folder.write("downloads/queue.json", download::queue_text(file));
  }

  host::Reply call(const std::string& command, std::string args = "{}") {
    for (const auto& c : plugin.commands) {
      if (c.name == command) return c.handler(fixture.call("downloads", command, std::move(args)));
    }
    ADD_FAILURE() << "no command " << command;
    return host::TextReply{"no such command"};
  }

  testing::MadeBuild publish(std::size_t chunks, const std::string& channel = "stable",
                             const std::string& build_id = {}) {
    testing::BuildRecipe recipe;
    if (!build_id.empty()) recipe.build_id = build_id;
    recipe.chunk_size = 1000;
    std::string content;
    for (std::size_t i = 0; i < chunks * 1000; ++i)
      content.push_back(static_cast<char>('a' + i % 26 + i / 1000));
    recipe.files = {{"game.bin", content, true}};
    auto made = testing::make_build(recipe, key, "k");
    for (const auto& [sha, bytes] : made.chunks) storage.add_chunk(sha, bytes);
    api.set_current_build("demo", channel, "linux-x64", recipe.build_id, recipe.version, made.envelope);
    return made;
  }

  void install_state(const fs::path& folder, records::GameChannel channel) {
    testing::BuildRecipe recipe;
    recipe.files = {{"game", "x", true}};
    const install::InstalledState state{1,
                                        "demo",
                                        recipe.game_id,
                                        recipe.build_id,
                                        "1.0.0",
                                        channel,
                                        contracts::Platform::LinuxX64,
                                        testing::make_build(recipe, key, "k").envelope,
                                        1,
                                        "s"};
    ASSERT_TRUE(install::write_installed_state(folder / "demo", state));
  }

  nlohmann::json job_list() { return nlohmann::json::parse(json_of(call("queue"))); }
  // Waits for the job's thread to settle it (the job runs on its own thread; nothing is timed here).
  nlohmann::json wait_finished(std::uint64_t id) {
    for (;;) {
      for (const auto& job : job_list()) {
        const auto status = job.at("status").get<std::string>();
        if (job.at("id") == id && status != "queued" && status != "running") return job;
      }
      std::this_thread::yield();
    }
  }

  test::AppFixture fixture;
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();
  testing::FakeStorage storage;
  testing::FakeStoreApi api{storage};
  std::shared_ptr<api::test::FakeTokens> tokens = std::make_shared<api::test::FakeTokens>();
  std::shared_ptr<api::test::RecordingSleeper> sleeper = std::make_shared<api::test::RecordingSleeper>();
  host::Plugin plugin;
  fs::path library;
  std::function<void()> release;
  bool hand_keys = true;
};

TEST_F(DownloadsCommandsTest, BeforeTheStateOnlyPingAndTheStartingAnswer) {
  EXPECT_EQ(json_of(call("ping")), R"({"area":"downloads","version":"0.1.0"})");
  EXPECT_EQ(json_of(call("queue")), "starting: the launcher is still starting");
  EXPECT_EQ(json_of(call("pause", R"({"id":1})")), "starting: the launcher is still starting");
  EXPECT_EQ(json_of(call("list_libraries")),
            "text: state not managed for field `state` on command `list_libraries`");
  cmd::on_event(fixture.app.handle(), host::RunEvent::ready);  // dropped quietly
  cmd::on_event(fixture.app.handle(), host::RunEvent::exit);   // nothing was opened
  EXPECT_FALSE(fixture.app.handle().try_state<Downloads>()->queue.get());
}

TEST_F(DownloadsCommandsTest, LibraryAndChannelOfANewInstall) {
  place_state();
  // The job waits for the server until the test ends, so it stays unfinished.
  auto held = std::make_shared<HeldSource>();
  download::set_chunk_source(fixture.app.handle().try_state<Downloads>()->chunk_source, held);
  release = [held] { held->release(); };
  install_state(library, records::GameChannel::Beta);
  const auto job = nlohmann::json::parse(json_of(call("enqueue_install", R"({"gameSlug":"demo"})")));
  EXPECT_EQ(job.at("channel"), "stable");
  EXPECT_EQ(job.at("library"), library.string());
  EXPECT_EQ(job.at("status"), "queued");
  EXPECT_EQ(job.at("platform"), "linux-x64");
  EXPECT_EQ(json_of(call("enqueue_install", R"({"gameSlug":"demo"})")),
            "already-queued: a job for this game is already queued");
  EXPECT_EQ(json_of(call("enqueue_install", R"({"gameSlug":"other","library":"/not/listed"})")),
            "library: /not/listed is not a library");
  EXPECT_EQ(json_of(call("enqueue_install", R"({"gameSlug":"Bad","library":null})")),
            "library: not a game slug: Bad");
  EXPECT_EQ(json_of(call("enqueue_update", R"({"gameSlug":"demo","channel":"beta"})")),
            "already-queued: a job for this game is already queued");
  EXPECT_EQ(json_of(call("enqueue_repair", R"({"gameSlug":"nothing"})")),
            "not-installed: game is not installed");
  EXPECT_EQ(json_of(call("pause", R"({"id":77})")), "job-not-found: job not found");
  EXPECT_EQ(json_of(call("pause", R"({"id":-1})")).substr(0, 13), "text: invalid");
}

TEST_F(DownloadsCommandsTest, AnEmptyLibraryDirIsNoDefault) {
  place_state([](settings::Settings& s) { s.library_dir = fs::path(""); });
  EXPECT_EQ(json_of(call("enqueue_install", R"({"gameSlug":"demo"})")),
            "library: no library folder; add one first");
  const auto libraries = nlohmann::json::parse(json_of(call("list_libraries")));
  EXPECT_TRUE(libraries.empty()) << libraries;
}

// The data folder's base holds the byte 0xFF, and so does the default library folder in it. The page gets
// that folder's path with U+FFFD in place of the byte, which names no folder; it names the folder back
// by the key the list gives, from Install, Make default and Remove.
class FolderNotUtf8Test : public DownloadsCommandsTest {
 protected:
  void SetUp() override {
    DownloadsCommandsTest::SetUp();
    odd = fs::canonical(fixture.folder.path()) / std::string("data\xff") / "Tarvel Games";
    fs::create_directories(odd);
    ::setenv("XDG_DATA_HOME", odd.parent_path().c_str(), 1);
    place_state([](settings::Settings& s) { s.library_dir.reset(); });
  }
  void TearDown() override {
    DownloadsCommandsTest::TearDown();
    ::unsetenv("XDG_DATA_HOME");
  }

  // The listed folders by their shown path: (key, default).
  std::map<std::string, std::pair<std::string, bool>> folders() {
    std::map<std::string, std::pair<std::string, bool>> out;
    for (const auto& f : nlohmann::json::parse(json_of(call("list_libraries"))))
      out[f.at("path").get<std::string>()] = {f.value("key", ""), f.at("isDefault").get<bool>()};
    return out;
  }
  std::string make_default(const std::string& folder) {
    const auto sent = nlohmann::json{{"changes", {{"libraryDir", folder}}}}.dump();
    return json_of(commands::settings::set_settings(fixture.call("settings", "set_settings", sent)));
  }

  fs::path odd;
};

TEST_F(FolderNotUtf8Test, InstallFromTheGamePageNamesTheFolderByItsKey) {
  auto held = std::make_shared<HeldSource>();
  download::set_chunk_source(fixture.app.handle().try_state<Downloads>()->chunk_source, held);
  release = [held] { held->release(); };
  const auto listed = folders();
  ASSERT_EQ(listed.size(), 1U);
  const auto& [path, folder] = *listed.begin();
  EXPECT_EQ(path, contracts::utf8_lossy(odd.native()));
  EXPECT_TRUE(folder.second);
  EXPECT_EQ(json_of(call("enqueue_install", nlohmann::json{{"gameSlug", "demo"}, {"library", path}}.dump())),
            "library: " + path + " is not a library");

  const auto sent = nlohmann::json{{"gameSlug", "demo"}, {"library", folder.first}}.dump();
  const auto job = nlohmann::json::parse(json_of(call("enqueue_install", sent)));
  EXPECT_EQ(job.at("status"), "queued") << job;
  const auto queue = *fixture.app.handle().try_state<Downloads>()->queue.get();
  EXPECT_TRUE(download::queue::library_has_jobs(*queue, odd));
}

TEST_F(FolderNotUtf8Test, MakeDefaultAndRemoveNameTheFolderByItsKey) {
  const auto other = fs::canonical(fixture.folder.path()) / "other";
  fs::create_directories(other);
  // Another folder made the default keeps the old one listed, by bytes that name it.
  const auto saved = make_default(other.string());
  ASSERT_TRUE(saved.starts_with("{")) << saved;
  auto listed = folders();
  ASSERT_EQ(listed.size(), 2U);
  const auto odd_key = listed.at(contracts::utf8_lossy(odd.native())).first;
  EXPECT_FALSE(listed.at(contracts::utf8_lossy(odd.native())).second);
  EXPECT_TRUE(listed.at(other.string()).second);

  // Back to the per-user default folder, which the settings file keeps as no "libraryDir".
  EXPECT_EQ(nlohmann::json::parse(make_default(odd_key)).at("libraryDir"), nullptr);
  EXPECT_FALSE(settings::read_settings(fixture.folder.path() / "settings.json").value().library_dir);
  listed = folders();
  EXPECT_TRUE(listed.at(contracts::utf8_lossy(odd.native())).second);

  ASSERT_TRUE(make_default(other.string()).starts_with("{"));
  const auto removed =
      nlohmann::json::parse(json_of(call("remove_library", nlohmann::json{{"path", odd_key}}.dump())));
  ASSERT_EQ(removed.size(), 1U) << removed;
  EXPECT_EQ(removed.at(0).at("path"), other.string());

  // A folder that is not UTF-8 and not the per-user one can't be kept in the settings file's text.
  const auto elsewhere = fs::canonical(fixture.folder.path()) / std::string("else\xfe");
  fs::create_directories(elsewhere);
  EXPECT_EQ(make_default(frontend::folder_key(elsewhere)), "text: path contains invalid UTF-8 characters");
  EXPECT_EQ(settings::read_settings(fixture.folder.path() / "settings.json").value().library_dir, other);
}

TEST_F(DownloadsCommandsTest, BandwidthLimitAppliesAtOnceAndIsKeptOnlyWhenItChanges) {
  place_state();
  const auto file = fixture.folder.path() / "settings.json";
  EXPECT_EQ(json_of(call("set_bandwidth_limit", R"({"kibPerSecond":1})")), "null");
  const auto queue = *fixture.app.handle().try_state<Downloads>()->queue.get();
  EXPECT_EQ(queue->limiter().rate(), 1024U);
  EXPECT_EQ(settings::load_settings(file).download_limit_kib, 1U);
  EXPECT_EQ(settings_events(*fixture.sink), 1U);

  fs::remove(file);
  EXPECT_EQ(json_of(call("set_bandwidth_limit", R"({"kibPerSecond":1})")), "null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(settings_events(*fixture.sink), 1U);

  EXPECT_EQ(json_of(call("set_bandwidth_limit", R"({"kibPerSecond":0})")), "null");
  EXPECT_EQ(queue->limiter().rate(), 0U);
  EXPECT_FALSE(settings::load_settings(file).download_limit_kib);
  EXPECT_EQ(settings_events(*fixture.sink), 2U);
  EXPECT_EQ(json_of(call("set_bandwidth_limit", R"({"kibPerSecond":4294967296})")).substr(0, 13),
            "text: invalid");
}

TEST_F(DownloadsCommandsTest, AnInstallThroughTheStoreApiHoldsAtMost32RequestsOpen) {
  place_state([](settings::Settings& s) { s.download_connections = 4294967295U; });
  publish(40);
  // Answers wait until 32 requests are open: a 33rd at once would show, and so would fewer than 32
  // (released at the deadline).
  storage.hold_until_open(32, std::chrono::seconds(30));
  const auto job = nlohmann::json::parse(json_of(call("enqueue_install", R"({"gameSlug":"demo"})")));
  const auto done = wait_finished(job.at("id").get<std::uint64_t>());
  ASSERT_EQ(done.at("status"), "done") << done;
  EXPECT_EQ(done.at("report").at("chunksDownloaded"), 40);
  EXPECT_EQ(storage.max_open(), 32U);
  const auto current = api.build_requests().at(0);
  EXPECT_EQ(current.header("Authorization"), "Bearer tok");
  EXPECT_EQ(fixture.app.handle().try_state<Activity>()->active_downloads.load(), 0U);
  const auto games = nlohmann::json::parse(json_of(call("installed_games")));
  ASSERT_EQ(games.size(), 1U);
  EXPECT_EQ(games.at(0).at("gameSlug"), "demo");
}

// A store whose `Date` runs an hour ahead of the clock its links expire by: the lifetime worked out from
// the two is none, so the batch serves until the storage refuses a link, not one link request per chunk.
TEST_F(DownloadsCommandsTest, AStoreDateAheadOfItsLinkClockStillSharesOneBatch) {
  place_state([](settings::Settings& s) { s.download_connections = 2; });
  publish(6);
  api.set_link_times(300, 3600);
  const auto job = nlohmann::json::parse(json_of(call("enqueue_install", R"({"gameSlug":"demo"})")));
  const auto done = wait_finished(job.at("id").get<std::uint64_t>());
  ASSERT_EQ(done.at("status"), "done") << done;
  EXPECT_EQ(done.at("report").at("chunksDownloaded"), 6);
  EXPECT_LE(api.link_requests().size(), 2U);
}

// A job tells the installed-games cache of the state it wrote: the list after it opens nothing of the
// game's ".tarvel" (a big game's state is tens of megabytes to read and verify).
TEST_F(DownloadsCommandsTest, TheListAfterAJobReadsNothingOfTheGamesState) {
  place_state();
  for (const std::string kind : {"enqueue_install", "enqueue_update"}) {
    const bool install = kind == "enqueue_install";
    const auto made =
        publish(install ? 2 : 3, "stable", install ? std::string() : "9b2d4c1e-8f3a-4e5b-9c7d-1a2b3c4d5e6f");
    const auto job = nlohmann::json::parse(json_of(call(kind, R"({"gameSlug":"demo"})")));
    const auto done = wait_finished(job.at("id").get<std::uint64_t>());
    ASSERT_EQ(done.at("status"), "done") << done;
    const test::FolderWatch watch(library / "demo" / ".tarvel");
    ASSERT_TRUE(watch.ok());
    const auto games = nlohmann::json::parse(json_of(call("installed_games")));
    EXPECT_EQ(watch.events(), 0U) << kind << ": the list read the game's state";
    ASSERT_EQ(games.size(), 1U) << games;
    EXPECT_EQ(games.at(0).at("buildId"), made.manifest.at("buildId")) << kind;
    EXPECT_EQ(games.at(0).at("sizeBytes"), install ? 2000 : 3000) << kind;
  }
}

// A new job names the installed build from the installed-games cache while the game's state is the file
// that was verified: an id changed in the cache's entry shows in the job, so enqueueing did not verify the
// state again under the queue's lock. A state written again is verified again.
TEST_F(DownloadsCommandsTest, ANewJobNamesTheInstalledBuildFromTheCache) {
  place_state();
  publish(1);
  install_state(library, records::GameChannel::Stable);
  ASSERT_EQ(nlohmann::json::parse(json_of(call("installed_games"))).size(), 1U);
  const std::string installed = testing::BuildRecipe().build_id;
  const auto cache = fixture.folder / "downloads" / "installed-games.json";
  auto text = testing::read_file(cache).value_or("");
  const auto at = text.find(installed);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, installed.size(), "from-the-cache");
  fixture.folder.write("downloads/installed-games.json", text);

  const auto update = [&] {
    const auto job = nlohmann::json::parse(json_of(call("enqueue_update", R"({"gameSlug":"demo"})")));
    wait_finished(job.at("id").get<std::uint64_t>());
    return job.at("buildId").get<std::string>();
  };
  EXPECT_EQ(update(), "from-the-cache");
  install_state(library, records::GameChannel::Stable);
  EXPECT_EQ(update(), installed);
}

// Nothing handed in: the launcher's own build keys, which in a test build take in those its variable names.
class DownloadsWithLauncherKeysTest : public DownloadsCommandsTest {
 protected:
  DownloadsWithLauncherKeysTest() { hand_keys = false; }
  void TearDown() override {
    DownloadsCommandsTest::TearDown();
    ::unsetenv(std::string(trust::kTestKeysVariable).c_str());
  }
};

TEST_F(DownloadsWithLauncherKeysTest, AnInstallVerifiesWithTheKeysTheTestVariableNames) {
  ASSERT_TRUE(trust::test_keys_honoured());
  place_state();
  publish(2);
  const auto keys = fixture.folder.path() / "trusted-keys.json";
  std::ofstream(keys) << nlohmann::json::array(
                             {{{"kid", "k"}, {"key", key.public_base64()}, {"purposes", {"build-manifest"}}}})
                             .dump();
  ::setenv(std::string(trust::kTestKeysVariable).c_str(), keys.c_str(), 1);
  const auto job = nlohmann::json::parse(json_of(call("enqueue_install", R"({"gameSlug":"demo"})")));
  const auto done = wait_finished(job.at("id").get<std::uint64_t>());
  EXPECT_EQ(done.at("status"), "done") << done;
}

TEST_F(DownloadsCommandsTest, AJobLeftQueuedStartsAtReadyAndIsQueuedAgainAtExit) {
  place_state();
  publish(40);
  storage.set_throttle(1000);  // slow enough to be running at exit
  place_queue(frontend::JobStatus::Queued);
  cmd::on_event(fixture.app.handle(), host::RunEvent::ready);
  while (api.build_requests().empty()) std::this_thread::yield();
  const auto before = fixture.sink->events().size();
  cmd::on_event(fixture.app.handle(), host::RunEvent::exit);
  const auto text = folders::read_file(fixture.folder.path() / "downloads" / "queue.json").value();
  EXPECT_EQ(download::read_queue_text(text)->jobs.at(0).status, frontend::JobStatus::Queued);
  for (std::size_t i = before; i < fixture.sink->events().size(); ++i) {
    EXPECT_FALSE(std::holds_alternative<frontend::DownloadStateEvent>(fixture.sink->events()[i]) &&
                 std::get<frontend::DownloadStateEvent>(fixture.sink->events()[i]).state ==
                     frontend::DownloadState::Queued);
  }
}

// Work on the ordered lane that holds it until released, so what the ready event sends there can't begin.
class HeldLane {
 public:
  explicit HeldLane(const host::AppHandle& app) {
    EXPECT_TRUE(app.spawn_ordered(
        [opened = opened_.get_future().share()](const host::AppHandle&) { opened.wait(); }));
  }
  ~HeldLane() { release(); }
  void release() {
    if (!released_) opened_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> opened_;
  bool released_ = false;
};

// Returns once everything sent to the ordered lane before it has run.
void drain_ordered_lane(const host::AppHandle& app) {
  std::promise<void> drained;
  ASSERT_TRUE(app.spawn_ordered([&drained](const host::AppHandle&) { drained.set_value(); }));
  drained.get_future().wait();
}

// A start after a crash: a job waits in "queue.json" and a game folder holds an interrupted swap's journal.
class DownloadsReadyTest : public DownloadsCommandsTest {
 protected:
  void SetUp() override {
    DownloadsCommandsTest::SetUp();
    place_state();
    place_queue(frontend::JobStatus::Paused);
    journal = library / "big" / ".tarvel" / "journal.json";
    fixture.folder.write("games/big/.tarvel/journal.json", "cut short");
    fixture.folder.write("games/big/.tarvel/backup/o0", "old");
  }
  fs::path journal;
};

// Opening the queue reads "queue.json" and recovers every library; the window thread, which runs the
// hook, must do neither. What is sent after it sees the queue as loaded: a job enqueued while it opens
// takes the next id of the file, not the first of an empty queue, and the interrupted swap is settled.
TEST_F(DownloadsReadyTest, TheReadyEventOpensTheQueueOffTheWindowThread) {
  HeldLane held(fixture.app.handle());
  const test::FolderWatch watch(fixture.folder.path());
  ASSERT_TRUE(watch.ok());
  cmd::on_event(fixture.app.handle(), host::RunEvent::ready);
  EXPECT_EQ(watch.events(), 0U) << "the ready hook touched the data folder or a library";
  EXPECT_TRUE(fs::exists(journal));

  held.release();
  // Races the opening the hook sent: either opens the queue first or waits for it.
  const auto enqueued = nlohmann::json::parse(json_of(call("enqueue_install", R"({"gameSlug":"other"})")));
  EXPECT_EQ(enqueued.at("id"), 6) << enqueued;
  const auto jobs = job_list();
  ASSERT_EQ(jobs.size(), 2U) << jobs;
  EXPECT_EQ(jobs.at(0).at("id"), 5);
  EXPECT_EQ(jobs.at(0).at("status"), "paused");
  EXPECT_TRUE(
      download::queue::wait_recovered(*fixture.app.handle().try_state<Downloads>()->queue.get().value()));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(library / "big" / ".tarvel" / "backup"));
  drain_ordered_lane(fixture.app.handle());
}

// Closing before the opening began: the exit hook returns at once and no queue opens afterwards, neither
// the one the ready event sent nor one a late command would open.
TEST_F(DownloadsReadyTest, AnExitBeforeTheQueueOpensKeepsItClosed) {
  HeldLane held(fixture.app.handle());
  cmd::on_event(fixture.app.handle(), host::RunEvent::ready);
  const auto before = folders::read_file(fixture.folder.path() / "downloads" / "queue.json").value();
  cmd::on_event(fixture.app.handle(), host::RunEvent::exit);
  held.release();
  drain_ordered_lane(fixture.app.handle());
  EXPECT_FALSE(fixture.app.handle().try_state<Downloads>()->queue.get());
  EXPECT_EQ(json_of(call("queue")), "closing: the launcher is closing");
  EXPECT_EQ(folders::read_file(fixture.folder.path() / "downloads" / "queue.json").value(), before);
  EXPECT_TRUE(fs::exists(journal));
}

// Before its opening has begun, a launch opens the queue itself: no game starts from a folder whose
// interrupted swap is still to be put back.
TEST_F(DownloadsReadyTest, ALaunchWaitsForTheInterruptedSwapsToBeSettled) {
  HeldLane held(fixture.app.handle());
  cmd::on_event(fixture.app.handle(), host::RunEvent::ready);
  const auto play = commands::play::init().value();
  for (const auto& command : play.commands) {
    if (command.name == "launch")
      (void)command.handler(fixture.call("play", "launch", R"({"gameSlug":"big"})"));
  }
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(fixture.app.handle().try_state<Downloads>()->queue.get());
}

// The libraries' recovery held in the middle of a roll-back (as one of a 60,000-file swap takes seconds),
// once it has found the folders to put back: it waits until the launcher asks it to stop or the test
// lets it go on, and then settles them for real.
class HeldRecovery {
 public:
  std::function<void(std::span<const fs::path>, std::stop_token, const download::RecoveryWatch&)> hook() {
    return [this](std::span<const fs::path> libraries, std::stop_token stop,
                  const download::RecoveryWatch& watch) {
      download::RecoveryWatch held = watch;
      held.found = [&](std::vector<fs::path> game_dirs) {
        if (watch.found) watch.found(std::move(game_dirs));
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return released_; });
        stopped_ = stop.stop_requested();
      };
      install::recover_library(libraries, stop, held);
    };
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool released() {
    const std::lock_guard lock(mutex_);
    return released_;
  }
  bool stopped() {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool entered_ = false;
  bool released_ = false;
  bool stopped_ = false;
};

// The ready event with the libraries' recovery held once it has found the folders to put back.
void ready_with_held_recovery(const host::AppHandle& app, HeldRecovery& held) {
  app.manage(std::make_shared<cmd::DownloadsSeams>(cmd::DownloadsSeams{held.hook()}));
  cmd::on_event(app, host::RunEvent::ready);
  held.wait_entered();
}

// Runs `subject` on a thread of its own: true when it ended while the roll-back was still held. One that
// has not ended after a minute is let go by releasing the roll-back, so the test itself never hangs.
template <class F>
bool ends_while_held(HeldRecovery& held, F subject) {
  auto done = std::async(std::launch::async, std::move(subject));
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return !held.released();
  held.release();
  done.wait();
  return false;
}

// A start after a crash in a big game's swap: while its roll-back runs, a settings save, the downloads
// list and an install of another game are answered, and closing the window ends at once, leaving the
// journal for the next start.
TEST_F(DownloadsReadyTest, ARollBackHoldsNeitherSettingsNorTheQueueNorTheClose) {
  HeldRecovery held;
  const auto app = fixture.app.handle();
  ready_with_held_recovery(app, held);

  const std::string sent = R"({"settings":{"theme":"dark","libraryDir":")" + library.string() + R"("}})";
  std::string saved;
  EXPECT_TRUE(ends_while_held(held, [&] {
    // Sent as the page sends it: on the ordered lane, after the ready event's opening.
    std::promise<std::string> answer;
    EXPECT_TRUE(app.spawn_ordered([&](const host::AppHandle&) {
      answer.set_value(
          json_of(commands::settings::set_settings(fixture.call("settings", "set_settings", sent))));
    }));
    saved = answer.get_future().get();
  })) << "a settings save waited for the roll-back";
  EXPECT_EQ(settings::read_settings(fixture.folder.path() / "settings.json").value().theme,
            settings::Theme::Dark)
      << saved;
  std::string listed;
  std::string enqueued;
  EXPECT_TRUE(ends_while_held(held, [&] {
    listed = json_of(call("queue"));
    enqueued = json_of(call("enqueue_install", R"({"gameSlug":"other"})"));
  })) << "the downloads list waited for the roll-back";
  EXPECT_TRUE(listed.starts_with(R"([{"id":5,)")) << listed;
  EXPECT_TRUE(enqueued.starts_with(R"({"id":6,)")) << enqueued;

  EXPECT_TRUE(ends_while_held(held, [&] { cmd::on_event(app, host::RunEvent::exit); }))
      << "the close waited for the roll-back";
  EXPECT_TRUE(held.stopped());
  EXPECT_TRUE(fs::exists(journal));
  // The install asked for meanwhile waits in the file for the next start.
  const auto file = download::read_queue_text(
      folders::read_file(fixture.folder.path() / "downloads" / "queue.json").value());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->jobs.size(), 2U);
  EXPECT_EQ(file->jobs.at(1).status, frontend::JobStatus::Queued);
}

// A download cancelled while the start's roll-back runs gives its staging back once that roll-back has
// ended; when the close stops the roll-back first, the next start does it after its own.
TEST_F(DownloadsReadyTest, ACancelDuringTheRollBackGivesItsSpaceBackEvenAfterAClose) {
  fixture.folder.write("games/demo/.tarvel/staging/chunks/c1", "the download so far");
  HeldRecovery held;
  const auto app = fixture.app.handle();
  ready_with_held_recovery(app, held);
  EXPECT_EQ(json_of(call("cancel", R"({"id":5})")), "null");
  EXPECT_EQ(job_list().at(0).at("status"), "cancelled");
  EXPECT_TRUE(ends_while_held(held, [&] { cmd::on_event(app, host::RunEvent::exit); }));
  EXPECT_TRUE(held.stopped());
  EXPECT_TRUE(fs::exists(library / "demo/.tarvel/staging/chunks/c1"));

  download::QueueOptions options;
  options.downloads_dir = fixture.folder.path() / "downloads";
  options.hooks = install::queue_hooks(install::apply::JobEnvironment{testing::trust(key, "k")});
  const auto next_start = download::queue::load_queue(std::move(options));
  const std::vector<fs::path> libraries{library};
  download::queue::start_queue(*next_start, libraries);
  EXPECT_FALSE(fs::exists(journal));
  // Never installed there: the game's folder goes with its staging.
  EXPECT_FALSE(fs::exists(library / "demo"));
  download::queue::shutdown_queue(*next_start);
}

// A Play of the game being put back waits for its roll-back; when the close stops that roll-back, before
// the Play or during its wait, the game does not start from the half put back folder.
TEST_F(DownloadsReadyTest, ALaunchWhoseRollBackTheCloseStopsDoesNotStartTheGame) {
  HeldRecovery held;
  const auto app = fixture.app.handle();
  ready_with_held_recovery(app, held);
  const auto play = commands::play::init().value();
  const auto launch = [&] {
    for (const auto& command : play.commands) {
      if (command.name == "launch")
        return json_of(command.handler(fixture.call("play", "launch", R"({"gameSlug":"big"})")));
    }
    return std::string("no launch command");
  };
  const std::string refused =
      "closing: The game can't start: the launcher is closing before its interrupted update was put back.";
  auto waiting = std::async(std::launch::async, launch);
  EXPECT_TRUE(ends_while_held(held, [&] { cmd::on_event(app, host::RunEvent::exit); }));
  EXPECT_TRUE(held.stopped());
  EXPECT_EQ(waiting.get(), refused);
  EXPECT_EQ(launch(), refused);
  EXPECT_TRUE(fs::exists(journal));
}

// While the roll-back runs, the page learns which game it puts back, by asking (a page loaded after it
// began) and by the events; a game without an interrupted swap is not named, and once the roll-back has
// ended none is.
TEST_F(DownloadsReadyTest, ThePageIsToldWhichGamesAreBeingPutBack) {
  fixture.folder.write("games/fine/.tarvel/installed.json", "{}");
  HeldRecovery held;
  const auto app = fixture.app.handle();
  ready_with_held_recovery(app, held);
  EXPECT_EQ(json_of(call("rolling_back")), R"(["big"])");
  EXPECT_EQ(fixture.sink->of<frontend::RollingBackEvent>(),
            std::vector<frontend::RollingBackEvent>{{{"big"}}});

  held.release();
  EXPECT_TRUE(download::queue::wait_recovered(*app.try_state<Downloads>()->queue.get().value()));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(json_of(call("rolling_back")), "[]");
  EXPECT_EQ(fixture.sink->of<frontend::RollingBackEvent>(),
            (std::vector<frontend::RollingBackEvent>{{{"big"}}, {{}}}));
}

// Every name the launcher reads at its start, its listing, an enqueue and its close, in its data folder
// and in a game folder.
struct OddPlace {
  const char* name;
  fs::path (*at)(const fs::path& data, const fs::path& library);
};

const OddPlace kOddPlaces[] = {
    {"settings", [](const fs::path& data, const fs::path&) { return data / "settings.json"; }},
    {"queue", [](const fs::path& data, const fs::path&) { return data / "downloads" / "queue.json"; }},
    {"libraries",
     [](const fs::path& data, const fs::path&) { return data / "downloads" / "libraries.json"; }},
    {"installed_games",
     [](const fs::path& data, const fs::path&) { return data / "downloads" / "installed-games.json"; }},
    {"installed",
     [](const fs::path&, const fs::path& library) { return install::installed_state_path(library / "big"); }},
    {"journal",
     [](const fs::path&, const fs::path& library) { return install::swap::journal_path(library / "big"); }},
};

void PrintTo(const OddPlace& place, std::ostream* out) {
  *out << place.name;
}

class OddFilesTest : public DownloadsCommandsTest,
                     public ::testing::WithParamInterface<std::tuple<OddPlace, testing::OddFile>> {};

// A FIFO or a device at any such name (the game's folder is outside input; any process of the user can
// make them) holds nothing: each step reads past it, and the game in that folder is not listed.
TEST_P(OddFilesTest, NothingStandingAtANameTheLauncherReadsHoldsIt) {
  const auto& [place, kind] = GetParam();
  const auto app = fixture.app.handle();
  const auto at = place.at(fixture.folder.path(), library);
  testing::plant_odd_file(at, kind);
  std::string listed;
  std::string enqueued;
  EXPECT_TRUE(testing::ends_without_waiting_on(
      [&] {
        place_state();
        cmd::on_event(app, host::RunEvent::ready);
        drain_ordered_lane(app);
        if (const auto queue = app.try_state<Downloads>()->queue.get())
          (void)download::queue::wait_recovered(**queue);
        listed = json_of(call("installed_games"));
        enqueued = json_of(call("enqueue_install", R"({"gameSlug":"big"})"));
        cmd::on_event(app, host::RunEvent::exit);
      },
      kind == testing::OddFile::Fifo ? at : fs::path()));
  EXPECT_EQ(listed, "[]");
  EXPECT_TRUE(enqueued.starts_with(R"({"id":)")) << enqueued;
}

INSTANTIATE_TEST_SUITE_P(EveryName, OddFilesTest,
                         ::testing::Combine(::testing::ValuesIn(kOddPlaces),
                                            ::testing::Values(testing::OddFile::Fifo,
                                                              testing::OddFile::DevZero)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == testing::OddFile::Fifo ? "_fifo" : "_dev_zero");
                         });

}  // namespace
}  // namespace tarvel::app
