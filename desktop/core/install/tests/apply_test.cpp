#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../download/tests/storage_links.hpp"
#include "tarvel/install/apply.hpp"
#include "tarvel/testing/build_maker.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::install::apply {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 13 % 241));
  return out;
}

struct ApplyTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeStorage storage;
  std::shared_ptr<download::StorageLinks> source = std::make_shared<download::StorageLinks>(storage);
  testing::Ed25519KeyPair key = testing::generate_ed25519_key_pair();
  testing::MadeBuild build;
  contracts::BuildManifest manifest;
  download::BandwidthLimiter limiter{0};
  download::JobControl control;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  download::ProgressTracker tracker{sink, "demo", "b1"};
  std::unique_ptr<net::TransferDriver> driver = download::fetch::storage_client(5s);
  std::optional<std::uint64_t> free_bytes;
  fs::path game = dir / "demo";
  std::unique_ptr<JobContext> job;

  void SetUp() override {
    testing::BuildRecipe recipe;
    recipe.chunk_size = 1000;
    const auto same = text(1500, 's');
    // Sorted manifest order: a.bin(0) b/run(1) c.dat(2) d1(3) e(4) e2(5) f(6) g(7) z1(8)
    recipe.files = {{"a.bin", text(2500, 'a'), false},
                    {"b/run", text(700, 'r'), true},
                    {"c.dat", "", false},
                    {"d1", same, false},
                    {"e", text(10, 'e'), false},
                    {"e2", text(10, 'e'), true},
                    {"f", text(20, 'f'), false},
                    {"g", text(30, 'g'), false},
                    {"z1", same, false}};
    build = testing::make_build(recipe, key, "k");
    manifest = contracts::BuildManifest::parse(build.manifest).value();
    for (const auto& [sha, bytes] : build.chunks) storage.add_chunk(sha, bytes);
    job = std::make_unique<JobContext>(
        JobContext{game, source, *driver, limiter, control, tracker, download::RetryPolicy{},
                   [this](const fs::path&) { return free_bytes; }, 3, download::steady_now(),
                   download::real_sleeper(), clock::system_clock()});
  }

  std::vector<FileToWrite> all_files() const {
    std::vector<FileToWrite> out;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) out.push_back({i, &manifest.files[i]});
    return out;
  }
  std::vector<ChunkNeed> all_chunks() const {
    std::vector<ChunkNeed> out;
    std::unordered_set<std::string> seen;
    for (const auto& f : manifest.files) {
      for (const auto& c : f.chunks) {
        if (seen.insert(c.sha256).second) out.push_back({c.sha256, c.size});
      }
    }
    return out;
  }
  Result<ApplyOutcome> run() {
    const auto chunks = all_chunks();
    std::vector<std::string_view> shas;
    for (const auto& c : chunks) shas.push_back(c.sha256);
    auto stage = stage_context(*job, manifest.build_id, shas);
    const auto files = all_files();
    return apply_build(stage, files, chunks);
  }
  fs::path chunk_file(std::size_t file, std::size_t chunk = 0) const {
    return game / ".tarvel" / "staging" / "chunks" / manifest.files[file].chunks[chunk].sha256;
  }
  fs::path staged(std::size_t index) const {
    return game / ".tarvel" / "staging" / "files" /
           (manifest.files[index].sha256 + "-" + std::to_string(index));
  }
};

