#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage_links.hpp"
#include "tarvel/contracts/sha256.hpp"
#include "tarvel/download/fetch.hpp"
#include "tarvel/testing/fake_clock.hpp"
#include "tarvel/testing/fake_storage.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using errors::CoreError;
using testing::FakeStorage;
using testing::StorageFault;

std::string sha_of(std::string_view bytes) {
  contracts::Sha256Hasher h;
  h.update(bytes);
  return h.finish_hex();
}

template <class F>
StorageFault fault(F change) {
  StorageFault f;
  change(f);
  return f;
}
StorageFault status(int code) {
  return fault([code](StorageFault& f) { f.status = code; });
}

std::string bytes_of(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return out;
}

struct FetchTest : ::testing::Test {
  testing::TempDir dir;
  FakeStorage storage;
  std::shared_ptr<StorageLinks> source = std::make_shared<StorageLinks>(storage);
  testing::FakeClock fake;
  BandwidthLimiter limiter{0, [this] { return std::chrono::nanoseconds(fake.monotonic()); }};
  JobControl control;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  ProgressTracker tracker{sink, "demo", "b1", [this] { return std::chrono::nanoseconds(fake.monotonic()); }};
  std::unique_ptr<net::TransferDriver> driver = fetch::storage_client(5s);
  std::map<std::size_t, std::chrono::nanoseconds> waits;  // by storage requests seen before the wait
  std::function<void()> on_sleep;
  std::vector<std::string> wanted;
  std::deque<std::string> held;  // the texts the wants and links view
  std::unique_ptr<ChunkLinks> links;
  fs::path chunks = dir.make_dir("chunks");
  // Time a storage's thread lets pass for the links (the fake clock is the test thread's alone).
  std::atomic<std::int64_t> passed_ms{0};

  ChunkWant add(std::string bytes) {
    const auto sha = sha_of(bytes);
    storage.add_chunk(sha, bytes);
    wanted.push_back(sha);
    held.push_back(sha);
    return {held.back(), bytes.size()};
  }

  FetchContext context(RetryPolicy retry = {}) {
    // The links' lifetimes run on the time since boot, the transfers' waits on the monotonic time.
    links = std::make_unique<ChunkLinks>(
        "b1", source, std::vector<std::string_view>(held.begin(), held.end()), [this] {
          return std::chrono::nanoseconds(fake.since_boot() + std::chrono::milliseconds(passed_ms.load()));
        });
    return FetchContext{*driver,
                        limiter,
                        retry,
                        *links,
                        chunks,
                        control,
                        tracker,
                        [this] { return std::chrono::nanoseconds(fake.monotonic()); },
                        [this](std::chrono::nanoseconds d) {
                          waits[storage.log().size()] += d;
                          fake.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d));
                          if (on_sleep) on_sleep();
                        }};
  }

  std::string outcome(const std::expected<void, CoreError>& result) {
    return result ? "ok" : result.error().display();
  }
};

TEST_F(FetchTest, ResumesWithAnOpenRangeAndNoOtherHeader) {
  const auto bytes = bytes_of(4096, 'a');
  const auto chunk = add(bytes);
  dir.write("chunks/" + std::string(chunk.sha256) + ".part", bytes.substr(0, 1000));
  auto ctx = context();
  ASSERT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "ok");
  const auto requests = storage.requests_for(chunk.sha256);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
  EXPECT_EQ(requests[0].header("User-Agent"), "TarvelLauncher/0.1.0");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(requests[0].bytes_sent, 3096U);
  EXPECT_EQ(dir.read("chunks/" + std::string(chunk.sha256)), bytes);
  EXPECT_FALSE(dir.exists("chunks/" + std::string(chunk.sha256) + ".part"));
  EXPECT_EQ(tracker.done(), 3096U);

  // A chunk already there needs no request.
  ASSERT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "ok");
  EXPECT_EQ(storage.requests_for(chunk.sha256).size(), 1U);
}

