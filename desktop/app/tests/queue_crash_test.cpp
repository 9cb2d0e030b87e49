// A launcher killed in the middle of a download or of a swap: the queue process is killed with SIGKILL
// and started again over the same folders, while the store API and the storage live on in this process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/download/queue_file.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/fake_storage.hpp"
#include "tarvel/testing/fake_store_api.hpp"
#include "tarvel/testing/process.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::app {
namespace {

namespace fs = std::filesystem;

std::uint64_t size_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The atomic writer's temporary files anywhere below `root`.
std::vector<std::string> temporaries_below(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (folders::atomic_temporary_writer(entry.path().filename().string())) found.push_back(entry.path());
  }
  return found;
}

std::string content(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return out;
}

struct QueueCrashTest : ::testing::Test {
  testing::TempDir dir;
  fs::path data = dir / "data";
  fs::path library = dir / "games";
  fs::path game = library / "demo";
  testing::FakeStorage storage;
  testing::FakeStoreApi api{storage};
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();

  testing::MadeBuild publish(const std::string& build_id, std::vector<testing::BuildFile> files,
                             std::uint64_t chunk_size) {
    testing::BuildRecipe recipe;
    recipe.build_id = build_id;
    recipe.chunk_size = chunk_size;
    recipe.files = std::move(files);
    auto made = testing::make_build(recipe, key, "k");
    for (const auto& [sha, bytes] : made.chunks) storage.add_chunk(sha, bytes);
    api.set_current_build("demo", "stable", "linux-x64", build_id, recipe.version, made.envelope);
    return made;
  }

  testing::ChildProcess start(std::vector<std::string> extra = {}) {
    testing::ProcessRequest request;
    request.program = TARVEL_QUEUE_CRASH_CHILD;
    request.args = {data.string(), library.string(), api.base_url(), key.public_base64()};
    request.args.insert(request.args.end(), extra.begin(), extra.end());
    request.stdin_text = "";
    auto child = testing::ChildProcess::start(request);
    if (!child) std::abort();
    return std::move(*child);
  }

  // Lines until the "end ..." line (or the output ends).
  static std::vector<std::string> read_to_end(testing::ChildProcess& child) {
    std::vector<std::string> lines;
    while (auto line = child.read_line(std::chrono::minutes(2))) {
      lines.push_back(*line);
      if (line->starts_with("end ") || line->starts_with("error ")) break;
    }
    return lines;
  }

  download::Job stored_job() {
    const auto text = folders::read_file(data / "downloads" / "queue.json");
    return download::read_queue_text(text.value()).value().jobs.back();
  }

  void expect_files(const std::vector<testing::BuildFile>& files) {
    for (const auto& file : files) {
      EXPECT_EQ(testing::read_file(game / file.path), file.content) << file.path;
    }
  }
};

TEST_F(QueueCrashTest, AKillInTheMiddleOfAChunkResumesFromItsPartFile) {
  constexpr std::uint64_t kMiB = 1048576;
  // c.pak repeats a.pak, so a.pak's chunks have two places each and are downloaded as chunk files.
  const std::vector<testing::BuildFile> files = {{"a.pak", content(24 * kMiB, 'a'), true},
                                                 {"b.pak", content(16 * kMiB, 'q'), false},
                                                 {"c.pak", content(24 * kMiB, 'a'), false}};
  const auto made = publish("11111111-1111-4111-8111-111111111111", files, kMiB);
  ASSERT_EQ(made.chunks.size(), 40U);
  storage.set_throttle(2 * kMiB);
  // Chunk C: the eleventh of the first file, so earlier chunks are complete at the kill. Its first
  // answer stops after 600,000 bytes.
  const auto manifest = contracts::BuildManifest::parse(made.manifest).value();
  const auto victim = manifest.files.at(0).chunks.at(10).sha256;
  testing::StorageFault hold;
  hold.hold_after = 600000;
  storage.script(victim, {hold});

  auto first = start({"--enqueue", "install"});
  const auto chunks = game / ".tarvel" / "staging" / "chunks";
  const auto part = chunks / (victim + ".part");
  while (size_of(part) < 600000) std::this_thread::yield();
  const auto killed = first.kill(SIGKILL);
  EXPECT_EQ(killed.signal, SIGKILL);
  storage.release();
  EXPECT_EQ(stored_job().status, download::JobStatus::Running);

  std::map<std::string, std::size_t> before;
  std::vector<std::string> complete;
  for (const auto& [sha, bytes] : made.chunks) {
    before[sha] = storage.requests_for(sha).size();
    if (fs::is_regular_file(chunks / sha) && !fs::exists(chunks / (sha + ".part"))) complete.push_back(sha);
  }
  ASSERT_FALSE(complete.empty());
  const auto resume_from = size_of(part);
  ASSERT_GE(resume_from, 600000U);

  auto second = start();
  const auto lines = read_to_end(second);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("end done ")) << lines.back();
  // The job went back to queued without telling the page; its first report is its run.
  EXPECT_EQ(lines.front(), "state downloading");
  const auto again = storage.requests_for(victim);
  ASSERT_GT(again.size(), before[victim]);
  EXPECT_EQ(again.at(before[victim]).header("Range"), "bytes=" + std::to_string(resume_from) + "-");
  for (const auto& sha : complete) EXPECT_EQ(storage.requests_for(sha).size(), before[sha]) << sha;
  expect_files(files);
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "staging"));
}