TEST_F(ApplyTest, StagesEveryFileVerifiedWithItsMode) {
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->chunks_downloaded, all_chunks().size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    EXPECT_TRUE(file_matches(staged(i), manifest.files[i])) << manifest.files[i].path;
  }
  EXPECT_NE(staged(3), staged(8));
  struct stat st {};
  ASSERT_EQ(::stat(staged(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755U);
  ASSERT_EQ(::stat(staged(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  EXPECT_EQ(tracker.current().phase, download::ProgressPhase::Installing);
  EXPECT_EQ(tracker.done(), build.total_size);
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

TEST_F(ApplyTest, AFileThatIsOneWholeChunkTakesTheChunkFileOnlyWhenNoOtherFileNeedsIt) {
  ASSERT_TRUE(run());
  // b/run and g are each one chunk that only they use: the chunk file itself became the staged file,
  // which keeps one name.
  for (const std::size_t i : {1U, 7U}) {
    EXPECT_TRUE(file_matches(staged(i), manifest.files[i])) << i;
    EXPECT_FALSE(fs::exists(chunk_file(i))) << i;
    EXPECT_EQ(status_of(staged(i)).st_nlink, 1U) << i;
  }
  // e and e2 hold the same chunk: e gets a copy and only e2, its last user, the chunk file, so the
  // installed files never share their data.
  EXPECT_NE(status_of(staged(4)).st_ino, status_of(staged(5)).st_ino);
  EXPECT_FALSE(fs::exists(chunk_file(4)));
  EXPECT_EQ(status_of(staged(5)).st_mode & 0777, 0755U);
  EXPECT_EQ(status_of(staged(4)).st_mode & 0777, 0644U);
}

TEST_F(ApplyTest, AStaleTmpThatNamesAChunkFileIsNeverWrittenThrough) {
  // d1's chunks are z1's too, so they stay chunk files.
  ASSERT_TRUE(run());
  fs::remove(staged(3));
  const auto tmp = fs::path(staged(3)).concat(".tmp");
  fs::create_hard_link(chunk_file(3, 1), tmp);
  const auto before = storage.log().size();
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(storage.log().size(), before);
  EXPECT_TRUE(file_matches(staged(3), manifest.files[3]));
  EXPECT_EQ(testing::read_file(chunk_file(3, 1)).value(),
            build.chunks.at(manifest.files[3].chunks[1].sha256));
}

TEST_F(ApplyTest, AFileOfSeveralChunksOfItsOwnIsWrittenStraightFromTheDownload) {
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->chunks_downloaded, all_chunks().size());
  EXPECT_TRUE(file_matches(staged(0), manifest.files[0]));
  // a.bin's bytes reached the disk once, in the file: none of its chunks was ever a chunk file.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_FALSE(fs::exists(chunk_file(0, k))) << k;
    EXPECT_FALSE(fs::exists(fs::path(chunk_file(0, k)).concat(".part"))) << k;
  }
  // d1 and z1 hold the same chunks: those are chunk files, copied into both.
  for (std::size_t k = 0; k < 2; ++k) EXPECT_TRUE(fs::is_regular_file(chunk_file(3, k))) << k;
  EXPECT_TRUE(file_matches(staged(3), manifest.files[3]));
  EXPECT_TRUE(file_matches(staged(8), manifest.files[8]));
}

// The files are built while the download still runs, but only the download fetches: a chunk the assembly
// finds damaged is fetched again once the download has ended.
TEST_F(ApplyTest, FilesAreBuiltBesideTheDownloadWhichAloneFetches) {
  // g's chunk is the download's last and is held; f's lies damaged from an earlier run.
  const auto& held = manifest.files[7].chunks[0].sha256;
  const auto& damaged = manifest.files[6].chunks[0].sha256;
  auto bytes = build.chunks.at(damaged);
  bytes[0] ^= 1;
  dir.write(fs::relative(chunk_file(6), dir.path()), bytes);
  testing::StorageFault hold;
  hold.hold_after = 0;
  storage.script(held, {hold});
  // The held answer must outlast a slow machine without the transfer giving up on it.
  driver = download::fetch::storage_client(600s);
  job = std::make_unique<JobContext>(
      JobContext{game, source, *driver, limiter, control, tracker, download::RetryPolicy{}, {}, 3});
  auto running = std::async(std::launch::async, [&] { return run(); });

  // e is copied from its chunk file (e2 shares it): its tmp is complete while g's chunk is still held.
  const auto e_tmp = fs::path(staged(4)).concat(".tmp");
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!file_matches(e_tmp, manifest.files[4]) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(file_matches(e_tmp, manifest.files[4]));
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  // The written bytes wait for the installing phase; only the downloaded ones show.
  std::uint64_t chunk_bytes = 0;
  for (const auto& c : all_chunks()) chunk_bytes += c.size;
  EXPECT_EQ(tracker.current().phase, download::ProgressPhase::Downloading);
  EXPECT_EQ(tracker.done(), chunk_bytes - build.chunks.at(held).size());
  EXPECT_TRUE(storage.requests_for(damaged).empty());

  storage.release();
  const auto outcome = running.get();
  ASSERT_TRUE(outcome) << outcome.error().display();
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    EXPECT_TRUE(file_matches(staged(i), manifest.files[i])) << manifest.files[i].path;
  }
  EXPECT_EQ(storage.requests_for(damaged).size(), 1U);
  EXPECT_EQ(storage.requests_for(held).size(), 1U);
  EXPECT_EQ(tracker.current().phase, download::ProgressPhase::Installing);
  EXPECT_EQ(tracker.done(), build.total_size);
}

// A chunk written in its place is proven by its file's digest; wrong bytes there are found chunk by chunk
// and only that chunk is fetched again.
TEST_F(ApplyTest, WrongBytesOfAChunkInItsPlaceAreFoundByTheFileDigestAndFetchedAgain) {
  const auto& chunks = manifest.files[0].chunks;
  const auto& spoilt = chunks[1].sha256;
  auto bytes = build.chunks.at(spoilt);
  bytes[7] ^= 1;
  storage.add_chunk(spoilt, bytes);
  // The first answer goes out with the wrong bytes; any later one has the right ones.
  storage.set_observer([&](const testing::StorageRequest& request) {
    if (request.path.find(spoilt) != std::string::npos) storage.add_chunk(spoilt, build.chunks.at(spoilt));
  });
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    EXPECT_TRUE(file_matches(staged(i), manifest.files[i])) << manifest.files[i].path;
  }
  EXPECT_EQ(storage.requests_for(spoilt).size(), 2U);
  for (const std::size_t k : {0U, 2U}) EXPECT_EQ(storage.requests_for(chunks[k].sha256).size(), 1U) << k;
  EXPECT_EQ(tracker.done(), build.total_size);
}

// What a kill in the middle of a.bin leaves: its tmp at full size, chunk 0 whole, chunk 1 one byte off
// (written but never checked), chunk 2 never written. The next run fetches exactly the two not whole.
TEST_F(ApplyTest, AFileLeftHalfWrittenIsCheckedAgainChunkByChunk) {
  ASSERT_TRUE(run());
  fs::remove(staged(0));
  const auto& chunks = manifest.files[0].chunks;
  auto damaged = build.chunks.at(chunks[1].sha256);
  damaged[500] ^= 1;
  dir.write(fs::relative(fs::path(staged(0)).concat(".tmp"), dir.path()),
            build.chunks.at(chunks[0].sha256) + damaged + std::string(chunks[2].size, '\0'));
  std::vector<std::size_t> before;
  for (const auto& chunk : chunks) before.push_back(storage.requests_for(chunk.sha256).size());
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->chunks_downloaded, 2U);
  EXPECT_EQ(outcome->bytes_downloaded, chunks[1].size + chunks[2].size);
  EXPECT_EQ(storage.requests_for(chunks[0].sha256).size(), before[0]);
  EXPECT_EQ(storage.requests_for(chunks[1].sha256).size(), before[1] + 1);
  EXPECT_EQ(storage.requests_for(chunks[2].sha256).size(), before[2] + 1);
  EXPECT_TRUE(file_matches(staged(0), manifest.files[0]));
}