TEST_F(FetchTest, RangeAnswersThatDoNotFit) {
  const auto bytes = bytes_of(4096, 'b');
  const auto chunk = add(bytes);
  RetryPolicy once;
  once.attempts = 1;
  const auto part = "chunks/" + std::string(chunk.sha256) + ".part";

  dir.write(part, bytes.substr(0, 1000));
  storage.script(std::string(chunk.sha256),
                 {fault([](StorageFault& f) { f.content_range = "bytes 0-4095/4096"; })});
  auto ctx = context(once);
  EXPECT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "network: bad Content-Range");
  EXPECT_FALSE(dir.exists(part));

  dir.write(part, bytes.substr(0, 1000));
  storage.script(std::string(chunk.sha256), {fault([](StorageFault& f) { f.no_content_range = true; })});
  EXPECT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "network: bad Content-Range");

  storage.script(std::string(chunk.sha256), {fault([](StorageFault& f) { f.extra_bytes = 1; })});
  EXPECT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "chunk " + std::string(chunk.sha256) + " is corrupt");
  EXPECT_FALSE(dir.exists(part));
  EXPECT_EQ(tracker.done(), 0U);

  dir.write(part, bytes.substr(0, 1000));
  storage.script(std::string(chunk.sha256), {fault([](StorageFault& f) { f.full_to_range = true; })});
  EXPECT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "ok");
  EXPECT_EQ(storage.log().back().bytes_sent, 4096U);
  EXPECT_EQ(dir.read("chunks/" + std::string(chunk.sha256)), bytes);
}

TEST_F(FetchTest, WholePartOnDiskIsCheckedWithoutARequest) {
  const auto bytes = bytes_of(2000, 'c');
  const auto chunk = add(bytes);
  auto damaged = bytes;
  damaged[5] ^= 1;
  dir.write("chunks/" + std::string(chunk.sha256) + ".part", damaged);
  tracker.add_done(2000);
  auto ctx = context();
  ASSERT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "ok");
  EXPECT_EQ(storage.requests_for(chunk.sha256).size(), 1U);  // only after the bad part was dropped
  EXPECT_EQ(storage.log().back().header("Range"), std::nullopt);
  EXPECT_EQ(tracker.done(), 2000U);
}

// A link planted at the chunk's ".part" name is never written through nor resumed from: it is replaced
// by a fresh file, the whole chunk is fetched and the file outside keeps its bytes.
TEST_F(FetchTest, ALinkAtThePartNameIsReplacedNotWrittenThrough) {
  enum class Plant { Symlink, DanglingSymlink, HardLink, PipeThroughSymlink };
  const struct {
    const char* name;
    Plant plant;
  } cases[] = {{"symlink to a file", Plant::Symlink},
               {"dangling symlink", Plant::DanglingSymlink},
               {"hard link to a file", Plant::HardLink},
               {"symlink to a pipe", Plant::PipeThroughSymlink}};
  const auto outside = dir.make_dir("outside");
  const std::string victim_bytes = bytes_of(1000, 'v');
  char seed = 'k';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = bytes_of(4096, seed++);
    const auto chunk = add(bytes);
    const auto part = chunks / (std::string(chunk.sha256) + ".part");
    const auto victim = outside / chunk.sha256;
    if (c.plant == Plant::PipeThroughSymlink) {
      ASSERT_EQ(::mkfifo(victim.c_str(), 0600), 0);
    } else if (c.plant != Plant::DanglingSymlink) {
      dir.write("outside/" + std::string(chunk.sha256), victim_bytes);
    }
    if (c.plant == Plant::HardLink) {
      fs::create_hard_link(victim, part);
    } else {
      fs::create_symlink(victim, part);
    }

    auto ctx = context();
    ASSERT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "ok");
    EXPECT_EQ(dir.read("chunks/" + std::string(chunk.sha256)), bytes);
    EXPECT_EQ(fs::hard_link_count(chunks / chunk.sha256), 1U);
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    ASSERT_EQ(storage.requests_for(chunk.sha256).size(), 1U);
    EXPECT_EQ(storage.requests_for(chunk.sha256)[0].header("Range"), std::nullopt);
    if (c.plant == Plant::DanglingSymlink) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    } else if (c.plant == Plant::PipeThroughSymlink) {
      EXPECT_TRUE(fs::is_fifo(victim));
    } else {
      EXPECT_EQ(dir.read("outside/" + std::string(chunk.sha256)), victim_bytes);
    }
  }
  // Only bytes that really were on disk count as done.
  EXPECT_EQ(tracker.done(), 4U * 4096U);
}

