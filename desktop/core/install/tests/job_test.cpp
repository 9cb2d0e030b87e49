#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/contracts/sha256.hpp"
#include "tarvel/contracts/trusted_keys.hpp"
#include "tarvel/install/apply.hpp"
#include "tarvel/install/game_lock.hpp"
#include "tarvel/install/installed_state.hpp"
#include "tarvel/install/job.hpp"
#include "tarvel/install/kept_files.hpp"
#include "tarvel/install/uninstall.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/fake_storage.hpp"
#include "tarvel/testing/odd_files.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::install::apply {
namespace {

namespace fs = std::filesystem;
using errors::CoreError;

// The server side of a job: the current build the test sets, and links minted by the fake storage. A
// held source answers the current build only once released.
class BuildSource final : public download::ChunkSource {
 public:
  explicit BuildSource(testing::FakeStorage& storage) : storage_(storage) {}

  std::expected<records::CurrentBuildResponse, CoreError> current_build(std::string_view, contracts::Platform,
                                                                        records::GameChannel) override {
    std::unique_lock lock(mutex_);
    ++build_calls;
    released_.wait(lock, [&] { return !held_; });
    if (!current) return std::unexpected(CoreError::not_found());
    return *current;
  }
  std::expected<records::ChunkUrlsResponse, CoreError> chunk_urls(
      std::string_view, std::span<const std::string> shas) override {
    if (on_links) on_links();
    std::unique_lock lock(mutex_);
    ++link_calls;
    // A guard, so a job that waits for the held request fails on its error instead of hanging the test.
    if (!released_.wait_for(lock, std::chrono::seconds(10), [&] { return !links_held_; }))
      return std::unexpected(CoreError::network("the held link request gave up"));
    records::ChunkUrlsResponse answer;
    answer.expires_at = "2099-01-01T00:00:00Z";
    for (const auto& sha : shas) answer.urls[sha] = storage_.sign_url(sha, 4102444800);
    return answer;
  }
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void hold_links() {
    const std::lock_guard lock(mutex_);
    links_held_ = true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
      links_held_ = false;
    }
    released_.notify_all();
  }

  std::optional<records::CurrentBuildResponse> current;
  std::function<void()> on_links;  ///< run as each link request comes in, before it is answered
  std::atomic<int> build_calls = 0;
  std::atomic<int> link_calls = 0;

 private:
  testing::FakeStorage& storage_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool links_held_ = false;
};

std::string job_bytes(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 233));
  return out;
}

struct JobTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeStorage storage;
  std::shared_ptr<BuildSource> source = std::make_shared<BuildSource>(storage);
  download::ChunkSourceSlot slot;
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();
  JobEnvironment env;
  download::BandwidthLimiter limiter{0};
  download::JobControl control;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  download::JobConfig config;
  fs::path game = dir / "lib" / "demo";
  std::vector<std::jthread> parked;

  void SetUp() override {
    download::set_chunk_source(slot, source);
    env.keys = testing::trust(key, "k");
    config.platform = contracts::Platform::LinuxX64;
    config.connections = 3;
  }

  testing::MadeBuild publish(const std::string& build_id, std::vector<testing::BuildFile> files,
                             std::vector<std::string> empty_dirs = {}) {
    testing::BuildRecipe recipe;
    recipe.build_id = build_id;
    recipe.version = "v-" + build_id.substr(0, 4);
    recipe.chunk_size = 1000;
    recipe.files = std::move(files);
    recipe.empty_dirs = std::move(empty_dirs);
    auto made = testing::make_build(recipe, key, "k");
    for (const auto& [sha, bytes] : made.chunks) storage.add_chunk(sha, bytes);
    source->current = records::CurrentBuildResponse{recipe.build_id, recipe.version, made.envelope};
    return made;
  }

  download::JobResult run(frontend::JobKind kind, records::GameChannel channel = records::GameChannel::Stable,
                          std::string slug = "demo") {
    download::ProgressTracker tracker(sink, slug, "");
    return run_with(kind, control, tracker, channel, std::move(slug));
  }

  download::JobResult run_with(frontend::JobKind kind, download::JobControl& job_control,
                               download::ProgressTracker& tracker,
                               records::GameChannel channel = records::GameChannel::Stable,
                               std::string slug = "demo") {
    frontend::Job job;
    job.id = 1;
    job.kind = kind;
    job.game_slug = std::move(slug);
    job.library = dir / "lib";
    job.channel = channel;
    const download::JobRun job_run{slot,
                                   limiter,
                                   job,
                                   config,
                                   job_control,
                                   tracker,
                                   [this](std::jthread t) { parked.push_back(std::move(t)); },
                                   std::nullopt};
    return install_job(job_run, env);
  }

  static std::string error_of(const download::JobResult& result) {
    return result ? "ok" : result.error().display();
  }
  std::uint64_t distinct_chunks(const testing::MadeBuild& made) const { return made.chunks.size(); }
};

const std::vector<testing::BuildFile> kFirst = {{"bin/run", job_bytes(2500, 'r'), true},
                                                {"data/a.pak", job_bytes(3100, 'a'), false},
                                                {"readme", "hello", false}};