// A tmp that is a second name of another file, or a link to one, is never written through nor trusted,
// even when it holds the right bytes.
TEST_F(ApplyTest, AStaleTmpOfAFileOfSeveralChunksIsNeverWrittenThroughNorTrusted) {
  for (const bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "second name" : "link");
    fs::remove_all(game);
    dir.make_dir("demo/.tarvel/staging/files");
    const auto outside = dir / (hard ? "outside-hard" : "outside-link");
    std::string whole;
    for (const auto& chunk : manifest.files[0].chunks) whole += build.chunks.at(chunk.sha256);
    dir.write(fs::relative(outside, dir.path()), whole);
    const auto before = testing::read_file(outside).value();
    const auto tmp = fs::path(staged(0)).concat(".tmp");
    if (hard) {
      fs::create_hard_link(outside, tmp);
    } else {
      fs::create_symlink(outside, tmp);
    }
    const auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->chunks_downloaded, all_chunks().size());
    EXPECT_TRUE(file_matches(staged(0), manifest.files[0]));
    EXPECT_EQ(testing::read_file(outside).value(), before);
  }
}

// A faulty answer for a.bin's middle chunk, which is written in its place: taken up again from where the
// connection broke (the bytes this run wrote there hashed again), or from its first byte after too many
// bytes or a whole answer to a range.
TEST_F(ApplyTest, AFaultyAnswerForAChunkWrittenInItsPlaceIsTakenUpAgainThere) {
  testing::StorageFault closed;
  closed.close_after = 300;
  testing::StorageFault whole;
  whole.full_to_range = true;
  testing::StorageFault extra;
  extra.extra_bytes = 5;
  struct Case {
    const char* name;
    std::vector<testing::StorageFault> faults;
    std::vector<std::optional<std::string>> ranges;
  };
  const std::vector<Case> cases = {
      {"closed early", {closed}, {std::nullopt, "bytes=300-"}},
      {"too long", {extra}, {std::nullopt, std::nullopt}},
      {"closed early, then all of it to the range", {closed, whole}, {std::nullopt, "bytes=300-"}},
  };
  const auto& sha = manifest.files[0].chunks[1].sha256;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    storage.script(sha, c.faults);
    const auto before = storage.requests_for(sha).size();
    const auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(file_matches(staged(0), manifest.files[0]));
    EXPECT_FALSE(fs::exists(chunk_file(0, 1)));
    const auto requests = storage.requests_for(sha);
    ASSERT_EQ(requests.size(), before + c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i)
      EXPECT_EQ(requests[before + i].header("Range"), c.ranges[i]) << i;
  }
}