// Something that cannot be removed at the ".part" name fails the fetch without touching it.
TEST_F(FetchTest, AFolderAtThePartNameFailsCleanly) {
  const auto bytes = bytes_of(2048, 'f');
  const auto chunk = add(bytes);
  dir.write("chunks/" + std::string(chunk.sha256) + ".part/keep", "x");
  auto ctx = context();
  EXPECT_NE(outcome(fetch::fetch_chunk(ctx, chunk)), "ok");
  EXPECT_EQ(dir.read("chunks/" + std::string(chunk.sha256) + ".part/keep"), "x");
  EXPECT_FALSE(dir.exists("chunks/" + std::string(chunk.sha256)));
  EXPECT_TRUE(storage.requests_for(chunk.sha256).empty());
}

TEST_F(FetchTest, RetriesWaitTheGrowingDelays) {
  const auto chunk = add(bytes_of(100, 'd'));
  storage.script(std::string(chunk.sha256), std::vector<StorageFault>(5, status(503)));
  auto ctx = context();
  ASSERT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "ok");
  const std::map<std::size_t, std::chrono::nanoseconds> expected{
      {1, 500ms}, {2, 1s}, {3, 2s}, {4, 4s}, {5, 8s}};
  EXPECT_EQ(waits, expected);

  const auto other = add(bytes_of(100, 'e'));
  storage.script(std::string(other.sha256), std::vector<StorageFault>(6, status(503)));
  auto again = context();
  EXPECT_EQ(outcome(fetch::fetch_chunk(again, other)),
            "server 503 storage: chunk " + std::string(other.sha256));
}

TEST_F(FetchTest, RefusedLinksAreReplacedWithoutWaiting) {
  const auto chunk = add(bytes_of(100, 'f'));
  storage.script(std::string(chunk.sha256), std::vector<StorageFault>(3, status(403)));
  auto ctx = context();
  ASSERT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "ok");
  EXPECT_EQ(source->calls(), 4U);
  EXPECT_TRUE(waits.empty());

  const auto other = add(bytes_of(100, 'g'));
  storage.script(std::string(other.sha256), std::vector<StorageFault>(4, status(403)));
  auto again = context();
  EXPECT_EQ(outcome(fetch::fetch_chunk(again, other)),
            "server 403 forbidden: the storage keeps refusing fresh links");

  // An expired link refused by the storage itself is replaced by a fresh one.
  const auto late = add(bytes_of(100, 'h'));
  source->link_exps = {100, 4102444800};
  auto third = context();
  EXPECT_EQ(outcome(fetch::fetch_chunk(third, late)), "ok");
  EXPECT_EQ(storage.requests_for(late.sha256).front().status, 403);
}

std::size_t refusals(const FakeStorage& storage, const std::vector<ChunkWant>& chunks) {
  std::size_t count = 0;
  for (const auto& chunk : chunks) {
    for (const auto& request : storage.requests_for(chunk.sha256)) count += request.status == 403 ? 1 : 0;
  }
  return count;
}