TEST_F(JobTest, FreshInstallThenAlreadyCurrent) {
  const auto made = publish("11111111-1111-4111-8111-111111111111", kFirst, {"saves"});
  const auto first = run(frontend::JobKind::Install);
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(first->at("chunksDownloaded"), distinct_chunks(made));
  EXPECT_EQ(first->at("filesWritten"), 3);
  EXPECT_EQ(first->at("alreadyCurrent"), false);
  EXPECT_EQ(first->dump().substr(0, 12), R"({"alreadyCur)");  // keys in byte order
  EXPECT_TRUE(fs::exists(game / ".tarvel" / "installed.json"));
  // The job held the payload decoded; the file carries the envelope as fetched, in the fixed form.
  const auto installed = read_installed_state(game, env.keys).value().state;
  EXPECT_EQ(installed.envelope, made.envelope);
  EXPECT_EQ(testing::read_file(game / ".tarvel" / "installed.json"), installed_state_text(installed));
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "staging"));
  EXPECT_EQ(testing::read_file(game / "readme"), "hello");
  EXPECT_TRUE(fs::is_directory(game / "saves"));
  struct stat st {};
  ASSERT_EQ(::stat((game / "bin" / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755U);

  // Already current: nothing asked of the storage; a leftover staging folder and a missing empty
  // folder are settled as well.
  const int links = source->link_calls;
  const auto requests = storage.log().size();
  dir.write("lib/demo/.tarvel/staging/chunks/leftover", "x");
  fs::remove(game / "saves");
  const auto state_before = testing::read_file(game / ".tarvel" / "installed.json");
  const auto second = run(frontend::JobKind::Install);
  ASSERT_TRUE(second) << error_of(second);
  EXPECT_EQ(second->at("alreadyCurrent"), true);
  EXPECT_EQ(second->at("filesKept"), 3);
  EXPECT_EQ(second->at("chunksDownloaded"), 0);
  EXPECT_EQ(source->link_calls, links);
  EXPECT_EQ(storage.log().size(), requests);
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "staging"));
  EXPECT_TRUE(fs::is_directory(game / "saves"));
  EXPECT_EQ(testing::read_file(game / ".tarvel" / "installed.json"), state_before);

  // The same build from another channel only relabels the state, keeping its swap id.
  const auto before = read_installed_state(game, env.keys).value().state;
  const auto relabelled = run(frontend::JobKind::Update, records::GameChannel::Beta);
  ASSERT_TRUE(relabelled) << error_of(relabelled);
  const auto after = read_installed_state(game, env.keys).value().state;
  EXPECT_EQ(after.channel, records::GameChannel::Beta);
  EXPECT_EQ(after.swap_id, before.swap_id);
}

// Every folder the build made goes with it, nested empty ones too, so the same place takes the game again.
TEST_F(JobTest, AnUninstalledGameInstallsAgainIntoTheSamePlace) {
  publish("11111111-1111-4111-8111-111111111111", kFirst, {"e/d", "data/cache/x", "saves"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto installed = run(frontend::JobKind::Install);
    ASSERT_TRUE(installed) << error_of(installed);
    ASSERT_TRUE(fs::is_directory(game / "e/d"));
    download::ProgressTracker tracker(sink, "demo", "");
    const auto report = uninstall_game(game, env.keys, control, tracker);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->leftovers, std::vector<std::string>{});
    EXPECT_TRUE(report->folder_removed);
    EXPECT_FALSE(fs::exists(game));
  }
}

// A save the game wrote into its own folder stays at uninstall, and the same place takes the game again
// with the save beside it. Anything else put there since, or a build with a file of its own at the
// save's place, still finds the folder not empty and leaves every file as it was.
TEST_F(JobTest, WhatAnUninstallKeptDoesNotStopTheGameInstallingAgain) {
  auto with_save = kFirst;
  with_save.push_back({"saves/slot1.sav", "a fresh save", false});
  struct Case {
    std::string name;
    std::function<void()> after_uninstall;
    std::vector<testing::BuildFile> next;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"the kept files alone", [] {}, kFirst, true},
      {"a kept file gone since", [&] { fs::remove(game / "saves/slot2.sav"); }, kFirst, true},
      {"every kept file gone since",
       [&] {
         fs::remove_all(game / "saves");
         fs::remove(game / "screens");
       },
       kFirst, true},
      {"a file the player put there since", [&] { dir.write("lib/demo/notes.txt", "mine"); }, kFirst, false},
      {"a build with a file at the save's place", [] {}, with_save, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "lib");
    publish("11111111-1111-4111-8111-111111111111", kFirst);
    ASSERT_TRUE(run(frontend::JobKind::Install));
    dir.write("lib/demo/saves/slot1.sav", "progress");
    dir.write("lib/demo/saves/slot2.sav", "more progress");
    fs::create_directories(game / "screens");
    download::ProgressTracker tracker(sink, "demo", "");
    const auto report = uninstall_game(game, env.keys, control, tracker);
    ASSERT_TRUE(report) << report.error().display();
    auto leftovers = report->leftovers;
    std::sort(leftovers.begin(), leftovers.end());
    ASSERT_EQ(leftovers, (std::vector<std::string>{"saves/slot1.sav", "saves/slot2.sav", "screens/"}));
    c.after_uninstall();
    const auto before_save = game / "saves/slot1.sav";
    auto before = list_leftovers(game, 100);
    std::sort(before.begin(), before.end());

    publish("22222222-2222-4222-8222-222222222222", c.next);
    const auto installed = run(frontend::JobKind::Install);
    auto after = list_leftovers(game, 100);
    std::sort(after.begin(), after.end());
    if (fs::exists(before_save)) {
      EXPECT_EQ(testing::read_file(before_save), "progress");
    }
    if (!c.installs) {
      EXPECT_EQ(error_of(installed), "folder is not empty: " + game.string());
      EXPECT_EQ(after, before);
      EXPECT_FALSE(state_file_exists(game));
      continue;
    }
    ASSERT_TRUE(installed) << error_of(installed);
    for (const auto& file : c.next)
      EXPECT_EQ(testing::read_file(game / file.path), file.content) << file.path;
    std::vector<std::string> exact = before;
    for (const auto& file : c.next) exact.push_back(file.path);
    std::sort(exact.begin(), exact.end());
    EXPECT_EQ(after, exact);
    EXPECT_EQ(read_installed_state(game, env.keys).value().state.build_id,
              "22222222-2222-4222-8222-222222222222");
    EXPECT_FALSE(fs::exists(kept_files_path(game)));
  }
}

