/*
 * Checks how endpoint addresses and query strings are built and how the typed calls made on them
 * treat the server's answers. The address and query tests only compare strings and send nothing.
 * The Endpoints fixture runs a local HttpServer with scripted answers, next to a fake token source
 * and a sleeper that records waits instead of making them, so retries cost no time. Its tests set
 * up answers, make a call, then look at both the result and the requests the server counted.
 */
#include "tarvel/api/endpoints.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_fakes.hpp"
#include "tarvel/api/chunk_source.hpp"
#include "tarvel/testing/http_server.hpp"

namespace tarvel::api {
namespace {

using test::FakeTokens;
using test::RecordingSleeper;
using testing::Answer;
using testing::HttpServer;

// Has no token source and no leave for loopback http, so it suits address checks alone. It aborts
// on failure because ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<const ApiClient> client_for(const std::string& base_url) {
  ApiConfig config;
  config.base_url = base_url;
  auto client = build_api_client(config, nullptr, std::make_shared<RecordingSleeper>());
  if (!client) std::abort();
  return *client;
}

TEST(EndpointUrl, AppendsTheApiPathAsWholeSegments) {
  struct Case {
    const char* base;
    std::vector<std::string_view> segments;
    const char* url;
  };
  // A base with or without its last slash gives the same address, and the base's own query and
  // fragment stay behind the added path. A slash inside a segment is escaped, so "a b/c" remains
  // one segment. The segments "." and ".." vanish instead of climbing the path, and a newline is
  // dropped, not escaped.
  const Case cases[] = {
      {"https://h", {"library"}, "https://h/api/v1/library"},
      {"https://h/", {"library"}, "https://h/api/v1/library"},
      {"https://h/prefix/", {"library"}, "https://h/prefix/api/v1/library"},
      {"https://h/prefix", {"library"}, "https://h/prefix/api/v1/library"},
      {"https://h/p?x=1#f", {"me"}, "https://h/p/api/v1/me?x=1#f"},
      {"https://h",
       {"games", "a b/c", "saves", "slot?#%"},
       "https://h/api/v1/games/a%20b%2Fc/saves/slot%3F%23%25"},
      {"https://h", {"games", "..", ".", "x"}, "https://h/api/v1/games/x"},
      {"https://h", {"games", "\xC3\xA9t\xC3\xA9\n"}, "https://h/api/v1/games/%C3%A9t%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(api_endpoint_url(*client_for(c.base), c.segments).href(), c.url);
  }
  auto client = client_for("https://h/prefix/");
  EXPECT_EQ(api_endpoint_url(*client, {"games", "a b/c", "saves"}).href(),
            "https://h/prefix/api/v1/games/a%20b%2Fc/saves");
}

TEST(QueryPairs, TakesMembersInNameOrder) {
  // The JSON object keeps its members sorted by name, so platform, written first here, comes out
  // last. The null cursor yields no pair, strings go out bare, and other values as compact JSON
  // text. The braces after flags make an array, while those after deep make an object, because
  // their one element is a pair that starts with a string.
  const nlohmann::json query = {{"platform", "windows-x64"}, {"channel", "stable"},
                                {"cursor", nullptr},         {"limit", 20},
                                {"flags", {1, "a"}},         {"deep", {{"k", true}}}};
  const std::vector<std::pair<std::string, std::string>> expected = {{"channel", "stable"},
                                                                     {"deep", R"({"k":true})"},
                                                                     {"flags", R"([1,"a"])"},
                                                                     {"limit", "20"},
                                                                     {"platform", "windows-x64"}};
  EXPECT_EQ(query_pairs(query), expected);
  EXPECT_TRUE(query_pairs(nlohmann::json::array()).empty());
  EXPECT_TRUE(query_pairs(nlohmann::json{{"cursor", nullptr}}).empty());

  // Appending no pairs must not leave a lone question mark. Query values use form encoding: the
  // blank in the cursor turns into a plus, and the real plus into %2B.
  auto url = api_endpoint_url(*client_for("https://h"), {"games"});
  url.append_query_pairs(query_pairs(nlohmann::json{{"cursor", nullptr}}));
  EXPECT_EQ(url.href(), "https://h/api/v1/games");
  url.append_query_pairs(query_pairs(nlohmann::json{{"cursor", "a b+c/="}}));
  EXPECT_EQ(url.href(), "https://h/api/v1/games?cursor=a+b%2Bc%2F%3D");
}

class Endpoints : public ::testing::Test {
 protected:
  // The server has to be declared before the client, whose initializer takes the server's address,
  // and so do the two fakes that are passed along.
  HttpServer server;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::shared_ptr<const ApiClient> client = test::loopback_client(server.base_url(), tokens, sleeper);

  Endpoints() { tokens->current = "t1"; }
};

constexpr const char* kBuildPath = "/api/v1/games/my-game/builds/current";

TEST_F(Endpoints, CurrentBuildAsksForChannelThenPlatform) {
  // A 200 answer with an unreadable body becomes a Network core error, and the single request
  // counted below shows that it is not tried again.
  server.set_default("GET", kBuildPath, Answer::text("not json", 200));
  auto build = chunk_source::current_build(client, "my-game", contracts::Platform::WindowsX64,
                                           records::GameChannel::Stable);
  ASSERT_FALSE(build.has_value());
  EXPECT_EQ(build.error().kind(), errors::CoreErrorKind::Network);
  EXPECT_TRUE(build.error().text().starts_with("unreadable answer: ")) << build.error().text();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests().at(0).target,
            "/api/v1/games/my-game/builds/current?channel=stable&platform=windows-x64");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer t1");

  server.set_default("GET", kBuildPath, Answer{.status = 404});
  auto missing = chunk_source::current_build(client, "my-game", contracts::Platform::LinuxX64,
                                             records::GameChannel::Beta);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), errors::CoreError::not_found());
}