// The computer sleeps past the links' life in the middle of a job: the links that ran out while it
// slept are known dead, and the rest of the job asks for one fresh batch before it sends a request.
TEST_F(FetchTest, LinksThatRanOutDuringASleepAreRenewedBeforeAnyIsUsed) {
  std::vector<ChunkWant> chunks;
  for (int i = 0; i < 6; ++i) chunks.push_back(add(bytes_of(300, static_cast<char>('a' + i))));
  const std::int64_t start = 2'000'000'000;
  storage.set_now(start);
  source->link_exps = {start + 90, start + 86'400};
  source->expires_at = "2033-05-18T03:34:50Z";  // start + 90 s: the links last 60 s from the asking
  source->answered_at = start;
  auto ctx = context();
  ASSERT_EQ(outcome(fetch::fetch_chunk(ctx, chunks[0])), "ok");
  ASSERT_EQ(source->calls(), 1U);

  fake.sleep(std::chrono::hours(2));
  storage.set_now(start + 7200);
  const std::vector rest(chunks.begin() + 1, chunks.end());
  ASSERT_EQ(outcome(fetch::fetch_chunks(ctx, rest, 1)), "ok");
  EXPECT_EQ(refusals(storage, chunks), 0U);
  ASSERT_EQ(source->calls(), 2U);
  EXPECT_EQ(source->batches[1], std::vector(wanted.begin() + 1, wanted.end()));
}

// Links the storage refuses while they should still last (its clock, or its mind, differs): one refusal
// renews the whole batch, so each batch costs at most one refused request, with one or many connections.
TEST_F(FetchTest, ARefusedLinkRenewsItsWholeBatch) {
  for (const std::uint32_t connections : {1U, 3U}) {
    SCOPED_TRACE(connections);
    std::vector<ChunkWant> chunks;
    for (int i = 0; i < 8; ++i)
      chunks.push_back(add(bytes_of(300, static_cast<char>((connections == 1 ? 'a' : 'A') + i))));
    source->link_exps = {100, 4102444800};  // the first batch is dead at the storage from the start
    const std::size_t calls = source->calls();
    auto ctx = context();
    ASSERT_EQ(outcome(fetch::fetch_chunks(ctx, chunks, connections)), "ok");
    EXPECT_GE(refusals(storage, chunks), 1U);
    EXPECT_LE(refusals(storage, chunks), connections);
    EXPECT_EQ(source->calls() - calls, 2U);
  }
}

// A slow download outlasts links that live less than the launcher's margin (20 s: every transfer takes
// 15 s), and the storage says "expired" with 410, or 401: each expiry renews the batch, and the download
// finishes with at most one link request per chunk, whether the store's answer tells the links' life or not.
TEST_F(FetchTest, ASlowDownloadOutlastingShortLinksRenewsThemAndFinishes) {
  std::int64_t storage_now = 2'000'000'000;
  storage.set_now(storage_now);
  source->life = 20;
  storage.set_observer([&](const testing::StorageRequest& request) {
    if (request.status != 200 && request.status != 206) return;
    storage.set_now(storage_now += 15);
    passed_ms += 15'000;
  });
  char seed = 'a';
  for (const int expired : {410, 401}) {
    for (const bool dated : {true, false}) {
      SCOPED_TRACE(std::to_string(expired) + (dated ? ", dated" : ", undated"));
      storage.set_expired_status(expired);
      source->dated = dated;
      std::vector<ChunkWant> chunks;
      for (int i = 0; i < 12; ++i) chunks.push_back(add(bytes_of(300, seed++)));
      const std::size_t calls = source->calls();
      const std::size_t requests = storage.log().size();
      auto ctx = context();
      ASSERT_EQ(outcome(fetch::fetch_chunks(ctx, chunks, 1)), "ok");
      EXPECT_LE(source->calls() - calls, chunks.size());
      const auto log = storage.log();
      const auto refused = std::count_if(log.begin() + static_cast<std::ptrdiff_t>(requests), log.end(),
                                         [&](const auto& r) { return r.status == expired; });
      // Undated, the links serve until the storage refuses one; dated, they are renewed before.
      if (dated) {
        EXPECT_EQ(refused, 0);
      } else {
        EXPECT_GT(refused, 0);
      }
      EXPECT_LE(static_cast<std::size_t>(refused), chunks.size() / 2);
    }
  }
}

TEST_F(FetchTest, TenFetchesShareOneLinkBatch) {
  std::vector<ChunkWant> chunks;
  for (int i = 0; i < 10; ++i) chunks.push_back(add(bytes_of(500, static_cast<char>('a' + i))));
  auto ctx = context();
  ASSERT_EQ(outcome(fetch::fetch_chunks(ctx, chunks, 10)), "ok");
  ASSERT_EQ(source->calls(), 1U);
  EXPECT_EQ(source->batches[0], wanted);
}

TEST_F(FetchTest, AnAnswerWithoutTheRequesterFailsButKeepsTheOthers) {
  const auto first = add(bytes_of(10, 'i'));
  const auto second = add(bytes_of(10, 'j'));
  source->leave_out = {std::string(first.sha256)};
  auto ctx = context();
  EXPECT_EQ(outcome(fetch::fetch_chunk(ctx, first)),
            "server 200 missing-url: no link for chunk " + std::string(first.sha256));
  EXPECT_TRUE(links->get(second.sha256).has_value());
}

TEST_F(FetchTest, ConnectionsBoundTheOpenRequestsAndTheFirstFailureEndsTheStage) {
  std::vector<ChunkWant> list;
  for (int i = 0; i < 8; ++i) list.push_back(add(bytes_of(300000, static_cast<char>('k' + i))));
  storage.hold_until_open(3, std::chrono::seconds(30));
  auto ctx = context();
  ASSERT_EQ(outcome(fetch::fetch_chunks(ctx, list, 3)), "ok");
  EXPECT_EQ(storage.max_open(), 3U);

  fs::remove_all(chunks);
  fs::create_directories(chunks);
  storage.script(std::string(list[0].sha256), {fault([](StorageFault& f) { f.hold_after = 1000; })});
  storage.script(std::string(list[1].sha256), {fault([](StorageFault& f) { f.hold_after = 1000; })});
  storage.script(std::string(list[2].sha256), {fault([](StorageFault& f) { f.status = 404; })});
  // The refusal goes out only once the two held answers' bytes are on disk, however slow the machine.
  storage.set_observer([&](const testing::StorageRequest& request) {
    if (request.path != "/chunks/" + std::string(list[2].sha256)) return;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (
        (fetch::part_len(chunks, list[0].sha256) < 1000 || fetch::part_len(chunks, list[1].sha256) < 1000) &&
        std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  });
  auto again = context();
  EXPECT_EQ(outcome(fetch::fetch_chunks(again, list, 3)),
            "server 404 storage: chunk " + std::string(list[2].sha256));
  storage.release();
  EXPECT_EQ(fetch::part_len(chunks, list[0].sha256), 1000U);
  EXPECT_EQ(fetch::part_len(chunks, list[1].sha256), 1000U);
}

TEST_F(FetchTest, APauseDuringABandwidthWaitStillWritesThePiece) {
  const auto chunk = add(bytes_of(200000, 'p'));
  limiter.set_rate(1000);
  on_sleep = [this] { control.request_pause(); };
  auto ctx = context();
  EXPECT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "paused");
  EXPECT_GT(tracker.done(), 0U);
  EXPECT_EQ(fetch::part_len(chunks, chunk.sha256), tracker.done());
}

TEST_F(FetchTest, UnlimitingDuringABandwidthWaitLetsBytesFlowAgain) {
  const auto chunk = add(bytes_of(200000, 'q'));
  limiter.set_rate(1000);
  on_sleep = [this] { limiter.set_rate(0); };
  auto ctx = context();
  EXPECT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "ok");
  std::chrono::nanoseconds slept{0};
  for (const auto& [at, d] : waits) slept += d;
  EXPECT_LE(slept, 100ms);
}