// However many files the game left in its folder, an uninstall records them all: the report lists
// the first 200, and installing there again takes the folder with every one of them byte for byte.
TEST_F(JobTest, AnyNumberOfFilesLeftByTheGameLetItInstallThereAgain) {
  for (const int count : {199, 200, 201, 400}) {
    SCOPED_TRACE(count);
    fs::remove_all(dir / "lib");
    publish("11111111-1111-4111-8111-111111111111", kFirst);
    ASSERT_TRUE(run(frontend::JobKind::Install));
    std::map<std::string, std::string> left;
    for (int i = 0; i < count; ++i) {
      // Spread over the top and two folders, each file's bytes its own.
      const std::string path = (i % 3 == 0   ? ""
                                : i % 3 == 1 ? "saves/"
                                             : "saves/old/") +
                               std::to_string(i) + ".sav";
      left[path] = job_bytes(static_cast<std::size_t>(20 + i % 50), static_cast<char>('a' + i % 26));
      dir.write("lib/demo/" + path, left[path]);
    }
    download::ProgressTracker tracker(sink, "demo", "");
    const auto report = uninstall_game(game, env.keys, control, tracker);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->leftovers.size(),
              std::min<std::size_t>(static_cast<std::size_t>(count), kMaxLeftovers));

    publish("22222222-2222-4222-8222-222222222222", kFirst);
    const auto installed = run(frontend::JobKind::Install);
    ASSERT_TRUE(installed) << error_of(installed);
    for (const auto& [path, bytes] : left) ASSERT_EQ(testing::read_file(game / path), bytes) << path;
    for (const auto& file : kFirst)
      EXPECT_EQ(testing::read_file(game / file.path), file.content) << file.path;
    // Nothing else is there: the player's files and the build's.
    EXPECT_EQ(list_leftovers(game, SIZE_MAX).size(), left.size() + kFirst.size());
  }
}

TEST_F(JobTest, UpdateWritesOnlyWhatChangedAndReusesInstalledChunks) {
  publish("11111111-1111-4111-8111-111111111111", kFirst);
  ASSERT_TRUE(run(frontend::JobKind::Install));
  auto next = kFirst;
  next[1].content = job_bytes(1000, 'a') + job_bytes(2100, 'z');  // first chunk unchanged
  next.pop_back();
  next.push_back({"new.txt", "new", false});
  publish("22222222-2222-4222-8222-222222222222", next);
  dir.write("lib/demo/user.cfg", "mine");
  const auto report = run(frontend::JobKind::Update);
  ASSERT_TRUE(report) << error_of(report);
  EXPECT_EQ(report->at("filesKept"), 1);
  EXPECT_EQ(report->at("filesWritten"), 2);
  EXPECT_EQ(report->at("filesRemoved"), 1);
  EXPECT_EQ(report->at("chunksReused"), 1);
  EXPECT_FALSE(fs::exists(game / "readme"));
  EXPECT_EQ(testing::read_file(game / "data" / "a.pak"), next[1].content);
  EXPECT_EQ(testing::read_file(game / "user.cfg"), "mine");
  EXPECT_EQ(read_installed_state(game, env.keys).value().state.build_id,
            "22222222-2222-4222-8222-222222222222");
}

// While the chunks download, the signed manifest waits in a file of the staging folder. Spoilt there,
// the job ends before the swap and writes no state; the next run makes the file anew and never reads
// the spoilt one.
TEST_F(JobTest, ASpoiltCopyOfTheSignedManifestEndsTheJobAndTheNextRunMakesItAnew) {
  const auto made = publish("11111111-1111-4111-8111-111111111111", kFirst);
  const auto copy = game / ".tarvel" / "staging" / "signed-manifest";
  std::uintmax_t copy_size = 0;
  source->on_links = [&] {
    copy_size = fs::file_size(copy);
    std::ofstream(copy, std::ios::binary | std::ios::in) << "[";
  };
  const auto spoilt = run(frontend::JobKind::Install);
  EXPECT_EQ(error_of(spoilt), "io: the signed manifest kept in staging has changed");
  EXPECT_GT(copy_size, 100u);
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "installed.json"));
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "journal.json"));
  EXPECT_FALSE(fs::exists(game / "readme"));
  ASSERT_EQ(fs::file_size(copy), copy_size);

  source->on_links = nullptr;
  const auto again = run(frontend::JobKind::Install);
  ASSERT_TRUE(again) << error_of(again);
  const auto installed = read_installed_state(game, env.keys).value().state;
  EXPECT_EQ(installed.envelope, made.envelope);
  EXPECT_EQ(testing::read_file(game / ".tarvel" / "installed.json"), installed_state_text(installed));
  EXPECT_EQ(testing::read_file(game / "readme"), "hello");
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "staging"));
}