TEST_F(ApplyTest, APauseInTheMiddleOfAFileOfSeveralChunksResumesFromWhatChecksOut) {
  const auto& chunks = manifest.files[0].chunks;
  storage.set_observer([&](const testing::StorageRequest& request) {
    if (request.path.find(chunks[1].sha256) != std::string::npos) control.request_pause();
  });
  const auto paused = run();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().display(), "paused");
  EXPECT_FALSE(fs::exists(staged(0)));
  storage.set_observer({});
  download::JobControl resumed;
  job = std::make_unique<JobContext>(
      JobContext{game, source, *driver, limiter, resumed, tracker, download::RetryPolicy{}, {}, 3});
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    EXPECT_TRUE(file_matches(staged(i), manifest.files[i])) << manifest.files[i].path;
  }
  for (const auto& chunk : chunks) EXPECT_LE(storage.requests_for(chunk.sha256).size(), 2U);
  for (std::size_t k = 0; k < chunks.size(); ++k) EXPECT_FALSE(fs::exists(chunk_file(0, k))) << k;
}

TEST_F(ApplyTest, ADamagedChunkOfAOneChunkFileIsFetchedAgainNotStaged) {
  // Left by an earlier run: the chunk of g with its size right and one byte changed.
  const auto& sha = manifest.files[7].chunks[0].sha256;
  auto bytes = build.chunks.at(sha);
  bytes[0] ^= 1;
  dir.write(fs::relative(chunk_file(7), dir.path()), bytes);
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->chunks_downloaded, all_chunks().size() - 1);
  EXPECT_EQ(storage.requests_for(sha).size(), 1U);
  EXPECT_TRUE(file_matches(staged(7), manifest.files[7]));
}

TEST_F(ApplyTest, APauseDuringAssemblyStillNamesTheFilesAlreadyComplete) {
  // g's chunk lies damaged in staging, so the assembly fetches it late; the pause comes with that fetch.
  const auto& sha = manifest.files[7].chunks[0].sha256;
  auto bytes = build.chunks.at(sha);
  bytes[0] ^= 1;
  dir.write(fs::relative(chunk_file(7), dir.path()), bytes);
  storage.set_observer([&](const testing::StorageRequest& request) {
    if (request.path.find(sha) != std::string::npos) control.request_pause();
  });
  const auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "paused");
  for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(file_matches(staged(i), manifest.files[i])) << i;
  EXPECT_FALSE(fs::exists(staged(7)));
  EXPECT_FALSE(fs::exists(staged(8)));
}