TEST_F(FetchTest, AStalledBodyTimesOutAndTheNextAttemptResumes) {
  const auto chunk = add(bytes_of(5000, 's'));
  storage.script(std::string(chunk.sha256), {fault([](StorageFault& f) {
                   f.stall_after = 1000;
                   f.stall = std::chrono::milliseconds::max();
                 })});
  // Long enough that a loaded machine never takes the answer's first bytes, or the second answer, for a
  // stall.
  driver = fetch::storage_client(2s);
  auto ctx = context();
  ASSERT_EQ(outcome(fetch::fetch_chunk(ctx, chunk)), "ok");
  const auto requests = storage.requests_for(chunk.sha256);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].header("Range"), "bytes=1000-");
  EXPECT_EQ(waits.at(1), 500ms);
}

// A storage that sends part of a chunk and then holds sends no byte to check the job's control at: pause
// and cancel still end the transfer at once, long before the idle time-out, and keep what was written.
TEST_F(FetchTest, PauseAndCancelEndAStalledTransferAtOnce) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    JobControl job;
    const auto chunk = add(bytes_of(50000, cancel ? 'c' : 'u'));
    storage.script(std::string(chunk.sha256), {fault([](StorageFault& f) { f.hold_after = 1000; })});
    driver = fetch::storage_client(60s);
    auto ctx = context();
    FetchContext held{ctx.storage, ctx.limiter, ctx.retry, ctx.links, ctx.chunks_dir,
                      job,         ctx.tracker, ctx.now,   ctx.sleep};
    std::chrono::steady_clock::time_point asked;
    std::jthread control([&](std::stop_token stop) {
      while (!stop.stop_requested() && fetch::part_len(chunks, chunk.sha256) < 1000)
        std::this_thread::sleep_for(5ms);
      asked = std::chrono::steady_clock::now();
      if (cancel) {
        job.request_cancel();
      } else {
        job.request_pause();
      }
    });
    const auto result = fetch::fetch_chunk(held, chunk);
    const auto took = std::chrono::steady_clock::now() - asked;
    control.join();
    storage.release();
    EXPECT_EQ(outcome(result), cancel ? "cancelled" : "paused");
    std::cout << (cancel ? "cancel" : "pause") << " ended the stalled transfer in "
              << std::chrono::duration<double>(took).count() << " s\n";
    // The product's bound is 1 s; the sanitizer build on a loaded machine gets some room.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(fetch::part_len(chunks, chunk.sha256), 1000U);
  }
}