TEST_F(JobTest, StartStatesThatRefuse) {
  publish("11111111-1111-4111-8111-111111111111", kFirst);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    frontend::JobKind kind;
    std::string slug;
    std::string error;
  };
  const auto game_text = game.string();
  const std::vector<Case> cases = {
      {"not empty", [&] { dir.write("lib/demo/stray", "x"); }, frontend::JobKind::Install, "demo",
       "folder is not empty: " + game_text},
      {"update without state", [] {}, frontend::JobKind::Update, "demo", "game is not installed"},
      {"repair without state", [] {}, frontend::JobKind::Repair, "demo", "game is not installed"},
      {"damaged slug", [] {}, frontend::JobKind::Install, "..", "not a game slug: .."},
      {"link",
       [&] {
         dir.make_dir("elsewhere");
         dir.write("elsewhere/.tarvel/journal.json", "{}");
         fs::create_directories(game.parent_path());
         fs::create_directory_symlink(dir / "elsewhere", game);
       },
       frontend::JobKind::Install, "demo", "unsafe path: " + game_text + " is a symlink"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "lib");
    c.arrange();
    const auto result = run(c.kind, records::GameChannel::Stable, c.slug);
    EXPECT_EQ(error_of(result), c.error) << c.name;
    EXPECT_EQ(source->link_calls, 0) << c.name;
    if (c.name == "not empty") {
      EXPECT_EQ(testing::read_file(game / "stray"), "x");
    }
  }
  // Recovery never ran through the link: the journal behind it is still there.
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / ".tarvel" / "journal.json"));

  // A folder that another launcher process is working on is refused before anything is looked at.
  fs::remove_all(dir / "lib");
  {
    const auto other = lock_game_folder(game, true);
    ASSERT_TRUE(other);
    EXPECT_EQ(error_of(run(frontend::JobKind::Install)),
              "game folder is in use by another launcher: " + game_text);
    EXPECT_TRUE(fs::is_empty(game));
  }
  // The holder made the folder to lock it and takes it away again, still empty.
  EXPECT_FALSE(fs::exists(game));

  // The same install succeeds once the folder is empty; no chunk source at all is not-signed-in.
  fs::remove_all(dir / "lib");
  download::set_chunk_source(slot, nullptr);
  EXPECT_EQ(error_of(run(frontend::JobKind::Install)), "not signed in");
  EXPECT_EQ(error_of(run(frontend::JobKind::Repair)), "not signed in");
}

// A game whose state is not a plain file is not listed as installed; an Install is what a user then has,
// and it makes the game whole over the folder as it stands, replacing whatever stood at the state's name.
TEST_F(JobTest, AnInstallOverAStateThatIsNotAPlainFileMakesTheGameWhole) {
  publish("11111111-1111-4111-8111-111111111111", kFirst);
  for (const auto kind : {testing::OddFile::Fifo, testing::OddFile::DevZero}) {
    fs::remove_all(dir / "lib");
    ASSERT_TRUE(run(frontend::JobKind::Install));
    const auto state = game / ".tarvel" / "installed.json";
    testing::plant_odd_file(state, kind);
    EXPECT_EQ(read_installed_state(game, env.keys).error().kind(), errors::CoreErrorKind::StateUnreadable)
        << odd_file_name(kind);
    EXPECT_TRUE(error_of(run(frontend::JobKind::Repair)).starts_with("install state unreadable: "))
        << odd_file_name(kind);
    download::JobResult again;
    EXPECT_TRUE(testing::ends_without_waiting_on([&] { again = run(frontend::JobKind::Install); },
                                                 kind == testing::OddFile::Fifo ? state : fs::path()))
        << odd_file_name(kind);
    ASSERT_TRUE(again) << odd_file_name(kind) << ": " << error_of(again);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state))) << odd_file_name(kind);
    EXPECT_TRUE(read_installed_state(game, env.keys)) << odd_file_name(kind);
    EXPECT_EQ(testing::read_file(game / "readme"), "hello");
  }
}

// The staging folder lies in the game's folder too: a FIFO or a link to a device at a chunk's or a file's
// name there is passed over, and the job fetches or builds it anew.
TEST_F(JobTest, NothingStandingInTheStagingFolderHoldsAJob) {
  const auto made = publish("11111111-1111-4111-8111-111111111111", kFirst);
  const auto staging = game / ".tarvel" / "staging";
  const auto& files = made.manifest.at("files");
  const auto readme = std::ranges::find(files, "readme", [](const auto& f) { return f.at("path"); });
  ASSERT_NE(readme, files.end());
  const auto staged_readme =
      staging / "files" /
      (readme->at("sha256").get<std::string>() + "-" + std::to_string(std::distance(files.begin(), readme)));
  for (const auto kind : {testing::OddFile::Fifo, testing::OddFile::DevZero}) {
    for (const auto& at : {staging / "chunks" / made.chunks.begin()->first, staged_readme}) {
      SCOPED_TRACE(std::string(odd_file_name(kind)) + " at " + at.string());
      fs::remove_all(dir / "lib");
      testing::plant_odd_file(at, kind);
      download::JobResult result;
      EXPECT_TRUE(testing::ends_without_waiting_on([&] { result = run(frontend::JobKind::Install); },
                                                   kind == testing::OddFile::Fifo ? at : fs::path()));
      ASSERT_TRUE(result) << error_of(result);
      EXPECT_EQ(testing::read_file(game / "readme"), "hello");
      EXPECT_EQ(testing::read_file(game / "data" / "a.pak"), kFirst[1].content);
    }
  }
}

