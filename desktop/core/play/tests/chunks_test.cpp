/*
 * Checks how the chunk source asks the store for a game's current build and for chunk download
 * links, against an HTTP server the tests script themselves. A test first sets the server's answer
 * for a method and path, then calls the source, then compares the result and the requests the
 * server recorded. The source gets its client through a callback, which lets the last test give it
 * none. One test goes through ChunkLinks instead, to count the link requests a whole download job
 * makes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../../api/tests/api_fakes.hpp"
#include "tarvel/clock/time_text.hpp"
#include "tarvel/download/fetch.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/play/chunks.hpp"
#include "tarvel/testing/http_server.hpp"

namespace tarvel::play::chunks {
namespace {

using testing::Answer;
using testing::HttpServer;

// Members are built in the order written: `api` takes the server's address, the tokens and the
// sleeper, so those three must stay above it. The source's callback reads `api` whenever it is
// called.
struct ChunksTest : ::testing::Test {
  HttpServer server;
  std::shared_ptr<api::test::FakeTokens> tokens = std::make_shared<api::test::FakeTokens>();
  std::shared_ptr<api::test::RecordingSleeper> sleeper = std::make_shared<api::test::RecordingSleeper>();
  std::shared_ptr<const api::ApiClient> api = api::test::loopback_client(server.base_url(), tokens, sleeper);
  ClientChunkSource source{[this] { return api; }};
  void SetUp() override { tokens->current = "tok"; }
  // Gives "ok" for a success, so a call that should have failed shows up as a plain text mismatch.
  std::string error_of(const auto& result) { return result ? "ok" : result.error().display(); }
};

constexpr std::string_view kBuild =
    R"({"buildId":"b1","version":"1.0.0","manifest":{"v":1,"kid":"k","purpose":"build-manifest","payload":"e30","sig":"AA"}})";

TEST_F(ChunksTest, CurrentBuildAsksWithTheTokenAndBothQueryMembers) {
  server.enqueue("GET", "/api/v1/games/demo/builds/current", Answer::json(std::string(kBuild)));
  const auto build =
      source.current_build("demo", contracts::Platform::LinuxX64, records::GameChannel::Stable);
  ASSERT_TRUE(build) << build.error().display();
  EXPECT_EQ(build->build_id, "b1");
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  // The two members are looked for separately, so their order in the query doesn't matter.
  const auto query = request.query();
  EXPECT_NE(query.find("channel=stable"), std::string::npos) << query;
  EXPECT_NE(query.find("platform=linux-x64"), std::string::npos) << query;

  server.enqueue("GET", "/api/v1/games/demo/builds/current", Answer::json("", 404));
  EXPECT_EQ(
      error_of(source.current_build("demo", contracts::Platform::LinuxX64, records::GameChannel::Stable)),
      "not found or not allowed");
  // One stray character after valid JSON spoils the whole answer. Only the start of the error is
  // compared, as the rest is the parser's own wording.
  server.enqueue("GET", "/api/v1/games/demo/builds/current", Answer::json(std::string(kBuild) + "x"));
  EXPECT_TRUE(
      error_of(source.current_build("demo", contracts::Platform::LinuxX64, records::GameChannel::Stable))
          .starts_with("network: unreadable answer: "));
}

TEST_F(ChunksTest, ChunkLinksInBatchesOfAtMost256) {
  server.set_default("POST", "/api/v1/builds/b1/chunk-urls",
                     Answer::json(R"({"urls":{},"expiresAt":"2030-01-01T00:00:00Z"})"));
  const std::vector<std::string> none;
  ASSERT_TRUE(source.chunk_urls("b1", none));
  // An empty list is still sent as a request, not answered locally.
  EXPECT_EQ(server.requests().at(0).body, R"({"sha256s":[]})");
  // 257 is one over the limit. The count below stays at 1, the empty call's, so the refusal came
  // before anything was sent.
  const std::vector<std::string> many(257, std::string(64, 'a'));
  EXPECT_EQ(error_of(source.chunk_urls("b1", many)),
            "server 0 too-many-chunks: at most 256 chunk links per call");
  EXPECT_EQ(server.request_count(), 1U);
}

// The store answers with its own time and links that last 600 s by it; this computer's clock is ahead of
// the store's by 0 s, 900 s or an hour. Walking a job's 8,000 chunks, one link request in flight at a
// time as a job does, asks for links in batches all the same.
TEST_F(ChunksTest, AClockAheadOfTheStoresAsksForLinksInBatchesAllTheSame) {
  constexpr std::size_t kChunks = 8000;
  // Full batches, rounded up: 8000 / 256 is 31.25, so 32 requests.
  constexpr std::size_t kOnTime = (kChunks + 255) / 256;
  const std::string path = "/api/v1/builds/b1/chunk-urls";
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < kChunks; ++i) {
    char sha[65];
    // 64 hex digits padded with zeros, plus the closing null, fill the 65 bytes; each index gives
    // a different name.
    std::snprintf(sha, sizeof sha, "%064zx", i);
    wanted.emplace_back(sha);
  }
  for (const std::int64_t ahead : {0, 900, 3600}) {
    SCOPED_TRACE(ahead);
    server.set_handler("POST", path, [ahead](const testing::Request& request) {
      const std::int64_t store_now = std::time(nullptr) - ahead;
      const auto asked = json::from_json_text<records::ChunkUrlsRequest>(request.body);
      records::ChunkUrlsResponse links;
      for (const auto& sha : asked->sha256s) links.urls[sha] = "http://storage.invalid/" + sha;
      // The timestamp is in milliseconds. With the clock 900 s ahead, this expiry is 300 s in the
      // past by this computer's time, so comparing the two directly would find every link expired
      // on arrival.
      links.expires_at = clock::format_timestamp((store_now + 600) * 1000);
      Answer answer = Answer::json(json::to_compact_text(links));
      // The header carries the store's own time, by which the 600 s can be measured.
      answer.headers.emplace_back("Date", testing::http_date(store_now));
      return answer;
    });
    // The server keeps its record across the three rounds, so each round counts from here.
    const std::size_t before = server.requests_to(path).size();
    download::ChunkLinks links("b1", std::make_shared<ClientChunkSource>([this] { return api; }),
                               std::vector<std::string_view>(wanted.begin(), wanted.end()));
    for (const std::string& sha : wanted) {
      if (!links.get(sha)) {
        ASSERT_TRUE(links.start_request(sha));
        std::optional<std::pair<std::string, download::ChunkLinks::Answer>> answered;
        while (!answered) answered = links.poll_request(std::chrono::seconds(1));
        ASSERT_TRUE(answered->second) << answered->second.error().display();
      }
      links.mark_done(sha);
    }
    const std::size_t asked = server.requests_to(path).size() - before;
    std::cout << "clock " << ahead << " s ahead: " << asked << " link requests for " << kChunks
              << " chunks\n";
    // Asking chunk by chunk would make 8000 requests; up to 64 is accepted when the clocks differ,
    // and exactly 32 when they agree.
    EXPECT_LE(asked, 2 * kOnTime);
    if (ahead == 0) {
      EXPECT_EQ(asked, kOnTime);
    }
  }
}

// A null client must give an error from both calls, not be used.
TEST(ChunksWithoutClient, EveryCallIsNotSignedIn) {
  ClientChunkSource source{[] { return std::shared_ptr<const api::ApiClient>(); }};
  const auto build =
      source.current_build("demo", contracts::Platform::LinuxX64, records::GameChannel::Stable);
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error(), errors::CoreError::not_signed_in());
  EXPECT_EQ(source.chunk_urls("b1", std::vector<std::string>{}).error(), errors::CoreError::not_signed_in());
}

}  // namespace
}  // namespace tarvel::play::chunks