// A file whose chunks are downloaded straight into its tmp, killed with one chunk half written there: the
// next run checks each chunk's place again, fetches only what does not check out, and never goes on from
// bytes it did not check (the half chunk starts again from its first byte).
TEST_F(QueueCrashTest, AKillInTheMiddleOfAFileWrittenFromTheDownloadFetchesOnlyWhatIsNotWhole) {
  constexpr std::uint64_t kMiB = 1048576;
  const std::vector<testing::BuildFile> files = {{"a.pak", content(24 * kMiB, 'a'), true}};
  const auto made = publish("11111111-1111-4111-8111-111111111111", files, kMiB);
  ASSERT_EQ(made.chunks.size(), 24U);
  storage.set_throttle(2 * kMiB);
  const auto manifest = contracts::BuildManifest::parse(made.manifest).value();
  const auto& chunks = manifest.files.at(0).chunks;
  const auto& victim = chunks.at(10);
  testing::StorageFault hold;
  hold.hold_after = 600000;
  storage.script(victim.sha256, {hold});
  const auto& bytes = files.at(0).content;
  const auto region = [](const fs::path& path, std::uint64_t offset, std::uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    std::string out(size, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out.data(), static_cast<std::streamsize>(size));
    return in ? out : std::string();
  };

  auto first = start({"--enqueue", "install"});
  const auto tmp = game / ".tarvel" / "staging" / "files" / (manifest.files.at(0).sha256 + "-0.tmp");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (region(tmp, victim.offset, 600000) != bytes.substr(victim.offset, 600000)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the held chunk's first bytes never came";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  first.kill(SIGKILL);
  storage.release();
  EXPECT_EQ(stored_job().status, download::JobStatus::Running);
  // No chunk file, no ".part": the bytes went straight into the file.
  const auto chunks_dir = game / ".tarvel" / "staging" / "chunks";
  EXPECT_TRUE(!fs::exists(chunks_dir) || fs::is_empty(chunks_dir));

  std::map<std::string, std::size_t> before;
  std::vector<std::string> whole;
  for (const auto& chunk : chunks) {
    before[chunk.sha256] = storage.requests_for(chunk.sha256).size();
    if (region(tmp, chunk.offset, chunk.size) == bytes.substr(chunk.offset, chunk.size))
      whole.push_back(chunk.sha256);
  }
  ASSERT_FALSE(whole.empty());
  ASSERT_EQ(std::ranges::count(whole, victim.sha256), 0);

  auto second = start();
  const auto lines = read_to_end(second);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("end done ")) << lines.back();
  const auto again = storage.requests_for(victim.sha256);
  ASSERT_EQ(again.size(), before[victim.sha256] + 1);
  EXPECT_EQ(again.back().header("Range"), std::nullopt);
  for (const auto& sha : whole) EXPECT_EQ(storage.requests_for(sha).size(), before[sha]) << sha;
  for (const auto& chunk : chunks)
    EXPECT_LE(storage.requests_for(chunk.sha256).size(), before[chunk.sha256] + 1);
  expect_files(files);
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "staging"));
}