TEST_F(JobTest, RepairRebuildsOnlyTheDamagedFile) {
  publish("11111111-1111-4111-8111-111111111111", kFirst, {"saves"});
  ASSERT_TRUE(run(frontend::JobKind::Install));
  const auto before = read_installed_state(game, env.keys).value().state;

  fs::remove(game / "saves");
  const auto intact = run(frontend::JobKind::Repair);
  ASSERT_TRUE(intact) << error_of(intact);
  EXPECT_EQ(intact->at("filesRepaired"), nlohmann::json::array());
  EXPECT_EQ(intact->at("dirsRestored"), 1);
  EXPECT_EQ(intact->at("filesChecked"), 3);
  EXPECT_EQ(read_installed_state(game, env.keys).value().state, before);

  auto damaged = job_bytes(3100, 'a');
  damaged[2500] ^= 1;
  dir.write("lib/demo/data/a.pak", damaged);
  const int calls = source->build_calls;
  const auto requests = storage.log().size();
  const auto report = run(frontend::JobKind::Repair);
  ASSERT_TRUE(report) << error_of(report);
  EXPECT_EQ(report->at("filesRepaired"), nlohmann::json::array({"data/a.pak"}));
  EXPECT_EQ(report->at("chunksDownloaded"), 1);
  EXPECT_EQ(storage.log().size(), requests + 1);  // only the bad chunk; the intact ones come from disk
  EXPECT_EQ(source->build_calls, calls);          // never asks for a newer build
  EXPECT_EQ(testing::read_file(game / "data" / "a.pak"), job_bytes(3100, 'a'));
  const auto after = read_installed_state(game, env.keys).value().state;
  EXPECT_NE(after.swap_id, before.swap_id);
  EXPECT_EQ(after.installed_at, before.installed_at);
}

// A swap stopped at each of its steps, for a first install and for an update, then the same job run
// again: it ends on the new build, and nothing of the stopped try is left, not even an empty folder.
TEST_F(JobTest, AJobRunAgainAfterItsSwapStoppedAtAnyStepEndsOnTheNewBuild) {
  const std::vector<testing::BuildFile> old_build = {{"bin/run", job_bytes(2500, 'r'), true},
                                                     {"data/maps/one.map", job_bytes(1200, 'o'), false},
                                                     {"gone/old.txt", "old", false},
                                                     {"readme", "hello", false}};
  const std::vector<testing::BuildFile> new_build = {{"bin/run", job_bytes(2600, 's'), true},
                                                     {"data/maps/one.map", job_bytes(1200, 'o'), false},
                                                     {"data/maps/deep/two.map", job_bytes(900, 't'), false},
                                                     {"extra/new/file.bin", job_bytes(1500, 'e'), false},
                                                     {"readme", "hello", false}};
  const auto expected = testing::settled_game_entries(new_build);
  for (const bool first : {true, false}) {
    for (std::uint32_t n = 0; n < 20; ++n) {
      SCOPED_TRACE((first ? "first install, stopped after " : "update, stopped after ") + std::to_string(n));
      fs::remove_all(dir / "lib");
      config.crash_after.reset();
      if (!first) {
        publish("11111111-1111-4111-8111-111111111111", old_build);
        ASSERT_TRUE(run(frontend::JobKind::Install));
      }
      publish("22222222-2222-4222-8222-222222222222", new_build);
      const auto kind = first ? frontend::JobKind::Install : frontend::JobKind::Update;
      config.crash_after = n;
      const auto stopped = run(kind);
      config.crash_after.reset();
      if (stopped) break;  // n covers every step of the swap
      ASSERT_EQ(stopped.error().kind(), errors::CoreErrorKind::SimulatedCrash);

      const auto again = run(kind);
      ASSERT_TRUE(again) << error_of(again);
      EXPECT_EQ(read_installed_state(game, env.keys).value().state.build_id,
                "22222222-2222-4222-8222-222222222222");
      for (const auto& file : new_build) EXPECT_EQ(testing::read_file(game / file.path), file.content);
      EXPECT_EQ(testing::entries_below(game), expected);
    }
  }
}