// More files than one flush takes (1,024): the first batch is flushed and named on its own thread while
// the second is built. A pause in the second batch names every file before it and none after.
TEST_F(ApplyTest, APauseInTheSecondFlushBatchNamesEveryFileBeforeIt) {
  testing::BuildRecipe recipe;
  recipe.chunk_size = 1000;
  for (int i = 0; i < 1100; ++i) {
    // Appended, not "f" + std::to_string(...): GCC 12 at -O3 takes that insert for an overlapping copy.
    std::string name = "f";
    name += std::to_string(10000 + i);
    recipe.files.push_back(
        {std::move(name), text(40, static_cast<char>('a' + i % 20)) + std::to_string(i), i == 0});
  }
  build = testing::make_build(recipe, key, "k");
  auto parsed = contracts::BuildManifest::parse(build.manifest);
  ASSERT_TRUE(parsed) << parsed.error().fault.path << " " << parsed.error().fault.code;
  manifest = std::move(*parsed);
  for (const auto& [sha, bytes] : build.chunks) storage.add_chunk(sha, bytes);
  const std::size_t late = 1060;
  const auto& sha = manifest.files[late].chunks[0].sha256;
  auto bytes = build.chunks.at(sha);
  bytes[0] ^= 1;
  dir.write(fs::relative(chunk_file(late), dir.path()), bytes);
  storage.set_observer([&](const testing::StorageRequest& request) {
    if (request.path.find(sha) != std::string::npos) control.request_pause();
  });
  const auto paused = run();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().display(), "paused");
  std::size_t named = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) named += fs::exists(staged(i)) ? 1 : 0;
  EXPECT_EQ(named, late);
  for (std::size_t i = 0; i < late; ++i) ASSERT_TRUE(file_matches(staged(i), manifest.files[i])) << i;
}

TEST_F(ApplyTest, FreeSpaceExactlyTheNeedPasses) {
  std::uint64_t need = build.total_size;
  for (const auto& c : all_chunks()) need += c.size;
  free_bytes = need - 1;
  const auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "not enough disk space: need " + std::to_string(need) + " bytes, " +
                                           std::to_string(need - 1) + " free");
  EXPECT_TRUE(storage.log().empty());
  free_bytes = need;
  EXPECT_TRUE(run());
}

TEST_F(ApplyTest, ADamagedStagedChunkIsFetchedAgainDuringAssembly) {
  ASSERT_TRUE(run());
  fs::remove(staged(3));
  const auto& victim = manifest.files[3].chunks[1].sha256;
  const auto path = game / ".tarvel" / "staging" / "chunks" / victim;
  auto bytes = testing::read_file(path).value();
  bytes[3] ^= 1;
  dir.write(fs::relative(path, dir.path()), bytes);
  const auto before = storage.log().size();
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->chunks_downloaded, 0U);
  EXPECT_EQ(storage.log().size(), before + 1);
  EXPECT_TRUE(file_matches(staged(3), manifest.files[3]));
}

TEST_F(ApplyTest, ARunAfterAKillDuringAssemblyFetchesNothingComplete) {
  ASSERT_TRUE(run());
  fs::remove(staged(3));
  dir.write(fs::relative(fs::path(staged(3)).concat(".tmp"), dir.path()), "half");
  // Killed after e2 took its chunk file as its tmp, before the tmp got its staged name.
  fs::rename(staged(5), fs::path(staged(5)).concat(".tmp"));
  const auto before = storage.log().size();
  const auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(storage.log().size(), before);
  EXPECT_TRUE(file_matches(staged(3), manifest.files[3]));
  EXPECT_FALSE(fs::exists(fs::path(staged(3)).concat(".tmp")));
}

TEST_F(ApplyTest, ChunksInTheInstalledFilesAreReadInsteadOfDownloaded) {
  dir.write("demo/old.bin", "xx" + build.chunks.at(manifest.files[4].chunks[0].sha256));
  const auto chunks = all_chunks();
  std::vector<std::string_view> shas;
  for (const auto& c : chunks) shas.push_back(c.sha256);
  auto stage = stage_context(*job, manifest.build_id, shas);
  stage.reused[manifest.files[4].chunks[0].sha256] = ReusedChunk{"old.bin", 2};
  const auto files = all_files();
  const auto outcome = apply_build(stage, files, chunks);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->chunks_downloaded, chunks.size() - 1);
  EXPECT_TRUE(storage.requests_for(manifest.files[4].chunks[0].sha256).empty());
  EXPECT_TRUE(file_matches(staged(4), manifest.files[4]));
}

TEST_F(ApplyTest, StagingBehindALinkIsRefusedAndRemovalKeepsTheTarget) {
  dir.make_dir("elsewhere");
  dir.make_dir("demo/.tarvel");
  fs::create_directory_symlink(dir / "elsewhere", game / ".tarvel" / "staging");
  const auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "unsafe path: " + (game / ".tarvel" / "staging").string() + " is a symlink");
  dir.write("elsewhere/keep", "x");
  remove_staging(game);
  EXPECT_FALSE(fs::exists(game / ".tarvel" / "staging"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep"));
}

}  // namespace
}  // namespace tarvel::install::apply