TEST_F(Endpoints, ChunkLinksComeInBatchesOfAtMost256) {
  const std::string links =
      R"({"urls":{"bb":"https://s/b","aa":"https://s/a"},"expiresAt":"2026-01-01T00:00:00Z"})";
  server.set_default("POST", "/api/v1/builds/b%201/chunk-urls", Answer::json(links));

  // One hash over the limit is refused locally with status 0, before any request goes out; 256 is
  // the largest batch that passes.
  std::vector<std::string> hashes(257, "aa");
  auto refused = chunk_source::chunk_urls(client, "b 1", hashes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            errors::CoreError::server(0, "too-many-chunks", "at most 256 chunk links per call"));
  EXPECT_EQ(server.request_count(), 0u);

  hashes.resize(256);
  // Makes the first hash differ, so the body check can tell that the caller's order is kept. The
  // links in the answer are the other way round: bb comes first in the JSON, yet aa is first in
  // the sorted map.
  hashes.front() = "bb";
  auto answer = chunk_source::chunk_urls(client, "b 1", hashes);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->urls.begin()->first, "aa");
  ASSERT_EQ(server.request_count(), 1u);
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  ASSERT_EQ(body["sha256s"].size(), 256u);
  EXPECT_EQ(body["sha256s"][0], "bb");

  // An empty batch is still sent, as an empty array, and is not answered locally.
  ASSERT_TRUE(chunk_source::chunk_urls(client, "b 1", {}).has_value());
  EXPECT_EQ(server.requests().at(1).body, R"({"sha256s":[]})");
}

TEST_F(Endpoints, DecodingAllowsOnlyBlanksAfterTheRecord) {
  const std::string slots = R"({"slots":[{"slot":"main","head":null}]})";
  // The two queued answers are used in order, one for each call: blanks and line ends may follow
  // the record, a second JSON value may not.
  server.enqueue("GET", "/api/v1/games/g/saves", Answer::json(slots + "\n \t\r\n"));
  server.enqueue("GET", "/api/v1/games/g/saves", Answer::json(slots + " {}"));

  auto read = list_save_slots(client, "g");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->slots.size(), 1u);
  EXPECT_EQ(read->slots[0].slot, "main");

  auto trailing = list_save_slots(client, "g");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().code(), "decode");
  EXPECT_TRUE(trailing.error().message().starts_with(
      "The server's answer is unreadable (trailing characters at line 1 column"))
      << trailing.error().message();
}

// Stands in for the app's view of whether the server can be reached: it keeps each note in order,
// counts the publishes, and closes its gate once refusal is set.
class RecordingReachability final : public ServerReachability {
 public:
  std::vector<bool> notes;
  int published = 0;
  std::optional<ErrorParts> refusal;
  std::expected<void, ErrorParts> gate() override {
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  void note_server_reachable(bool answered) override { notes.push_back(answered); }
  void publish_status() override { ++published; }
};

TEST_F(Endpoints, LibraryCallReportsWhetherTheServerAnswered) {
  RecordingReachability reachability;
  server.set_default("GET", "/api/v1/library", Answer::text("broken", 502));
  auto broken = fetch_library(client, reachability);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().network);
  // Three requests are the first attempt and two retries. They leave one note in all, as the
  // comparison below shows, so a note stands for the whole call and not for an attempt.
  EXPECT_EQ(server.request_count(), 3u);
  // A store that says it is busy is there: never noted as unreachable.
  server.set_default("GET", "/api/v1/library", Answer::text("busy", 503));
  auto busy = fetch_library(client, reachability);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().network);
  EXPECT_EQ(busy.error().busy_retry_secs, kBusyRetrySecs);
  ASSERT_EQ(reachability.notes, (std::vector<bool>{false, true}));
  // Starts the notes afresh. From here the 404 adds one and the signed-out call another, which
  // makes the two counted at the end.
  reachability.notes.clear();

  server.set_default("GET", "/api/v1/library", Answer{.status = 404});
  auto missing = fetch_library(client, reachability);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (ErrorParts{"not-found", "Not found.", false}));
  EXPECT_EQ(reachability.notes, (std::vector<bool>{true}));
  EXPECT_EQ(reachability.published, 0);

  tokens->current.reset();
  auto signed_out = fetch_library(client, reachability);
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().code, "not-signed-in");
  EXPECT_EQ(reachability.published, 1);

  // A refusing gate is the answer; nothing is sent and nothing is noted.
  const std::size_t sent = server.request_count();
  reachability.refusal = ErrorParts{"offline-mode", "Offline mode is on.", true};
  auto refused = fetch_library(client, reachability);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), *reachability.refusal);
  EXPECT_EQ(server.request_count(), sent);
  EXPECT_EQ(reachability.notes.size(), 2u);
}

}  // namespace
}  // namespace tarvel::api