// A settled game folder: the build's files, its empty folders and every folder above them, then `also`.
std::set<std::string> settled_entries(const std::vector<testing::BuildFile>& files,
                                      const std::vector<std::string>& dirs, std::set<std::string> also = {}) {
  auto entries = testing::settled_game_entries(files);
  for (const auto& dir : dirs) {
    for (auto slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', slash + 1))
      entries.insert(dir.substr(0, slash));
    entries.insert(dir);
  }
  entries.merge(also);
  return entries;
}

// Every file of the build with its bytes and its mode.
void expect_build_files(const fs::path& game, const std::vector<testing::BuildFile>& files) {
  for (const auto& file : files) {
    EXPECT_EQ(testing::read_file(game / file.path), file.content) << file.path;
    struct stat st {};
    ASSERT_EQ(::lstat((game / file.path).c_str(), &st), 0) << file.path;
    EXPECT_EQ(st.st_mode & 0777, file.executable ? 0755U : 0644U) << file.path;
  }
}

struct BuildPair {
  std::string name;
  std::vector<testing::BuildFile> old_files;
  std::vector<std::string> old_dirs;
  std::vector<testing::BuildFile> new_files;
  std::vector<std::string> new_dirs;
};

// Two builds whose files and folders change kind, at depth, beside moves, chunks shared between old
// and new files, and executable flags flipped alone.
std::vector<BuildPair> shape_pairs() {
  const auto x = job_bytes(2300, 'x');
  const auto y = job_bytes(1700, 'y');
  return {
      {"a folder becomes a file",
       {{"flop/y/z.bin", job_bytes(1200, 'z'), false}, {"flop/w", "w", false}},
       {},
       {{"flop/y", job_bytes(900, 'n'), false}, {"flop/w", "w", false}},
       {}},
      {"a deep folder becomes a file, its own chunks reused",
       {{"a/b/c/d.bin", y, false}, {"a/b/c/e/f.bin", "f", true}, {"top", "t", false}},
       {},
       {{"a/b", y + "tail", false}, {"top", "t", false}},
       {}},
      {"a file becomes a folder",
       {{"flop/y", job_bytes(900, 'n'), false}},
       {},
       {{"flop/y/z.bin", job_bytes(1200, 'z'), false}},
       {}},
      {"a file becomes a deep folder",
       {{"a/b", x, true}},
       {},
       {{"a/b/c/d.bin", x, false}, {"a/b/e", "e", true}},
       {}},
      {"both ways at once, contents moved",
       {{"p", x, false}, {"q/r", y, true}},
       {},
       {{"p/s", y, true}, {"q", x, false}},
       {}},
      {"empty folders become files, and a file an empty folder",
       {{"f", "f", false}, {"g", "g", false}},
       {"e/x", "h/i/j"},
       {{"e/x", "was a folder", false}, {"h/i", "was a parent", false}},
       {"f", "g/k"}},
      {"the executable flag set and cleared alone",
       {{"bin/run", x, false}, {"bin/tool", y, true}},
       {},
       {{"bin/run", x, true}, {"bin/tool", y, false}},
       {}},
      {"folders only the old build had go",
       {{"old/deep/one.txt", "1", false}, {"keep/two.txt", "2", false}, {"moved/three.txt", "3", false}},
       {"old/empty/inner", "keep/sub"},
       {{"keep/two.txt", "2", false}, {"elsewhere/three.txt", "3", false}},
       {"keep/sub"}},
  };
}

TEST_F(JobTest, AnUpdateChangesTheKindAndModeOfItsEntriesExactly) {
  for (auto pair : shape_pairs()) {
    SCOPED_TRACE(pair.name);
    // A build needs an executable to launch.
    pair.old_files.push_back({"run", "r", true});
    pair.new_files.push_back({"run", "r", true});
    fs::remove_all(dir / "lib");
    publish("11111111-1111-4111-8111-111111111111", pair.old_files, pair.old_dirs);
    ASSERT_TRUE(run(frontend::JobKind::Install));
    publish("22222222-2222-4222-8222-222222222222", pair.new_files, pair.new_dirs);
    const auto report = run(frontend::JobKind::Update);
    EXPECT_TRUE(report) << error_of(report);
    EXPECT_EQ(read_installed_state(game, env.keys).value().state.build_id,
              "22222222-2222-4222-8222-222222222222");
    expect_build_files(game, pair.new_files);
    EXPECT_EQ(testing::entries_below(game), settled_entries(pair.new_files, pair.new_dirs));
  }
}

// Files the builds don't list keep their folder, whatever the update does around it.
TEST_F(JobTest, AnUpdateKeepsAFolderHoldingFilesTheBuildDoesNotList) {
  const std::vector<testing::BuildFile> old_build = {{"mods/base.txt", "base", false}, {"run", "r", true}};
  const std::vector<testing::BuildFile> new_build = {{"run", "r2", true}};
  publish("11111111-1111-4111-8111-111111111111", old_build, {"saves/slot"});
  ASSERT_TRUE(run(frontend::JobKind::Install));
  dir.write("lib/demo/mods/mine.txt", "mine");
  dir.write("lib/demo/saves/slot/one.sav", "save");
  publish("22222222-2222-4222-8222-222222222222", new_build);
  const auto report = run(frontend::JobKind::Update);
  ASSERT_TRUE(report) << error_of(report);
  EXPECT_EQ(
      testing::entries_below(game),
      settled_entries(new_build, {}, {"mods", "mods/mine.txt", "saves", "saves/slot", "saves/slot/one.sav"}));
}

TEST_F(JobTest, RepairPutsBackEntriesOfTheWrongKind) {
  const std::vector<testing::BuildFile> build = {{"flop/y/z.bin", job_bytes(1200, 'z'), false},
                                                 {"flop/w", "w", true},
                                                 {"a/b/c/d.bin", job_bytes(1500, 'd'), false},
                                                 {"lone", "lone file", false}};
  const std::vector<std::string> dirs = {"saves/slot"};
  // Each case puts a file with `bytes`, or an empty folder when there are none, in place of `path`.
  struct Case {
    std::string name;
    std::string path;
    std::string bytes;
    bool mode_too = false;  ///< "flop/w" also loses its executable flag
  };
  const std::vector<Case> cases = {
      {"a file where a folder belongs", "flop/y", "a file in the way"},
      {"a file where a deep folder belongs", "a/b", "in the way"},
      {"an empty folder where a file belongs", "lone", ""},
      {"a file where an empty folder of the build belongs", "saves/slot", "in the way"},
      {"the folder a failed update left as a file, its file gone", "flop/y", job_bytes(900, 'n'), true},
  };
  publish("11111111-1111-4111-8111-111111111111", build, dirs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "lib");
    ASSERT_TRUE(run(frontend::JobKind::Install));
    fs::remove_all(game / c.path);
    if (c.bytes.empty()) {
      fs::create_directory(game / c.path);
    } else {
      dir.write("lib/demo/" + c.path, c.bytes);
    }
    if (c.mode_too) fs::permissions(game / "flop/w", fs::perms(0644));
    const auto report = run(frontend::JobKind::Repair);
    EXPECT_TRUE(report) << error_of(report);
    expect_build_files(game, build);
    EXPECT_EQ(testing::entries_below(game), settled_entries(build, dirs));
  }
}