TEST_F(QueueCrashTest, AKillInTheMiddleOfTheSwapIsRecoveredBeforeTheJobRunsAgain) {
  const std::vector<testing::BuildFile> old_files = {
      {"a", "old a", true}, {"b", "old b", false}, {"c", "old c", false}};
  publish("11111111-1111-4111-8111-111111111111", old_files, 1000);
  auto setup = start({"--enqueue", "install"});
  const auto installed = read_to_end(setup);
  ASSERT_TRUE(installed.back().starts_with("end done ")) << installed.back();
  (void)setup.wait();

  const std::vector<testing::BuildFile> new_files = {
      {"a", "new a", true}, {"b", "new b", false}, {"d", "new d", false}};
  publish("22222222-2222-4222-8222-222222222222", new_files, 1000);
  auto first = start({"--enqueue", "update", "--stop-in-swap", "4"});
  while (auto line = first.read_line(std::chrono::minutes(2))) {
    if (*line == "swap-stopped") break;
  }
  ASSERT_TRUE(fs::exists(game / ".tarvel" / "journal.json"));
  first.kill(SIGKILL);
  EXPECT_EQ(stored_job().status, download::JobStatus::Running);

  auto second = start();
  const auto lines = read_to_end(second);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("end done ")) << lines.back();
  expect_files(new_files);
  EXPECT_FALSE(fs::exists(game / "c"));
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "journal.json"));
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "backup"));
}

// The launcher killed at seeded random instants of a first install and of an update (downloading,
// checking, assembling or swapping), then started again: the job always ends on the new build, with
// nothing of the cut run left in the game folder. The update turns a folder into a file and a file into
// a deeper folder, and flips a file's executable flag alone.
TEST_F(QueueCrashTest, KilledAtRandomInstantsTheResumedJobEndsOnTheNewBuild) {
  const std::vector<testing::BuildFile> old_files = {{"bin/run", content(3000, 'r'), true},
                                                     {"bin/tool", content(1500, 'u'), false},
                                                     {"flop/y/z.bin", content(1200, 'z'), false},
                                                     {"old/only.txt", "old", false},
                                                     {"readme", "old", false},
                                                     {"turn/y", content(1100, 'y'), false}};
  const std::vector<testing::BuildFile> new_files = {{"bin/run", content(3200, 's'), true},
                                                     {"bin/tool", content(1500, 'u'), true},
                                                     {"data/maps/one.map", content(2500, 'm'), false},
                                                     {"data/maps/deep/two.map", content(1800, 't'), false},
                                                     {"flop/y", content(1200, 'z') + "!", false},
                                                     {"readme", "new", false},
                                                     {"turn/y/d/z.bin", content(1100, 'y'), false}};
  const auto expected = testing::settled_game_entries(new_files);
  std::mt19937 random(41);
  std::chrono::microseconds whole{0};
  for (int round = 0; round < 6; ++round) {
    const bool first_install = round % 2 == 0;
    SCOPED_TRACE((first_install ? "first install, round " : "update, round ") + std::to_string(round));
    fs::remove_all(data);
    fs::remove_all(library);
    if (!first_install) {
      publish("11111111-1111-4111-8111-111111111111", old_files, 1000);
      auto setup = start({"--enqueue", "install"});
      ASSERT_TRUE(read_to_end(setup).back().starts_with("end done "));
      (void)setup.wait();
    }
    publish("22222222-2222-4222-8222-222222222222", new_files, 1000);
    auto first = start({"--enqueue", first_install ? "install" : "update"});
    const auto began = std::chrono::steady_clock::now();
    if (round == 0) {
      // One whole run gives the span the kills are spread over; it is not checked.
      ASSERT_TRUE(read_to_end(first).back().starts_with("end done "));
      whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
      (void)first.wait();
      continue;
    }
    std::this_thread::sleep_until(
        began +
        std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, whole.count())(random)));
    first.kill(SIGKILL);

    // A kill before the job was stored leaves nothing to resume: it is enqueued again, as the user would.
    const auto kind = first_install ? frontend::JobKind::Install : frontend::JobKind::Update;
    const auto text = folders::read_file(data / "downloads" / "queue.json");
    const auto stored = text ? download::read_queue_text(*text) : std::nullopt;
    const bool resumes = stored && !stored->jobs.empty() && stored->jobs.back().kind == kind;
    auto second =
        start(resumes ? std::vector<std::string>{}
                      : std::vector<std::string>{"--enqueue", first_install ? "install" : "update"});
    const auto lines = read_to_end(second);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("end done ")) << lines.back();
    (void)second.wait();
    expect_files(new_files);
    EXPECT_EQ(fs::status(game / "bin/tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(testing::entries_below(game), expected);
    EXPECT_EQ(temporaries_below(data), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tarvel::app