// Answers every chunk asked for with a made-up link, all expiring at `expires`; records each batch.
struct Answering final : ChunkSource {
  std::string expires = "2099-01-01T00:00:00Z";
  std::optional<std::int64_t> answered_at;
  std::vector<std::vector<std::string>> batches;
  std::expected<records::CurrentBuildResponse, CoreError> current_build(std::string_view, contracts::Platform,
                                                                        records::GameChannel) override {
    return std::unexpected(CoreError::not_found());
  }
  std::expected<records::ChunkUrlsResponse, CoreError> chunk_urls(
      std::string_view, std::span<const std::string> shas) override {
    batches.emplace_back(shas.begin(), shas.end());
    records::ChunkUrlsResponse answer{{}, expires, answered_at};
    for (const auto& sha : shas) answer.urls[sha] = "http://x/" + sha;
    return answer;
  }
};

// A batch's links last as long as the store gave them, counted on the monotonic clock from the asking:
// its expiry less its own time in the answer, less 30 s, or less half of it when that is shorter. When
// that can't be told (either time missing or unreadable, or the store's time at or past the expiry), the
// links have no end of their own: they serve until the storage refuses one. The wall clock plays no part
// (the answers come 8 hours before or after it).
TEST(ChunkLinksExpiry, TheStoresLifetimeLessAMarginFromTheAsking) {
  const auto at = [](const char* text) { return static_cast<std::int64_t>(*fetch::parse_expires_at(text)); };
  const struct {
    const char* expires;
    std::optional<std::int64_t> answered_at;
    std::optional<std::chrono::milliseconds> lasts;  // none: until refused
  } cases[] = {
      {"2030-01-01T00:15:00.5Z", at("2030-01-01T00:00:00Z"), 870s},
      {"2030-01-01T00:15:00Z", at("2029-12-31T16:00:00Z"), 8 * 3600s + 870s},
      {"2030-01-01T00:01:00Z", at("2030-01-01T00:00:00Z"), 30s},
      {"2030-01-01T00:00:31Z", at("2030-01-01T00:00:00Z"), 15500ms},
      {"2030-01-01T00:00:20Z", at("2030-01-01T00:00:00Z"), 10s},
      {"2030-01-01T00:00:01Z", at("2030-01-01T00:00:00Z"), 500ms},
      {"2030-01-01T00:00:00Z", at("2030-01-01T00:00:00Z"), std::nullopt},
      {"2030-01-01T00:00:00Z", at("2030-01-01T01:00:00Z"), std::nullopt},
      {"2030-01-01T00:15:00Z", std::nullopt, std::nullopt},
      {"2030-01-01 00:15:00Z", at("2030-01-01T00:00:00Z"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    auto source = std::make_shared<Answering>();
    source->expires = c.expires;
    source->answered_at = c.answered_at;
    testing::FakeClock fake;
    fake.set_monotonic(5s);
    ChunkLinks links("b", source, {"a"}, [&] { return std::chrono::nanoseconds(fake.monotonic()); });
    ASSERT_TRUE(links.start_request("a"));
    fake.advance(2s);  // the answer takes its time; the lifetime counts from the asking
    ASSERT_EQ(links.poll_request(5s).value().second.value(), "http://x/a");
    if (!c.lasts) {
      fake.set_monotonic(5s + 24h * 365);
      EXPECT_EQ(links.get("a"), "http://x/a");
      links.refused("a", "http://x/a");
      EXPECT_EQ(links.get("a"), std::nullopt);
      continue;
    }
    fake.set_monotonic(5s + *c.lasts - 1ms);
    EXPECT_TRUE(links.get("a"));
    fake.set_monotonic(5s + *c.lasts);
    EXPECT_EQ(links.get("a"), std::nullopt);
  }
}

// A job of many chunks, fetched in order, with its first chunk never finishing (a fetch stuck in its
// retries) and some chunks finished before any link was asked for: the batches still cover the list
// once, in order, and the walks that build them look at each entry a bounded number of times.
TEST(ChunkLinksBatches, EachWantedEntryIsLookedAtABoundedNumberOfTimes) {
  constexpr std::size_t kChunks = 4000;
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < kChunks; ++i) wanted.push_back(sha_of(std::to_string(i)));
  auto source = std::make_shared<Answering>();
  ChunkLinks links("b", source, std::vector<std::string_view>(wanted.begin(), wanted.end()));
  std::set<std::string> early;
  for (std::size_t i = 300; i < 900; i += 3) {
    links.mark_done(wanted[i]);
    early.insert(wanted[i]);
  }
  for (std::size_t i = 0; i < kChunks; ++i) {
    if (early.contains(wanted[i])) continue;
    if (!links.get(wanted[i])) {
      ASSERT_TRUE(links.start_request(wanted[i]));
      ASSERT_TRUE(links.poll_request(5s).value().second.has_value());
    }
    if (i != 0) links.mark_done(wanted[i]);
  }
  std::vector<std::string> asked;
  for (const auto& batch : source->batches) {
    EXPECT_LE(batch.size(), 256U);
    asked.insert(asked.end(), batch.begin(), batch.end());
  }
  std::vector<std::string> expected;
  for (const auto& sha : wanted) {
    if (!early.contains(sha)) expected.push_back(sha);
  }
  EXPECT_EQ(asked, expected);
  // The stuck first chunk is passed over once per batch; walking from the list's start each time
  // instead looks at every done entry again for every batch, some 30,000 looks here.
  EXPECT_LE(links.batch_visits(), kChunks + 2 * source->batches.size());
}

TEST(FetchPieces, ExpiryTextsAndRetryDelays) {
  EXPECT_EQ(fetch::parse_expires_at("1970-01-01T00:00:00Z"), 0U);
  EXPECT_EQ(fetch::parse_expires_at("2030-01-01T00:00:00.5Z"), 1893456000U);
  EXPECT_EQ(fetch::parse_expires_at("2030-01-01T00:00:60Z"), 1893456060U);
  for (const char* bad : {"2030-01-01 00:00:00Z", "2030-01-01T00:00:00+01:00", "2030-13-01T00:00:00Z",
                          "1969-12-31T23:59:59Z", "2030-01-01T00:00:0Z"}) {
    EXPECT_EQ(fetch::parse_expires_at(bad), std::nullopt) << bad;
  }
  const RetryPolicy policy;
  EXPECT_EQ(fetch::retry_delay(policy, 1), 500ms);
  EXPECT_EQ(fetch::retry_delay(policy, 5), 8s);
  EXPECT_EQ(fetch::retry_delay(policy, 6), 15s);
  EXPECT_EQ(
      fetch::retry_delay(RetryPolicy{std::chrono::hours(100000), std::chrono::milliseconds::max(), 6}, 40),
      std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace tarvel::download