// A link where a folder belongs may lead out of the game folder: repair refuses it and touches nothing
// behind it.
TEST_F(JobTest, RepairNeverFollowsALinkWhereAFolderBelongs) {
  const std::vector<testing::BuildFile> build = {{"flop/y/z.bin", "z", false}, {"run", "r", true}};
  publish("11111111-1111-4111-8111-111111111111", build);
  ASSERT_TRUE(run(frontend::JobKind::Install));
  dir.write("outside/z.bin", "not the game's");
  fs::remove_all(game / "flop/y");
  fs::create_directory_symlink(dir / "outside", game / "flop/y");
  const auto report = run(frontend::JobKind::Repair);
  EXPECT_EQ(error_of(report), "unsafe path: flop/y: crosses a symlink");
  EXPECT_EQ(dir.read("outside/z.bin"), "not the game's");
  EXPECT_TRUE(fs::is_symlink(game / "flop/y"));
}

std::string sha_of(std::string_view bytes) {
  contracts::Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

// The regular files below `root` (staging included) that share their data with another one.
std::set<std::string> shared_inodes(const fs::path& root) {
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names[{st.st_dev, st.st_ino}].push_back(fs::relative(entry.path(), root).string());
  }
  std::set<std::string> shared;
  for (const auto& [inode, paths] : names) {
    if (paths.size() > 1) shared.insert(paths.begin(), paths.end());
  }
  return shared;
}

// A crash right after the commit leaves the staging folder; the next job that builds a file from one of
// its chunks must not tie that file to an installed one. After each job no two files share their data,
// and writing one installed file leaves the other as it was.
TEST_F(JobTest, AFileBuiltFromAChunkLeftByACrashAfterTheCommitSharesNoData) {
  const auto bytes = text(700, 'c');  // one chunk
  const testing::BuildFile program{"bin/run", text(500, 'r'), true};
  struct Case {
    const char* name;
    std::vector<testing::BuildFile> first;
    // What the next job has to rebuild, and which job it is.
    std::function<void()> between;
    std::vector<testing::BuildFile> second;
    frontend::JobKind kind;
    std::string copy;
  };
  const Case cases[] = {
      {"update repeating a file's bytes",
       {program, {"a.cfg", bytes, false}},
       [] {},
       {program, {"a.cfg", bytes, false}, {"copy/b.cfg", bytes, false}},
       frontend::JobKind::Update,
       "copy/b.cfg"},
      // The repair itself stopped after its commit, then a repair of the other copy.
      {"repair of a file whose twin was repaired",
       {program, {"a.cfg", bytes, false}, {"b.cfg", bytes, false}},
       [&] {
         fs::remove(game / "b.cfg");
         config.crash_after = 3;
         ASSERT_EQ(run(frontend::JobKind::Repair).error().kind(), errors::CoreErrorKind::SimulatedCrash);
         config.crash_after.reset();
         fs::remove(game / "a.cfg");
       },
       {},
       frontend::JobKind::Repair,
       "b.cfg"},
      // An earlier launcher gave the chunk a second name; it may only be read.
      {"update with a chunk linked by an earlier launcher",
       {program, {"a.cfg", bytes, false}},
       [&] {
         const auto chunks = game / ".tarvel/staging/chunks";
         fs::create_directories(chunks);
         fs::remove(chunks / sha_of(bytes));
         fs::create_hard_link(game / "a.cfg", chunks / sha_of(bytes));
       },
       {program, {"a.cfg", bytes, false}, {"copy/b.cfg", bytes, false}},
       frontend::JobKind::Update,
       "copy/b.cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "lib");
    publish("11111111-1111-4111-8111-111111111111", c.first);
    // Every step of the swap but the clean-up.
    config.crash_after = 2 * c.first.size() + 1;
    ASSERT_EQ(run(frontend::JobKind::Install).error().kind(), errors::CoreErrorKind::SimulatedCrash);
    config.crash_after.reset();
    c.between();
    if (!c.second.empty()) publish("22222222-2222-4222-8222-222222222222", c.second);
    const auto result = run(c.kind);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(shared_inodes(game), std::set<std::string>{});
    dir.write("lib/demo/a.cfg", "changed");
    EXPECT_EQ(testing::read_file(game / c.copy), bytes);
  }
}

TEST_F(JobTest, APauseWhileTheServerIsSlowEndsTheJobWithoutWaitingForIt) {
  publish("11111111-1111-4111-8111-111111111111", kFirst);
  source->hold();
  std::jthread pauser([&] {
    // The job is inside its wait for the server once the source has been called.
    while (source->build_calls.load() == 0) std::this_thread::yield();
    control.request_pause();
  });
  const auto result = run(frontend::JobKind::Install);
  EXPECT_EQ(error_of(result), "paused");
  ASSERT_EQ(parked.size(), 1U);  // the call still in flight went to the queue, not joined here
  source->release();
  parked.clear();
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "installed.json"));
}

// Waits for `ready` as the job goes on; the time-out only keeps a broken run from hanging the test.
template <class Ready>
bool eventually(Ready ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Files the assembly has finished in `staged` (their tmp files left out).
std::size_t built_files(const fs::path& staged) {
  std::error_code error;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(staged, error)) {
    if (entry.path().extension() != ".tmp") ++count;
  }
  return count;
}

// A pause in the middle of a chunk loses nothing the disk held: the run after it asks the storage only for
// the rest of that chunk and for no other byte again, and the progress it shows starts where the paused
// run stood, although the files finished before the pause are no longer part of its work (a full batch of
// copies of one small chunk, so that they are certainly named by then).
TEST_F(JobTest, APauseMidChunkKeepsItsBytesAndTheProgressGoesOnFromThem) {
  const std::string pak = job_bytes(3100, 'a');
  std::vector<testing::BuildFile> files{{"data/a.pak", pak}, {"bin/run", "run", true}};
  constexpr std::size_t kSmall = 1024;
  for (std::size_t i = 0; i < kSmall; ++i) files.push_back({"a/" + std::to_string(i), "small"});
  const auto made = publish("11111111-1111-4111-8111-111111111111", files);
  const auto held = sha_of(std::string_view(pak).substr(1000, 1000));
  storage.script(held, {testing::StorageFault{.hold_after = 600}});
  std::uint64_t total = 0;
  for (const auto& [sha, bytes] : made.chunks) total += bytes.size();

  download::JobControl first;
  download::ProgressTracker paused(sink, "demo", "");
  std::atomic<bool> ready = false;
  std::jthread pauser([&] {
    // Every byte but the held chunk's last 400 has come in, and the first batch of files is named.
    ready = eventually([&] {
      return paused.done() == total - 400 && built_files(game / ".tarvel" / "staging" / "files") >= kSmall;
    });
    first.request_pause();
  });
  const auto result = run_with(frontend::JobKind::Install, first, paused);
  pauser.join();
  ASSERT_TRUE(ready);
  ASSERT_EQ(error_of(result), "paused");
  const auto at_pause = paused.current();
  ASSERT_EQ(at_pause.bytes_total, total);

  sink->clear();
  download::ProgressTracker resumed(sink, "demo", "");
  const auto again = run_with(frontend::JobKind::Install, control, resumed);
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(testing::read_file(game / "data/a.pak"), pak);

  const auto asks = storage.requests_for(held);
  ASSERT_EQ(asks.size(), 2U);
  EXPECT_EQ(asks[1].header("Range"), "bytes=600-");
  std::uint64_t sent = 0;
  for (const auto& request : storage.log()) sent += request.bytes_sent;
  EXPECT_EQ(sent, total);
  storage.release();

  bool downloading = false;
  std::size_t shown = 0;
  for (const auto& event : sink->events()) {
    if (const auto* state = std::get_if<frontend::DownloadStateEvent>(&event)) {
      downloading = state->state == frontend::DownloadState::Downloading;
    } else if (const auto* progress = std::get_if<frontend::DownloadProgressEvent>(&event);
               progress != nullptr && downloading && progress->bytes_total != 0) {
      ++shown;
      EXPECT_EQ(progress->bytes_total, at_pause.bytes_total);
      EXPECT_GE(progress->bytes_done, at_pause.bytes_done);
    }
  }
  EXPECT_NE(shown, 0U);
}

// The link request is a server call like the one for the build: a stop while it hangs ends the job at
// the next check, as "paused" or "cancelled", and the call still in flight is handed to the queue.
void stop_while_links_hang(JobTest& t, bool cancel) {
  t.publish("11111111-1111-4111-8111-111111111111", kFirst);
  t.source->hold_links();
  std::jthread stopper([&] {
    while (t.source->link_calls.load() == 0) std::this_thread::yield();
    if (cancel) {
      t.control.request_cancel();
    } else {
      t.control.request_pause();
    }
  });
  const auto result = t.run(frontend::JobKind::Install);
  EXPECT_EQ(JobTest::error_of(result), cancel ? "cancelled" : "paused");
  EXPECT_EQ(t.parked.size(), 1U);
  t.source->release();
  t.parked.clear();
  EXPECT_FALSE(fs::exists(t.game / ".tarvel" / "installed.json"));
}

TEST_F(JobTest, APauseWhileTheChunkLinksHangEndsPausedWithoutWaitingForThem) {
  stop_while_links_hang(*this, false);
}

TEST_F(JobTest, ACancelWhileTheChunkLinksHangEndsCancelledWithoutWaitingForThem) {
  stop_while_links_hang(*this, true);
}

}  // namespace
}  // namespace tarvel::install::apply
